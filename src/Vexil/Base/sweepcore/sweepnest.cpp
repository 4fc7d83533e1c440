// Nesting of the sweep variables at the top level: settings that depend on no
// sweep node come first, then the first sweep node in dependency order, then
// the rest ordered again by the same rule. Also the listing of the sweep
// values (or optimisation placeholders) of an ordered tree under flat names.
#include <string>
#include <unordered_set>
#include <vector>

#include "nodes.hpp"
#include "support/checks.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

namespace nd = nodes;

namespace {

bool equals_int(py::handle v, long x, int op) {
  int r = PyObject_RichCompareBool(v.ptr(), py::int_(x).ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void clear_vol_dict(py::handle kiev) {
  const nd::Names& N = nd::names();
  py::int_ zero(0);
  for (auto& [k, node] : dict_entries(kiev))
    if (nd::lookup(node, N.rVolFlag)) nd::set(node, N.rVolFlag, zero);
}

void set_vol_dict(py::handle kiev) {
  const nd::Names& N = nd::names();
  py::int_ two(2);
  for (auto& [k, node] : dict_entries(kiev)) {
    py::object f = nd::lookup(node, N.iVolFlag);
    if (f && nd::truth(f)) nd::set(node, N.rVolFlag, two);
  }
}

void mark_vol_dict(py::handle kiev) {
  const nd::Names& N = nd::names();
  py::int_ one(1);
  for (auto& [k, node] : dict_entries(kiev)) {
    py::object flag = nd::lookup(node, N.rVolFlag);
    py::object out = nd::lookup(node, N.rRefO);
    if (!flag || !out || !equals_int(flag, 0, Py_GT)) continue;
    for (const py::object& kp : nd::items(out)) {
      PyObject* dep = PyDict_GetItemWithError(kiev.ptr(), kp.ptr());
      if (!dep) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, kp.ptr());
        throw py::error_already_set();
      }
      nd::set(dep, N.rVolFlag, one);
    }
  }
}

py::tuple topo_VOL_split(py::handle kiev) {
  const nd::Names& N = nd::names();
  py::dict a, b, c;
  bool on = false;
  for (auto& [k, node] : dict_entries(kiev)) {
    py::object flag = nd::lookup(node, N.rVolFlag);
    py::dict* to = &a;
    if (!on && flag && equals_int(flag, 2, Py_EQ)) {
      to = &b;
      on = true;
    } else if (flag && equals_int(flag, 1, Py_GE)) {
      to = &c;
    }
    if (PyDict_SetItem(to->ptr(), k.ptr(), node.ptr()) < 0) throw py::error_already_set();
  }
  return py::make_tuple(a, b, c);
}

// ------------------------------------------------------------------ listing

// Adds the tagged values below `cur` to `table` under their flat names. Two
// values with one flat name are refused: keeping one of them would give a
// wrong point count and a data file shaped on a wrong grid.
void collect(py::handle cur, py::handle name, py::handle w, py::dict& table) {
  vx::RecursionGuard guard(" while listing sweep values");
  py::object v = nd::get(cur, nd::names().v);
  auto sub = [&](py::handle part) {
    PyObject* r = PyUnicode_Concat(name.ptr(), py::str("_").ptr());
    if (!r) throw py::error_already_set();
    py::object head = py::reinterpret_steal<py::object>(r);
    r = PyUnicode_Concat(head.ptr(), part.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  };
  if (PyList_CheckExact(v.ptr())) {
    py::object order = nd::lookup(cur, nd::names().order);
    if (order) {
      for (const py::object& i : nd::items(order)) {
        PyObject* child = PyObject_GetItem(v.ptr(), i.ptr());
        if (!child) throw py::error_already_set();
        collect(py::reinterpret_steal<py::object>(child), sub(py::str(i)), w, table);
      }
    } else {
      std::vector<py::object> elems = nd::items(v);
      for (std::size_t i = 0; i < elems.size(); ++i) collect(elems[i], sub(py::str(py::int_(i))), w, table);
    }
  } else if (PyDict_CheckExact(v.ptr())) {
    for (auto& [k, child] : dict_entries(v)) collect(child, sub(k), w, table);
  } else if (nd::tag_is(v, nd::names().mnr_type, w)) {
    int has = PyDict_Contains(table.ptr(), name.ptr());
    if (has < 0) throw py::error_already_set();
    if (has)
      nd::fail("two " + py::str(w).cast<std::string>() + " values share the flat name \"" +
               py::str(name).cast<std::string>() + "\"");
    py::object r = v.attr("ret")();
    if (PyDict_SetItem(table.ptr(), name.ptr(), r.ptr()) < 0) throw py::error_already_set();
  }
}

py::dict get_vols_iev(py::handle cur, py::handle subStr, py::handle w) {
  py::dict table;
  collect(cur, subStr, w, table);
  return table;
}

py::dict get_vols_kiev(py::handle kiev, py::handle w) {
  py::dict table;
  for (auto& [k, node] : dict_entries(kiev)) collect(node, k, w, table);
  return table;
}

// The same flat names without asking the values for anything: a sort fails
// before its tables could lose an entry. Subtrees whose names can not be
// written (keys that are no text) are left to the listing.
void check_names(py::handle cur, std::string& name, std::unordered_set<std::string>& vols,
                 std::unordered_set<std::string>& opts) {
  vx::RecursionGuard guard(" while checking sweep names");
  const nd::Names& N = nd::names();
  py::object v = nd::get(cur, N.v);
  std::size_t len = name.size();
  if (PyList_CheckExact(v.ptr())) {
    std::vector<py::object> elems = nd::items(v);
    for (std::size_t i = 0; i < elems.size(); ++i) {
      name += '_';
      name += std::to_string(i);
      check_names(elems[i], name, vols, opts);
      name.resize(len);
    }
  } else if (PyDict_CheckExact(v.ptr())) {
    for (auto& [k, child] : dict_entries(v)) {
      if (!PyUnicode_Check(k.ptr())) continue;
      name += '_';
      name += utf8(k);
      check_names(child, name, vols, opts);
      name.resize(len);
    }
  } else {
    const char* kind = nullptr;
    std::unordered_set<std::string>* seen = nullptr;
    if (nd::tag_is(v, N.mnr_type, N.vol)) {
      kind = "vol";
      seen = &vols;
    } else if (nd::tag_is(v, N.mnr_type, N.opt)) {
      kind = "opt";
      seen = &opts;
    }
    if (seen && !seen->insert(name).second)
      nd::fail(std::string("two ") + kind + " values share the flat name \"" + name + "\"");
  }
}

py::dict topo_VOL_dict(py::handle kiev_) {
  {
    std::unordered_set<std::string> vols, opts;
    for (auto& [k, node] : dict_entries(kiev_)) {
      if (!PyUnicode_Check(k.ptr())) continue;
      std::string name(utf8(k));
      check_names(node, name, vols, opts);
    }
  }
  py::dict result;
  py::object rest = py::reinterpret_borrow<py::object>(kiev_);
  while (PyDict_GET_SIZE(rest.ptr()) > 0) {
    py::dict kiev = topo_KAHN_dict_iev(rest);
    clear_vol_dict(kiev);
    clear_ref_kiev(kiev);
    load_ref_kiev(kiev);
    set_vol_dict(kiev);
    mark_vol_dict(kiev);
    py::tuple abc = topo_VOL_split(kiev);
    if (PyDict_Update(result.ptr(), abc[0].ptr()) < 0 || PyDict_Update(result.ptr(), abc[1].ptr()) < 0)
      throw py::error_already_set();
    rest = abc[2];
  }
  return result;
}

}  // namespace

void register_sweepnest(py::module_& m) {
  m.def("clear_vol_dict", &clear_vol_dict, py::arg("kiev"), "Reset rVolFlag to 0 where a node has one.");
  m.def("set_vol_dict", &set_vol_dict, py::arg("kiev"), "rVolFlag 2 on every node with a true iVolFlag.");
  m.def("mark_vol_dict", &mark_vol_dict, py::arg("kiev"), "Spread rVolFlag 1 along rRefO, in dependency order.");
  m.def("topo_VOL_split", &topo_VOL_split, py::arg("kiev"),
        "(unmarked, first sweep node, the rest) of a marked dictionary of nodes.");
  m.def("topo_VOL_dict", &topo_VOL_dict, py::arg("kiev_"),
        "A new dictionary of the same nodes with the sweep variables nested in dependency order.");
  m.def("get_vols_iev", &get_vols_iev, py::arg("cur"), py::arg("subStr") = "", py::arg("w") = "vol",
        "Flat name to ret() of every value tagged w below one node.");
  m.def("get_vols_kiev", &get_vols_kiev, py::arg("kiev"), py::arg("w") = "vol",
        "Flat name to ret() of every value tagged w below a dictionary of nodes.");
}

}  // namespace sweepcore
