#include <QObject>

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
  if (self.is_none()) return;
  func_.get()(self);
}

QString to_qstring(py::handle text, const char* what) {
  if (!PyUnicode_Check(text.ptr())) {
    throw py::type_error(std::string(what) + ": expected a text (str), got " +
                         std::string(py::str(py::type::of(text).attr("__name__"))));
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw py::error_already_set();
  return QString::fromUtf8(s, static_cast<int>(n));
}

py::str from_qstring(const QString& s) {
  QByteArray b = s.toUtf8();
  return py::str(b.constData(), static_cast<size_t>(b.size()));
}

}  // namespace tunebar
