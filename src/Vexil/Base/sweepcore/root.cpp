// The experiment root class: a plain class (no base) whose state lives in
// the instance __dict__ and whose methods are the C++ functions of the
// root_*.cpp units, bound in a fixed order.
#include "root.hpp"
#include "support/classes.hpp"

namespace sweepcore {

namespace {
// Stays null until register_root has finished, so method_is_ours answers false before the class
// exists.
PyTypeObject* root_type = nullptr;  // the class made below, kept for the life of the process
}  // namespace

// True only when name resolves, through the type of self, to the very object that Root itself
// holds, and no instance attribute shadows it. For example, a subclass that redefines "run" makes
// _PyType_Lookup return a different object, so the call returns false.
bool root::method_is_ours(py::handle self, PyObject* name) {
  if (!root_type) return false;
  // _PyType_Lookup gives a borrowed pointer and sets no error; the two lookups are compared by
  // identity, not by equality.
  PyObject* ours = _PyType_Lookup(root_type, name);
  if (!ours || _PyType_Lookup(Py_TYPE(self.ptr()), name) != ours) return false;
  // An instance attribute of that name (a patched method) wins over the class.
  PyObject** dictptr = _PyObject_GetDictPtr(self.ptr());
  // With no instance dictionary, or one not yet created, nothing can shadow the class attribute.
  if (!dictptr || !*dictptr) return true;
  // PyDict_GetItemWithError returns null both for a missing key and on failure, so PyErr_Occurred
  // is what tells them apart; a failure becomes a C++ exception rather than a false answer.
  if (PyDict_GetItemWithError(*dictptr, name)) return false;
  if (PyErr_Occurred()) throw py::error_already_set();
  return true;
}

void register_root(py::module_& m) {
  using namespace root;
  root::register_walk_type(m);
  py::object cls = vx::new_class(m, "Root");
  vx::add_method(cls, "__init__", &init, py::arg("addr"), py::arg("TIMEOUT") = 6666);
  vx::add_method(cls, "ctx", &ctx);
  vx::add_method(cls, "connect", &connect);
  vx::add_method(cls, "sdrc", &sdrc, py::arg("w"));
  vx::add_method(cls, "wmethod", &wmethod, py::arg("k"), py::arg("v"));
  vx::add_method(cls, "wbash", &wbash, py::arg("d"));
  vx::add_method(cls, "qmethod", &qmethod, py::arg("k"));
  vx::add_method(cls, "qbash", &qbash, py::arg("l"));
  vx::add_method(cls, "keys", &keys);
  vx::add_method(cls, "__setitem__", &setitem, py::arg("ks_"), py::arg("v"));
  vx::add_method(cls, "map", &map, py::arg("k_"));
  vx::add_method(cls, "set", &set, py::arg("ks_"), py::arg("v"));
  vx::add_method(cls, "__getitem__", &getitem, py::arg("ks_"));
  vx::add_method(cls, "eval_hier", &eval_hier, py::arg("w"));
  vx::add_method(cls, "eval_str", &eval_str, py::arg("s_"));
  vx::add_method(cls, "eval_str_tmp", &eval_str_tmp, py::arg("s_"));
  // "keep" is bound to the same ctx function as "ctx", so the two names behave identically.
  vx::add_method(cls, "keep", &ctx);
  vx::add_method(cls, "order", &order);
  // The default dict is built once, here, and the same object is passed on every call that omits
  // rec_extra, so changes made to it carry over to later calls.
  vx::add_method(cls, "decide_run_keys", &decide_run_keys, py::arg("L"), py::arg("sidx") = 0,
                 py::arg("rec_extra") = py::dict());
  vx::add_method(cls, "sort", &sort);
  vx::add_method(cls, "show_order", &show_order);
  vx::add_method(cls, "get_vols", &get_vols);
  vx::add_method(cls, "get_opts", &get_opts);
  vx::add_method(cls, "total", &total);
  // The default stack lists of gen and gen_rec are likewise single objects made at registration
  // and shared by every call that omits stack.
  vx::add_method(cls, "gen", &gen, py::arg("stack") = py::list(), py::arg("idx") = 0, py::arg("tp") = -1);
  vx::add_method(cls, "gen_rec", &gen_rec, py::arg("stack") = py::list(), py::arg("idx") = 0, py::arg("tp") = -1);
  vx::add_method(cls, "dict_to_root_rec", &dict_to_root_rec, py::arg("droot"), py::arg("prx"), py::arg("d"),
                 py::arg("dpath") = "");
  vx::add_method(cls, "load", &load, py::arg("d"), py::arg("prx") = "");
  vx::add_method(cls, "load_dir", &load_dir, py::arg("path"), py::arg("prx") = "");
  vx::add_method(cls, "am", &am);
  vx::add_method(cls, "chunk_size", &chunk_size);
  vx::add_method(cls, "path", &path);

  // The run engine.
  vx::add_method(cls, "initiate_run", &initiate_run, py::arg("Choose") = "A",
                 py::doc("[A]append [N]new  [C]cover [X]abort"));
  vx::add_method(cls, "copy_settings", &copy_settings);
  vx::add_method(cls, "run", &run, py::arg("Choose") = "A", py::arg("block") = true, py::arg("mode") = "N",
                 py::arg("run_whole") = true, py::arg("action") = py::none(),
                 py::doc("Run the experiment.\n\n"
                         "Choose: [A]append [N]new  [C]cover [X]abort\n"
                         "  A appends a run to the latest run folder's data file when its sweep and channel\n"
                         "    names match, else makes a new folder\n"
                         "  N makes a new run folder\n"
                         "  C covers (truncates) the latest run folder's data file, else makes a new folder\n"
                         "  X prepares the run and aborts\n"
                         "block: True blocks the program until the run ends, False runs it in a thread\n"
                         "mode: [N]ormal ,[A]head, -- ahead does its actions in a number of chunks\n"
                         "run_whole: start from the first setting (True) or the first swept one (False)\n"
                         "action: a point loop called with (root, start index) instead of the built-in ones"));
  vx::add_method(cls, "set_val", &set_val, py::arg("st"));
  vx::add_method(cls, "set_single", &set_single, py::arg("k"), py::arg("v"));
  // One progress default is made here and shared by run_action, run_action_ahead and
  // run_action_ahead2.
  py::object bar = root::progress_default();
  vx::add_method(cls, "run_action", &run_action, py::arg("idx") = 0, py::arg("RET_DATA") = false,
                 py::arg("progress") = bar);
  vx::add_method(cls, "stop", &stop);
  vx::add_method(cls, "pause", &pause);
  vx::add_method(cls, "unpause", &unpause);
  vx::add_method(cls, "ap", &ap);
  vx::add_method(cls, "at", &at);
  vx::add_method(cls, "disable_roll", &disable_roll);
  vx::add_method(cls, "enable_roll", &enable_roll);
  vx::add_method(cls, "disable_grapher", &disable_grapher);
  // The default objective accepts any x and always returns 0.
  py::cpp_function objective([](py::object) { return 0; }, py::name("data_handle_function"), py::arg("x"));
  vx::add_method(cls, "setup_opt", &setup_opt, py::arg("Choose") = "A",
                 py::arg("data_handle_function") = objective);
  vx::add_method(cls, "set_iter_zero", &set_iter_zero);
  vx::add_method(cls, "opt_function", &opt_function, py::arg("arg"));
  vx::add_method(cls, "opt_function2", &opt_function2, py::arg("arg"));
  vx::add_method(cls, "run_action_ahead", &run_action_ahead, py::arg("idx") = 0, py::arg("RET_DATA") = false,
                 py::arg("progress") = bar);
  vx::add_method(cls, "run_action_ahead2", &run_action_ahead2, py::arg("idx") = 0, py::arg("RET_DATA") = false,
                 py::arg("progress") = bar);
  vx::add_method(cls, "__del__", &del);
  m.attr("Root") = cls;
  // The extra reference keeps the class alive for the raw pointer. It is stored last, so
  // method_is_ours answers false until every method above is bound.
  root_type = reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr());
}

