#pragma once
// VX_MODULE(name, m) { ... }: the entry point of an extension module, written
// and used exactly like PYBIND11_MODULE (same PyInit_<name> symbol, same static
// module definition, same version check), with one difference: when the body
// fails, the import fails with the body's own exception. PYBIND11_MODULE turns
// every failure into ImportError("initialization failed") and only chains the
// real error, so a script that waits for ModuleNotFoundError naming a missing
// dependency, or for the error a start-up step raised, never sees it.
//
// A Python error raised by the body is restored as it is (type, value,
// traceback). A C++ exception goes through the registered exception
// translators, module-local first, as a call of a bound function would.
//
// After a failure nothing of the module is kept by the import system: CPython
// records a single-phase module (and puts it in sys.modules) only when its
// PyInit returns it, so a later import runs the body again on a fresh module
// object; the static definition is rebuilt in place at every attempt. The
// half-made module object is left alive, as pybind11 does: state that the body
// stored (module handles, function records that name it as their scope) may
// still point at it.
#include <pybind11/pybind11.h>

namespace vx {
namespace detail {
namespace py = pybind11;

// Create the module from `def`, run `body` on it and hand it to the importer,
// or set the error the body ended with and return null.
inline PyObject* init_module(const char* name, py::module_::module_def* def,
                             void (*body)(py::module_&)) {
  try {
    py::module_ m = py::module_::create_extension_module(name, nullptr, def);
    body(m);
    return m.ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    if (py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators))
      return nullptr;
    if (py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators))
      return nullptr;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
    return nullptr;
  }
}

}  // namespace detail
}  // namespace vx

#define VX_MODULE(name, variable)                                                              \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(pybind11_module_def_, name)           \
      PYBIND11_MAYBE_UNUSED;                                                                   \
  PYBIND11_MAYBE_UNUSED                                                                        \
  static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_&);                     \
  PYBIND11_PLUGIN_IMPL(name) {                                                                 \
    PYBIND11_CHECK_PYTHON_VERSION                                                              \
    PYBIND11_ENSURE_INTERNALS_READY                                                            \
    return ::vx::detail::init_module(PYBIND11_TOSTRING(name),                                  \
                                     &PYBIND11_CONCAT(pybind11_module_def_, name),             \
                                     &PYBIND11_CONCAT(pybind11_init_, name));                  \
  }                                                                                            \
  void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & (variable))
