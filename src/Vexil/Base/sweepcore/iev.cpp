// IEV: one node of the wrapped settings tree. It holds its payload `v`; the
// ordering fields (edge lists, marks, order, path, top-level key) are absent
// until first set, and readers test for presence.
#include "support/classes.hpp"
#include "support/tags.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

namespace {

// Append `ref` to the list attribute `name`, creating it, unless present.
void add_ref(py::handle self, const char* name, py::handle ref) {
  py::object lst = py::getattr(self, name, py::none());
  if (lst.is_none()) {
    lst = py::list();
    py::setattr(self, name, lst);
  }
  int has = PySequence_Contains(lst.ptr(), ref.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) lst.attr("append")(ref);
}

void clear_if_present(py::handle self, const char* name) {
  py::object lst = py::getattr(self, name, py::none());
  if (!lst.is_none()) lst.attr("clear")();
}

void copy_if_present(py::handle self, const char* from, const char* to) {
  py::object lst = py::getattr(self, from, py::none());
  if (lst.is_none()) return;
  PyObject* copy = PySequence_List(lst.ptr());  // a new list, never the same one
  if (!copy) throw py::error_already_set();
  py::setattr(self, to, py::reinterpret_steal<py::object>(copy));
}

// The host keeps the attribute names of a class's instances in one table that
// the instances share, their values in a small array each; a name that is not
// in that table when it is first set gives the instance a dictionary of its
// own, several times the size and slower to read. The table takes new names
// only while the class is young, so one instance made here sets every field
// the ordering gives a node. Every name costs each node a slot. The payload
// `v` comes first: nodes::prefetch finds it as the first value.
void share_field_names(py::handle cls) {
  static const char* const fields[] = {"v",     "hasRef", "iRefI",    "iRefO", "iVolFlag",    "rRefI",
                                       "rRefO", "order",  "rVolFlag", "path",  "_cabage_key_"};
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  static PyObject* empty = PyTuple_New(0);
  PyObject* o = type->tp_new(type, empty, nullptr);
  if (!o) throw py::error_already_set();
  py::object node = py::reinterpret_steal<py::object>(o);
  for (const char* f : fields) py::setattr(node, f, py::none());
}

}  // namespace

void register_iev(py::module_& m) {
  State& st = state();
  py::object cls = vx::new_class(m, "IEV");
  cls.attr("__maj_type__") = "IEV";
  vx::add_method(cls, "__init__", [](py::object self, py::object v_) { self.attr("v") = v_; }, py::arg("v_"));
  vx::add_method(cls, "clear_nxt", [](py::object self) { self.attr("_nxt_") = py::none(); });
  vx::add_method(cls, "set_nxt", [](py::object self, py::object nv) { self.attr("_nxt_") = nv; }, py::arg("nv"));
  vx::add_method(cls, "get_nxt", [](py::object self) { return self.attr("_nxt_"); });
  vx::add_method(cls, "__del__", [](py::object) {});
  vx::add_method(cls, "gv", [](py::object self) { return self.attr("v"); });
  st.iev_class = cls;
  st.iev_gv = cls.attr("gv");
  vx::add_method(
      cls, "__getitem__", [](py::object self, py::object k) { return get_key_str(self, k, state().iev_gv); },
      py::arg("k"));
  vx::add_method(cls, "add_iRefI", [](py::object self, py::object ref) { add_ref(self, "iRefI", ref); },
                 py::arg("ref"));
  vx::add_method(cls, "add_iRefO", [](py::object self, py::object ref) { add_ref(self, "iRefO", ref); },
                 py::arg("ref"));
  vx::add_method(cls, "add_rRefI", [](py::object self, py::object ref) { add_ref(self, "rRefI", ref); },
                 py::arg("ref"));
  vx::add_method(cls, "add_rRefO", [](py::object self, py::object ref) { add_ref(self, "rRefO", ref); },
                 py::arg("ref"));
  vx::add_method(cls, "init_ref_reset", [](py::object self) {
    clear_if_present(self, "iRefI");
    clear_if_present(self, "iRefO");
  });
  vx::add_method(cls, "run_ref_clear", [](py::object self) {
    clear_if_present(self, "rRefI");
    clear_if_present(self, "rRefO");
  });
  vx::add_method(cls, "load_ref", [](py::object self) {
    copy_if_present(self, "iRefI", "rRefI");
    copy_if_present(self, "iRefO", "rRefO");
  });
  vx::add_method(
      cls, "has",
      [](py::object self, py::object w) {
        // As the host's hasattr: only AttributeError means absent.
        PyObject* r = PyObject_GetAttr(self.ptr(), w.ptr());
        if (r) {
          Py_DECREF(r);
          return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
      },
      py::arg("w"));
  share_field_names(cls);
  m.attr("IEV") = cls;

  m.def(
      "isiev",
      [](py::object v) {
        // The same tag test as common.isit(v, "IEV").
        static PyObject* tag = PyUnicode_InternFromString("IEV");
        return vx::tag_is(v, vx::major_tag_name(), tag);
      },
      py::arg("v"));
}

}  // namespace sweepcore
