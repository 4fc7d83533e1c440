/*
 * Holds Python callables for Qt connections and converts text between Python strings and QString.
 * A bound method whose object takes weak references is split into a weak reference to that object
 * and a strong hold on its function, so a later call checks the object first; anything else is
 * held and called directly.
 */
#include <QObject>

#include "support/values.hpp"
#include "tunebar.hpp"

namespace tunebar {

Callback::Callback(py::object f) {
  if (PyMethod_Check(f.ptr())) {
    py::handle self = PyMethod_GET_SELF(f.ptr());
    if (PyType_SUPPORTS_WEAKREFS(Py_TYPE(self.ptr()))) {
      self_ = vx::qt::WeakRef(self);
      func_ = vx::qt::Held(py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(f.ptr())));
      bound_ = true;
      return;
    }
    // An object without weak references is held as it is.
  }
  func_ = vx::qt::Held(std::move(f));
}

void Callback::operator()() const {
  if (!bound_) {
    func_.get()();
    return;
  }
  py::object self = self_.get();
  // A receiver collected since the connection was made is skipped without any call.
  if (self.is_none()) return;
  func_.get()(self);
}

QString to_qstring(py::handle text, const char* what) {
  return QString::fromStdString(vx::text_value(text, what));
}

py::str from_qstring(const QString& s) {
  QByteArray b = s.toUtf8();
  return py::str(b.constData(), static_cast<size_t>(b.size()));
}

}  // namespace tunebar
