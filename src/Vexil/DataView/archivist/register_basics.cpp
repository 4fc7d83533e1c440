// What loading the module sets up before any class: the data-file module,
// the figure canvas classes, the key codes and the fonts; and the helpers the
// other parts share.
#include <QKeySequence>
#include <QShortcut>

#include "archivist.hpp"
#include "support/checks.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"

namespace archivist {

namespace {
py::module_* g_self = nullptr;
}

// Kept for the life of the process: never released at exit, after the
// interpreter has gone.
void set_self_module(py::module_ m) { g_self = new py::module_(std::move(m)); }
py::module_& self_module() { return *g_self; }
py::object mod_attr(const char* name) { return self_module().attr(name); }

void bare_assert(bool cond) {
  if (!cond && vx::assertions_enabled()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
}

py::object make_shortcut(QWidget* owner, const char* keys, py::handle self, const char* method) {
  auto* sc = new QShortcut(QKeySequence(QString::fromUtf8(keys)), owner);
  connect_method(sc, &QShortcut::activated, self, method);
  return vx::qt::wrap(sc);
}

py::object make_shortcut(QWidget* owner, const char* keys, py::handle self, void (*body)(py::handle)) {
  auto* sc = new QShortcut(QKeySequence(QString::fromUtf8(keys)), owner);
  connect_call(sc, &QShortcut::activated, self, body);
  return vx::qt::wrap(sc);
}

namespace {
// Where fill_list keeps an item's name.
constexpr int kNameRole = Qt::UserRole + 1;
}  // namespace

void fill_list(QListWidget* list, py::handle names) {
  list->clear();
  QListWidgetItem* first = nullptr;
  for (py::handle name : names) {
    auto* item = new QListWidgetItem(qstr(name));
    if (PyUnicode_Check(name.ptr())) item->setData(kNameRole, exact_qstring(name));
    list->addItem(item);
    if (!first) first = item;
  }
  // Made current once the list is whole, so that the selection change sees
  // every name (the 1-D tab's value lists are built from the whole list).
  if (first) list->setCurrentItem(first);
}

py::str item_name(const QListWidgetItem* item) {
  QVariant kept = item->data(kNameRole);
  return kept.isValid() ? exact_pystr(kept.toString()) : pystr(item->text());
}

QString exact_qstring(py::handle s) {
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-16-le", "surrogatepass");
  if (!b) throw py::error_already_set();
  py::bytes raw = py::reinterpret_steal<py::bytes>(b);
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(PyBytes_AS_STRING(b)),
                            static_cast<int>(PyBytes_GET_SIZE(b) / 2));
}

py::str exact_pystr(const QString& s) {
  int little = -1;
  PyObject* o = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(s.utf16()), static_cast<Py_ssize_t>(s.size()) * 2,
                                      "surrogatepass", &little);
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string literal_body(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) vx::wrong_type(name, "a name", "str");
  static const char* hex = "0123456789abcdef";
  auto escape = [](std::string& out, char letter, Py_UCS4 c, int digits) {
    out += '\\';
    out += letter;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
  };
  std::string out;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
  const int kind = PyUnicode_KIND(name.ptr());
  const void* data = PyUnicode_DATA(name.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
    }
    // Python's own notion of printable leaves out every separator but the
    // blank (U+00A0, U+2028, U+2029 among them) and every unassigned or
    // non-character code point (U+FDD0, U+FDD1), surrogates included.
    if (!Py_UNICODE_ISPRINTABLE(c)) {
      if (c < 0x100) escape(out, 'x', c, 2);
      else if (c < 0x10000) escape(out, 'u', c, 4);
      else escape(out, 'U', c, 8);
      continue;
    }
    const uint code = c;
    out += QString::fromUcs4(&code, 1).toStdString();
  }
  return out;
}

QString qstr(py::handle s) { return exact_qstring(vx::shown_str(py::str(s))); }

namespace {

// The console of the browser that `origin` belongs to, or None.
py::object console_of(py::handle origin) {
  py::object console = py::none();
  if (py::hasattr(origin, "console")) {
    console = origin.attr("console");
  } else if (auto* w = qobject_cast<QWidget*>(vx::qt::unwrap_object(origin))) {
    // A widget inside the browser: the console of its top-level window.
    py::object top = vx::qt::wrap(w->window());
    if (py::hasattr(top, "console")) console = top.attr("console");
  }
  if (!console.is_none() && !py::hasattr(console, "write")) return py::none();
  return console;
}

}  // namespace

void write_to_console(py::handle origin, const std::string& text) {
  py::object console = console_of(origin);
  if (console.is_none())
    vx::write_out(text);
  else
    console.attr("write")(vx::str_from_utf8(text));
}

void show_in_console(py::handle origin, py::error_already_set& e) {
  try {
    py::object console = console_of(origin);
    if (console.is_none()) return;
    auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none()); };
    py::list lines =
        py::module_::import("traceback").attr("format_exception")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
    console.attr("write")(py::str("").attr("join")(lines));
  } catch (py::error_already_set&) {
    // The console is gone or cannot write: sys.stderr still gets the error.
  } catch (std::exception&) {
  }
}

void require_text(py::handle v, const char* func, const char* arg) {
  if (!PyUnicode_Check(v.ptr()))
    vx::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be str, not " +
                                   Py_TYPE(v.ptr())->tp_name);
}

void register_basics(py::module_& m) {
  // The host's Qt binding first, so the figure library takes the same one.
  py::module_ qtcore = vx::qt::QtCore();
  py::module_ qtgui = vx::qt::QtGui();
  vx::qt::QtWidgets();

  m.attr("hdfio") = py::module_::import("Vexil.Utils.hdfio");
  m.attr("cm") = py::module_::import("Vexil.Utils.common");
  m.attr("np") = py::module_::import("numpy");
  m.attr("os") = py::module_::import("os");
  m.attr("pathlib") = py::module_::import("pathlib");

  // Qt 5 canvas and toolbar of the figure library (its Qt 4 ones before Qt 5).
  std::string version = qtcore.attr("qVersion")().cast<std::string>();
  const char* backend = version >= std::string("5.") ? "matplotlib.backends.backend_qt5agg"
                                                     : "matplotlib.backends.backend_qt4agg";
  py::module_ be = py::module_::import(backend);
  m.attr("FigureCanvas") = be.attr("FigureCanvasQTAgg");
  m.attr("NavigationToolbar") = be.attr("NavigationToolbar2QT");
  m.attr("Figure") = py::module_::import("matplotlib.figure").attr("Figure");

  m.attr("theEnterKey") = 16777220;
  m.attr("leftKey") = 16777234;
  m.attr("rightKey") = 16777236;
  py::object QFont = qtgui.attr("QFont");
  m.attr("FontVisible") = QFont("Ubuntu", 10);
  m.attr("FontNormal") = QFont("Ubuntu", 12);
  m.attr("FontValuable") = QFont("Ubuntu", 13, py::arg("italic") = true);
  py::object important = QFont("Ubuntu", 14, py::arg("italic") = true);
  important.attr("setBold")(true);
  m.attr("FontImportant") = important;
}

}  // namespace archivist
