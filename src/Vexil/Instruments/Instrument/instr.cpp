// INSTR: a device whose settings and readings are entries of its class-level
// tables W and Q. A key splits at its first "-": the head names an attribute
// (a sub-object) that gets the rest; a key without "-" names a table entry.
// A head that starts with "_" is refused (vx::refuse_private_part): the walk
// reaches sub-objects, never the device's own machinery (__dict__, __class__).
#include <algorithm>
#include <string>
#include <vector>

#include "instrument.hpp"
#include "support/classes.hpp"
#include "support/keysplit.hpp"

namespace instrument {

namespace {

bool spreads(py::handle v) { return PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr()); }

py::object call(py::handle f, py::handle args) {
  PyObject* r = PyObject_Call(f.ptr(), args.ptr(), nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object entry_of(py::handle self, const char* table, py::handle key) {
  py::object t = py::reinterpret_borrow<py::object>(self).attr(table);
  PyObject* e = PyObject_GetItem(t.ptr(), key.ptr());
  if (!e) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(e);
}

void instr_setitem(py::object self, py::object k_, py::object v) {
  vx::KeySplit k = vx::split_first_dash(k_);
  if (k.two) {
    vx::refuse_private_part(k.head);
    py::object sub = self.attr(k.head);
    if (PyObject_SetItem(sub.ptr(), k.rest.ptr(), v.ptr()) < 0) throw py::error_already_set();
    return;
  }
  py::object entry = entry_of(self, "W", k.head);
  if (PyCallable_Check(entry.ptr())) {
    py::tuple args;
    if (spreads(v)) {
      py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(v.ptr()));
      if (!items) throw py::error_already_set();
      args = py::tuple(items.size() + 1);
      args[0] = self;
      for (std::size_t i = 0; i < items.size(); ++i) args[i + 1] = items[i];
    } else {
      args = py::make_tuple(self, v);
    }
    call(entry, args);
  } else if (PyUnicode_CheckExact(entry.ptr())) {
    self.attr("w")(repargs(entry, v));
  }
}

py::object instr_getitem(py::object self, py::object k_) {
  vx::KeySplit k = vx::split_first_dash(k_);
  if (k.two) {
    vx::refuse_private_part(k.head);
    py::object sub = self.attr(k.head);
    PyObject* r = PyObject_GetItem(sub.ptr(), k.rest.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  py::object entry = entry_of(self, "Q", k.head);
  if (PyCallable_Check(entry.ptr())) return entry(self, k.head);
  if (PyUnicode_CheckExact(entry.ptr())) return self.attr("q")(entry);
  return py::none();
}

}  // namespace

void close_quietly(py::handle d) {
  try {
    d.attr("close")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

namespace {

// About how many characters the text of a value given to a command template
// may have. Numbers and texts never come near it; a container whose text would
// is refused before it is formatted.
constexpr Py_ssize_t kCommandTextLimit = Py_ssize_t{1} << 20;

// An upper estimate of the text that str() or repr() of a value makes, walked
// before the value is formatted. A value from a request can make far more text
// than its message holds: a tuple that holds the same tuple twice, level after
// level, is a few bytes a level on the wire and doubles its text every level.
// So shared parts are counted each time they are met, and the walk stops as
// soon as the estimate passes the limit. A container met again inside itself
// is shown by the host as "[...]" and counted as such.
class TextEstimate {
 public:
  // False once the text of `v` would pass the limit.
  bool fits(py::handle v) { return walk(v.ptr()) && left_ >= 0; }

  Py_ssize_t left_ = kCommandTextLimit;
  std::vector<PyObject*> open_;  // the containers being walked

  bool spend(Py_ssize_t n) { return (left_ -= n) >= 0; }

  // An array or a numpy scalar that holds no objects: the host's formatting
  // of one never shows more than its elements (numpy elides long arrays).
  static bool plain_numpy(py::handle h) {
    return (py::isinstance(h, numpy_type("ndarray")) || py::isinstance(h, numpy_type("generic"))) &&
           !h.attr("dtype").attr("hasobject").cast<bool>();
  }

 private:
  static const py::object& numpy_type(const char* name) {
    static py::object ndarray = py::module_::import("numpy").attr("ndarray");
    static py::object generic = py::module_::import("numpy").attr("generic");
    static py::object dtype = py::module_::import("numpy").attr("dtype");
    return name[0] == 'n' ? ndarray : name[0] == 'g' ? generic : dtype;
  }

  bool walk_all(py::handle iterable) {
    for (py::handle x : iterable)
      if (!walk(x.ptr())) return false;
    return true;
  }

  bool walk(PyObject* o) {
    if (PyUnicode_Check(o)) return spend(PyUnicode_GET_LENGTH(o) + 2);
    if (PyBytes_Check(o)) return spend(PyBytes_GET_SIZE(o) + 3);
    if (PyByteArray_Check(o)) return spend(PyByteArray_GET_SIZE(o) + 14);
    if (PyLong_Check(o)) {
      // The host shows at most 4300 decimal digits; past that str() fails.
      std::size_t bits = _PyLong_NumBits(o);
      return spend(static_cast<Py_ssize_t>(std::min<std::size_t>(bits / 3, 4300)) + 2);
    }
    if (PyFloat_Check(o) || PyComplex_Check(o) || o == Py_None || o == Py_True || o == Py_False) return spend(64);
    py::handle h(o);
    bool array = py::isinstance(h, numpy_type("ndarray")), scalar = py::isinstance(h, numpy_type("generic"));
    if (py::isinstance(h, numpy_type("dtype"))) return spend(py::len(py::str(h)));
    bool container = PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) || PyAnySet_Check(o) ||
                     ((array || scalar) && h.attr("dtype").attr("hasobject").cast<bool>());
    py::object fields;
    if (!container && !array && !scalar) {
      // A record shows its fields: those of its instance dict are walked.
      PyObject** dict = _PyObject_GetDictPtr(o);
      if (dict && *dict && PyDict_Check(*dict)) fields = py::reinterpret_borrow<py::object>(*dict).attr("values")();
    }
    if (!container && !fields) {
      if (array) {
        std::size_t n = h.attr("size").cast<std::size_t>(), item = h.attr("itemsize").cast<std::size_t>();
        // Each element shows in at most about four characters a byte.
        double text = 16.0 + static_cast<double>(n) * (4.0 * static_cast<double>(item) + 8.0);
        return text < static_cast<double>(kCommandTextLimit) && spend(static_cast<Py_ssize_t>(text));
      }
      if (scalar) return spend(64 + 4 * h.attr("itemsize").cast<Py_ssize_t>());
      return spend(64);
    }
    if (std::find(open_.begin(), open_.end(), o) != open_.end()) return spend(5);
    if (Py_EnterRecursiveCall(" while sizing a value for a command")) throw py::error_already_set();
    open_.push_back(o);
    struct Leave {
      std::vector<PyObject*>& open;
      ~Leave() {
        open.pop_back();
        Py_LeaveRecursiveCall();
      }
    } leave{open_};
    if (fields) return spend(64) && walk_all(fields);
    if (array || scalar)  // its elements (or fields) are shown: sized before they are listed
      return spend(16 + 2 * h.attr("size").cast<Py_ssize_t>()) && walk_all(h.attr("tolist")());
    if (PyDict_Check(o)) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      if (!spend(2)) return false;
      while (PyDict_Next(o, &pos, &k, &v))
        if (!spend(4) || !walk(k) || !walk(v)) return false;
      return true;
    }
    if (!spend(2 + 2 * PyObject_Length(o))) return false;
    return walk_all(h);
  }
};

// A value for a template: numbers, texts, bytes and numpy values without
// objects are formatted as they come; any other value (a container, a record)
// only when its text stays within the limit. Inside a container an array is
// counted by its size, as it may be met many times.
void check_command_value(py::handle v) {
  PyObject* o = v.ptr();
  if (PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyComplex_Check(o) || PyBytes_Check(o) ||
      o == Py_None || TextEstimate::plain_numpy(v))
    return;
  TextEstimate estimate;
  if (!estimate.fits(v))
    vx::raise(PyExc_ValueError, std::string("a value of type ") + Py_TYPE(o)->tp_name +
                                    " would make a command text of more than " +
                                    std::to_string(kCommandTextLimit) + " characters");
}

}  // namespace

py::object repargs(py::handle trgt_, py::handle args) {
  py::object format = py::reinterpret_borrow<py::object>(trgt_).attr("format");
  if (spreads(args)) {
    PyObject* t = PySequence_Tuple(args.ptr());
    if (!t) throw py::error_already_set();
    py::tuple items = py::reinterpret_steal<py::tuple>(t);
    for (py::handle item : items) check_command_value(item);
    return call(format, items);
  }
  check_command_value(args);
  return format(args);
}

void register_instr(py::module_& m) {
  vx::refused_key_error();  // made at import, not at the first refusal
  m.def("repargs", [](py::object trgt_, py::object args) { return repargs(trgt_, args); }, py::arg("trgt_"),
        py::arg("args"), "The command template trgt_ filled with args (a list or tuple is spread).");

  py::object cls = vx::new_class(m, "INSTR");
  vx::add_method(cls, "w", [](py::object, py::object) { return py::none(); }, py::arg("s"));
  vx::add_method(cls, "q", [](py::object, py::object) { return py::none(); }, py::arg("b"));
  vx::add_method(cls, "__setitem__", &instr_setitem, py::arg("k_"), py::arg("v"));
  vx::add_method(cls, "__getitem__", &instr_getitem, py::arg("k_"));
  cls.attr("W") = py::dict();
  cls.attr("Q") = py::dict();
  m.attr("INSTR") = cls;
}

}  // namespace instrument
