#include "support/wire.hpp"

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
  py::module_ pickle = py::module_::import("pickle");
  return pickle.attr("dumps")(obj, pickle.attr("DEFAULT_PROTOCOL"));
}

py::object loads(py::handle data) {
  py::object bio = py::module_::import("io").attr("BytesIO")(data);
  return unpickler_class()(bio).attr("load")();
}

py::object loads(std::string_view data) {
  return loads(py::bytes(data.data(), data.size()));
}

}  // namespace vx::wire
