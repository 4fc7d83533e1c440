#include "support/wire.hpp"

#include <cstdint>
#include <string>

#include "support/classes.hpp"

namespace vx::wire {

namespace {

// The restricted Unpickler subclass, made on first use.
py::object& unpickler_class() {
  static py::object* cls = nullptr;
  if (!cls) {
    py::module_ pickle = py::module_::import("pickle");
    py::dict ns;
    ns["__module__"] = "vexil.wire";
    ns["__qualname__"] = "RestrictedUnpickler";
    py::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object c = type_type("RestrictedUnpickler", py::make_tuple(pickle.attr("Unpickler")), ns);
    vx::add_method(c, "find_class", [](py::object self, py::str module, py::str name) -> py::object {
      std::string m = module.cast<std::string>(), n = name.cast<std::string>();
      if (!admitted(m, n)) {
        py::object err = py::module_::import("pickle").attr("UnpicklingError");
        std::string msg = "refusing to unpickle '" + m + "." + n +
                          "': messages may hold only plain data, numpy arrays and the common records";
        PyErr_SetString(err.ptr(), msg.c_str());
        throw py::error_already_set();
      }
      return py::module_::import("importlib").attr("import_module")(module).attr(name);
    });
    cls = new py::object(c);
  }
  return *cls;
}

}  // namespace

// Whether `data` is a binary pickle made only of plain-data opcodes: values,
// containers and memo operations, and no opcode that names a global or calls
// anything. Such a pickle is unpickled as it is; any other goes through the
// restricted loader. An opcode this scan does not know makes it answer false.
bool plain_pickle(std::string_view data) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  auto need = [&](std::size_t k) { return i + k <= n; };
  auto le = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int b = bytes - 1; b >= 0; --b) v = (v << 8) | p[at + b];
    return v;
  };
  while (i < n) {
    unsigned char op = p[i++];
    std::uint64_t skip = 0;
    switch (op) {
      case '.':  // STOP: plain only if nothing follows
        return i == n;
      case 0x80: skip = 1; break;                    // PROTO
      case 0x95: skip = 8; break;                    // FRAME
      case '(': case '0': case '1': case '2':        // MARK POP POP_MARK DUP
      case 'N': case 0x88: case 0x89:                // NONE NEWTRUE NEWFALSE
      case ']': case 'a': case 'e': case 'l':        // lists
      case ')': case 't': case 0x85: case 0x86: case 0x87:  // tuples
      case '}': case 'd': case 's': case 'u':        // dicts
      case 0x8f: case 0x90: case 0x91:               // sets
      case 0x94:                                     // MEMOIZE
        break;
      case 'J': skip = 4; break;                     // BININT
      case 'K': skip = 1; break;                     // BININT1
      case 'M': skip = 2; break;                     // BININT2
      case 'G': skip = 8; break;                     // BINFLOAT
      case 'h': case 'q': skip = 1; break;           // BINGET BINPUT
      case 'j': case 'r': skip = 4; break;           // LONG_BINGET LONG_BINPUT
      case 0x8a: case 'U': case 'C': case 0x8c:      // LONG1 SHORT_BINSTRING SHORT_BINBYTES SHORT_BINUNICODE
        if (!need(1)) return false;
        skip = 1 + p[i];
        break;
      case 0x8b: case 'T': case 'B': case 'X':       // LONG4 BINSTRING BINBYTES BINUNICODE
        if (!need(4)) return false;
        skip = 4 + le(i, 4);
        break;
      case 0x8e: case 0x8d: case 0x96:               // BINBYTES8 BINUNICODE8 BYTEARRAY8
        if (!need(8)) return false;
        skip = 8 + le(i, 8);
        break;
      default:
        return false;
    }
    if (skip > n - i) return false;
    i += static_cast<std::size_t>(skip);
  }
  return false;  // no STOP
}

bool admitted(std::string_view module, std::string_view name) {
  if (module == "builtins")
    return name == "complex" || name == "bytearray" || name == "set" || name == "frozenset" ||
           name == "slice" || name == "range";
  if (module == "Vexil.Utils.common") return name == "OP" || name == "ERROR" || name == "MSET" || name == "SEL_ACT";
  if (module == "numpy") return name == "ndarray" || name == "dtype";
  for (std::string_view core : {"numpy.core.multiarray", "numpy._core.multiarray"})
    if (module == core) return name == "_reconstruct" || name == "scalar";
  for (std::string_view core : {"numpy.core.numeric", "numpy._core.numeric"})
    if (module == core) return name == "_frombuffer";
  if (module == "collections") return name == "OrderedDict";
  return false;
}

py::bytes dumps(py::handle obj) {
  static py::object* dump = nullptr;
  static py::object* protocol = nullptr;
  if (!dump) {
    py::module_ pickle = py::module_::import("pickle");
    dump = new py::object(pickle.attr("dumps"));
    protocol = new py::object(pickle.attr("DEFAULT_PROTOCOL"));
  }
  return (*dump)(obj, *protocol);
}

py::object loads(py::handle data) {
  char* buf = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_Check(data.ptr()) && PyBytes_AsStringAndSize(data.ptr(), &buf, &len) == 0 &&
      plain_pickle(std::string_view(buf, static_cast<std::size_t>(len)))) {
    static py::object* plain_loads = nullptr;
    if (!plain_loads) plain_loads = new py::object(py::module_::import("pickle").attr("loads"));
    return (*plain_loads)(data);
  }
  static py::object* bytes_io = nullptr;
  if (!bytes_io) bytes_io = new py::object(py::module_::import("io").attr("BytesIO"));
  static PyObject* load_name = PyUnicode_InternFromString("load");
  py::object unpickler = unpickler_class()((*bytes_io)(data));
  PyObject* r = PyObject_CallMethodNoArgs(unpickler.ptr(), load_name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object loads(std::string_view data) {
  return loads(py::bytes(data.data(), data.size()));
}

}  // namespace vx::wire
