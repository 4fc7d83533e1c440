// Nesting of the sweep variables at the top level: settings that depend on no
// sweep node come first, then the first sweep node in dependency order, then
// the rest ordered again by the same rule. Also the listing of the sweep
// values (or optimisation placeholders) of an ordered tree under flat names.
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nodes.hpp"
#include "support/checks.hpp"
#include "support/tags.hpp"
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
  } else if (vx::tag_is(v, nd::names().mnr_type, w)) {
    int has = PyDict_Contains(table.ptr(), name.ptr());
    if (has < 0) throw py::error_already_set();
    if (has)
      nd::fail("two " + vx::text_of(w) + " values share the flat name \"" +
               vx::text_of(name) + "\"");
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
// before its tables could lose an entry. Only subtrees that marking flagged
// as holding sweep values are walked; subtrees whose names can not be
// written (keys that are no text) are left to the listing.
void check_names(py::handle cur, std::string& name, std::unordered_set<std::string>& vols,
                 std::unordered_set<std::string>& opts) {
  vx::RecursionGuard guard(" while checking sweep names");
  const nd::Names& N = nd::names();
  py::object flagged = nd::lookup(cur, N.iVolFlag);
  if (!flagged || !nd::truth(flagged)) return;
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
      const vx::Utf8 key(k);
      name += std::string_view(key);
      check_names(child, name, vols, opts);
      name.resize(len);
    }
  } else {
    const char* kind = nullptr;
    std::unordered_set<std::string>* seen = nullptr;
    if (vx::tag_is(v, N.mnr_type, N.vol)) {
      kind = "vol";
      seen = &vols;
    } else if (vx::tag_is(v, N.mnr_type, N.opt)) {
      kind = "opt";
      seen = &opts;
    }
    if (seen && !seen->insert(name).second)
      nd::fail(std::string("two ") + kind + " values share the flat name \"" + name + "\"");
  }
}