void register_run_helpers(py::module_& m) {
  m.def(
      "empl",
      [](py::object l) {
        py::list out;
        // Only values that support __index__ reach the conversion; anything else is handed to
        // vx::wrong_type.
        if (!PyIndex_Check(l.ptr())) vx::wrong_type(l, "empl() argument 'l'", "int");
        // Values beyond the Py_ssize_t range raise OverflowError. Because -1 is also a legal
        // result, PyErr_Occurred decides whether it was an error.
        Py_ssize_t n = PyNumber_AsSsize_t(l.ptr(), PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A zero or negative n leaves the loop unrun and gives an empty list. For example, empl(3)
        // gives [[], [], []], three distinct lists.
        for (Py_ssize_t i = 0; i < n; ++i) out.append(py::list());
        return out;
      },
      py::arg("l"), "A new list of l new empty lists.");
  m.def(
      "empd",
      [](py::object L) {
        py::dict out;
        // Each key gets its own new list. A repeated item in L is replaced by a fresh empty list,
        // and every item must be hashable.
        for (py::handle k : L) out[k] = py::list();
        return out;
      },
      py::arg("L"), "A new dictionary from each item of L to a new empty list.");
  m.def("quiet_bar_replace", &root::quiet_bar_replace, py::arg("a"),
        "Yields the items of a unchanged; a silent stand-in for the console progress bar.");
}

}  // namespace sweepcore