// The nesting step by step, on the nodes' own lists: for dictionaries in
// which a node or a working list is shared between keys.
py::dict stepwise_vol_dict(py::handle kiev_) {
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

// The same nesting on an index graph read once. Every step of a level only
// replaces the working lists and marks of the nodes of that level, and no
// Python code runs between the steps, so each node is given at the end what
// the last level that held it left: its lists as that level's reload filled
// them and its rVolFlag. A level that meets a loop hands over to the
// stepwise pass, which raises the loop error from the same state.
class Nesting {
 public:
  explicit Nesting(py::handle kiev) : kiev_(kiev), entries_(dict_entries(kiev)) {
    nd::prefetch(entries_);
    const nd::Names& N = nd::names();
    const std::size_t n = entries_.size();
    std::unordered_map<PyObject*, std::size_t> index;
    std::unordered_set<PyObject*> lists;
    rin_.resize(n);
    rout_.resize(n);
    flag_.assign(n, kAbsent);
    sweep_.assign(n, 0);
    pred_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      py::handle node = entries_[i].second;
      usable_ = index.emplace(node.ptr(), i).second && usable_;
      rin_[i].list = nd::lookup(node, N.rRefI);
      rout_[i].list = nd::lookup(node, N.rRefO);
      for (List* l : {&rin_[i], &rout_[i]}) {
        l->present = bool(l->list);
        if (l->list) usable_ = usable_ && PyList_CheckExact(l->list.ptr()) && lists.insert(l->list.ptr()).second;
      }
      if (nd::lookup(node, N.rVolFlag)) flag_[i] = kUntouched;
      py::object f = nd::lookup(node, N.iVolFlag);
      sweep_[i] = f && nd::truth(f);
    }
    if (!usable_) return;
    // load_ref_kiev's names, read once: the keys each node depends on.
    std::vector<std::size_t> seen(n, n);
    for (std::size_t i = 0; i < n; ++i) {
      py::object in = nd::lookup(entries_[i].second, N.iRefI);
      if (!in) continue;
      for (const py::object& r : nd::items(in)) {
        PyObject* target = PyDict_GetItemWithError(kiev.ptr(), r.ptr());
        if (!target) {
          if (PyErr_Occurred()) throw py::error_already_set();
          continue;
        }
        std::size_t j = index.at(target);
        if (seen[j] == i) continue;
        seen[j] = i;
        pred_[i].emplace_back(j, r);
      }
    }
  }

  bool usable() const { return usable_; }

  py::dict run() {
    const std::size_t n = entries_.size();
    py::dict result;
    std::vector<std::size_t> level(n);
    for (std::size_t i = 0; i < n; ++i) level[i] = i;
    std::vector<std::size_t> member(n, 0), unmet(n, 0);
    std::vector<std::vector<std::size_t>> succ(n);
    std::size_t id = 0;
    while (!level.empty()) {
      ++id;
      for (std::size_t i : level) {
        member[i] = id;
        succ[i].clear();
        unmet[i] = 0;
      }
      // dependency order of the level, first in first out
      for (std::size_t i : level)
        for (auto& [j, name] : pred_[i])
          if (member[j] == id) {
            succ[j].push_back(i);
            ++unmet[i];
          }
      std::vector<std::size_t> order;
      order.reserve(level.size());
      std::deque<std::size_t> ready;
      for (std::size_t i : level)
        if (unmet[i] == 0) ready.push_back(i);
      while (!ready.empty()) {
        std::size_t i = ready.front();
        ready.pop_front();
        order.push_back(i);
        for (std::size_t j : succ[i])
          if (--unmet[j] == 0) ready.push_back(j);
      }
      if (order.size() != level.size()) {
        write_back();
        py::dict rest;
        for (std::size_t i : level) add(rest, i);
        stepwise_vol_dict(rest);  // raises the loop error
        nd::fail("dependency loop");
      }
      // clear_vol_dict, the reload in the new order, set_vol_dict
      for (std::size_t i : order) {
        if (flag_[i] != kAbsent) flag_[i] = 0;
        rin_[i].names.clear();
        rout_[i].names.clear();
      }
      for (std::size_t i : order)
        for (auto& [j, name] : pred_[i])
          if (member[j] == id) {
            rin_[i].names.push_back(name.ptr());
            rout_[j].names.push_back(entries_[i].first.ptr());
          }
      for (std::size_t i : order) {
        rin_[i].present = rin_[i].present || !rin_[i].names.empty();
        rout_[i].present = rout_[i].present || !rout_[i].names.empty();
        if (sweep_[i]) flag_[i] = 2;
      }
      // mark_vol_dict: 1 on every dependent of a marked node
      for (std::size_t i : order)
        if (flag_[i] > 0)
          for (std::size_t j : succ[i]) flag_[j] = 1;
      // topo_VOL_split
      std::vector<std::size_t> rest;
      bool on = false;
      std::size_t first = n;
      for (std::size_t i : order) {
        if (!on && flag_[i] == 2) {
          on = true;
          first = i;
        } else if (flag_[i] >= 1) {
          rest.push_back(i);
        } else {
          add(result, i);
        }
      }
      if (first != n) add(result, first);
      level.swap(rest);
    }
    write_back();
    return result;
  }

 private:
  struct List {
    py::object list;  // the node's list object, when it has one
    bool present = false;
    std::vector<PyObject*> names;  // borrowed from pred_ and entries_
  };

  void add(py::dict& d, std::size_t i) {
    if (PyDict_SetItem(d.ptr(), entries_[i].first.ptr(), entries_[i].second.ptr()) < 0)
      throw py::error_already_set();
  }

  void write_list(std::size_t i, List& l, PyObject* attr) {
    if (!l.present) return;
    py::list fresh(static_cast<Py_ssize_t>(l.names.size()));
    for (std::size_t p = 0; p < l.names.size(); ++p) {
      Py_INCREF(l.names[p]);
      PyList_SET_ITEM(fresh.ptr(), static_cast<Py_ssize_t>(p), l.names[p]);
    }
    if (l.list) {
      if (PyList_SetSlice(l.list.ptr(), 0, PyList_GET_SIZE(l.list.ptr()), fresh.ptr()) < 0)
        throw py::error_already_set();
    } else {
      l.list = fresh;
      nd::set(entries_[i].second, attr, fresh);
    }
  }

  void write_back() {
    const nd::Names& N = nd::names();
    static PyObject* ints[3] = {PyLong_FromLong(0), PyLong_FromLong(1), PyLong_FromLong(2)};
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      write_list(i, rin_[i], N.rRefI);
      write_list(i, rout_[i], N.rRefO);
      if (flag_[i] >= 0) nd::set(entries_[i].second, N.rVolFlag, ints[flag_[i]]);
    }
  }

  py::handle kiev_;
  std::vector<std::pair<py::object, py::object>> entries_;
  bool usable_ = true;
  std::vector<List> rin_, rout_;
  static constexpr int kAbsent = -1, kUntouched = -2;  // else 0, 1 or 2
  std::vector<int> flag_;
  std::vector<char> sweep_;
  std::vector<std::vector<std::pair<std::size_t, py::object>>> pred_;
};

py::dict topo_VOL_dict(py::handle kiev_) {
  {
    std::unordered_set<std::string> vols, opts;
    for (auto& [k, node] : dict_entries(kiev_)) {
      if (!PyUnicode_Check(k.ptr())) continue;
      std::string name = utf8(k).str();
      check_names(node, name, vols, opts);
    }
  }
  if (PyDict_GET_SIZE(kiev_.ptr()) == 0) return py::dict();
  Nesting nesting(kiev_);
  if (!nesting.usable()) return stepwise_vol_dict(kiev_);
  return nesting.run();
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
