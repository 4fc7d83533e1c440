// Kahn ordering of the dictionaries and lists of a node tree. Each pass
// rebuilds the working edge lists (rRefI, rRefO) from the static ones and
// consumes them with a first-in first-out ready queue seeded in the
// container's own order. A dictionary is replaced by a new one in dependency
// order; a list keeps its elements and gets `order`, its indices in that order.
#include <deque>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "nodes.hpp"
#include "support/checks.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

namespace nd = nodes;

namespace {

[[noreturn]] void loop_error(py::handle key) {
  nd::fail("during topo KAHN , at around key \"" + vx::text_of(key) + "\" has a loop");
}

// run_ref_clear: the working lists are emptied where present.
void clear_working(py::handle node) {
  const nd::Names& N = nd::names();
  if (py::object l = nd::lookup(node, N.rRefI)) nd::clear_list(l);
  if (py::object l = nd::lookup(node, N.rRefO)) nd::clear_list(l);
}

// load_ref: the working lists become copies of the static ones where present.
void copy_static(py::handle node) {
  const nd::Names& N = nd::names();
  if (py::object l = nd::lookup(node, N.iRefI)) {
    PyObject* c = PySequence_List(l.ptr());
    if (!c) throw py::error_already_set();
    nd::set(node, N.rRefI, py::reinterpret_steal<py::object>(c));
  }
  if (py::object l = nd::lookup(node, N.iRefO)) {
    PyObject* c = PySequence_List(l.ptr());
    if (!c) throw py::error_already_set();
    nd::set(node, N.rRefO, py::reinterpret_steal<py::object>(c));
  }
}

bool empty_or_absent(py::handle lst) { return !lst || nd::length(lst) == 0; }

py::object node_of(py::handle kiev, py::handle key) {
  PyObject* n = PyDict_GetItemWithError(kiev.ptr(), key.ptr());
  if (!n) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(n);
}

// "#" and a decimal index below n, written as marking writes it; -1 otherwise.
Py_ssize_t sibling_index(py::handle name, Py_ssize_t n) {
  if (!PyUnicode_Check(name.ptr())) return -1;
  const vx::Utf8 text(name);
  std::string_view s = text;
  if (s.size() < 2 || s[0] != '#' || s.size() > 19) return -1;
  if (s[1] == '0' && s.size() > 2) return -1;
  Py_ssize_t i = 0;
  for (std::size_t p = 1; p < s.size(); ++p) {
    if (s[p] < '0' || s[p] > '9') return -1;
    i = i * 10 + (s[p] - '0');
  }
  return i < n ? i : -1;
}

// Names in a list element's working lists that are no sibling of the same
// list (full key paths of ORDER pairs) are dropped, as the dictionary pass
// drops names that are not its keys.
void drop_foreign(py::handle node, PyObject* attr, Py_ssize_t n) {
  py::object l = nd::lookup(node, attr);
  if (!l || !PyList_CheckExact(l.ptr())) return;
  Py_ssize_t len = PyList_GET_SIZE(l.ptr());
  bool all = true;
  for (Py_ssize_t i = 0; i < len && all; ++i) all = sibling_index(PyList_GET_ITEM(l.ptr(), i), n) >= 0;
  if (all) return;
  py::list kept;
  for (Py_ssize_t i = 0; i < len; ++i) {
    PyObject* it = PyList_GET_ITEM(l.ptr(), i);
    if (sibling_index(it, n) >= 0) kept.append(it);
  }
  if (PyList_SetSlice(l.ptr(), 0, len, kept.ptr()) < 0) throw py::error_already_set();
}

void kahn_rec(py::handle iev) {
  vx::RecursionGuard guard(" while ordering a node tree");
  const nd::Names& N = nd::names();
  py::object v = nd::get(iev, N.v);
  if (PyDict_CheckExact(v.ptr())) {
    py::dict ordered = topo_KAHN_dict_iev(v);
    nd::set(iev, N.v, ordered);
    for (auto& [k, child] : dict_entries(ordered)) kahn_rec(child);
  } else if (PyList_CheckExact(v.ptr())) {
    nd::set(iev, N.order, topo_KAHN_list_iev(v));
    for (const py::object& child : nd::items(v)) kahn_rec(child);
  }
}

}  // namespace

std::vector<std::pair<py::object, py::object>> dict_entries(py::handle d) {
  if (!PyDict_Check(d.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected a dictionary of nodes, not %.200s", Py_TYPE(d.ptr())->tp_name);
    throw py::error_already_set();
  }
  std::vector<std::pair<py::object, py::object>> out;
  out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d.ptr())));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d.ptr(), &pos, &k, &v))
    out.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v));
  return out;
}

void clear_ref_kiev(py::handle kiev) {
  for (auto& [k, node] : dict_entries(kiev)) clear_working(node);
}

void load_ref_kiev(py::handle kiev) {
  const nd::Names& N = nd::names();
  nd::NameIndex lists;
  for (auto& [k, node] : dict_entries(kiev)) {
    py::object in = nd::lookup(node, N.iRefI);
    if (!in) continue;
    for (const py::object& r : nd::items(in)) {
      int has = PyDict_Contains(kiev.ptr(), r.ptr());
      if (has < 0) throw py::error_already_set();
      if (!has) continue;
      lists.add(node, N.rRefI, r);
      lists.add(node_of(kiev, r), N.rRefO, k);
    }
  }
}

// The pass as written for any dictionary of nodes, also one in which a node
// or a working list is shared.
py::dict general_kahn_dict(py::handle kiev) {
  const nd::Names& N = nd::names();
  clear_ref_kiev(kiev);
  load_ref_kiev(kiev);
  auto entries = dict_entries(kiev);
  std::deque<std::pair<py::object, py::object>> ready;
  for (auto& e : entries)
    if (empty_or_absent(nd::lookup(e.second, N.rRefI))) ready.push_back(e);
  py::dict result;
  while (!ready.empty()) {
    auto [k, node] = std::move(ready.front());
    ready.pop_front();
    if (PyDict_SetItem(result.ptr(), k.ptr(), node.ptr()) < 0) throw py::error_already_set();
    py::object out = nd::lookup(node, N.rRefO);
    if (!out) continue;
    for (const py::object& kp : nd::items(out)) {
      py::object next = node_of(kiev, kp);
      py::object in = nd::get(next, N.rRefI);
      nd::remove_first(in, k);
      if (nd::length(in) == 0) ready.emplace_back(kp, next);
    }
  }
  for (auto& [k, node] : entries)
    if (!empty_or_absent(nd::lookup(node, N.rRefI))) loop_error(k);
  return result;
}

DictPass::DictPass(py::handle kiev) : kiev_(kiev), entries_(dict_entries(kiev)) {
  const std::size_t n = entries_.size();
  index_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) distinct_ = index_.emplace(entries_[i].second.ptr(), i).second && distinct_;
}

// run_ref_clear on every node; the lists found are kept for the pass.
void DictPass::clear() {
  const nd::Names& N = nd::names();
  const std::size_t n = entries_.size();
  rin_.assign(n, py::object());
  rout_.assign(n, py::object());
  std::unordered_set<PyObject*> lists;
  for (std::size_t i = 0; i < n; ++i) {
    py::handle node = entries_[i].second;
    rin_[i] = nd::lookup(node, N.rRefI);
    rout_[i] = nd::lookup(node, N.rRefO);
    for (py::object* l : {&rin_[i], &rout_[i]}) {
      if (!*l) continue;
      nd::clear_list(*l);
      // Appending below assumes that no two working lists are one object.
      distinct_ = distinct_ && PyList_CheckExact(l->ptr()) && lists.insert(l->ptr()).second;
    }
  }
}

// load_ref_kiev, with the edges also kept by index. With distinct nodes two
// names that find the same node are equal, so "add once" is "once per node".
void DictPass::load() {
  const nd::Names& N = nd::names();
  const std::size_t n = entries_.size();
  succ_.assign(n, {});
  pred_.assign(n, {});
  std::vector<std::size_t> seen(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& [k, node] = entries_[i];
    py::object in = nd::lookup(node, N.iRefI);
    if (!in) continue;
    for (const py::object& r : nd::items(in)) {
      PyObject* target = PyDict_GetItemWithError(kiev_.ptr(), r.ptr());
      if (!target) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      std::size_t j = index_.at(target);
      if (seen[j] == i) continue;
      seen[j] = i;
      append_new(i, rin_, N.rRefI, r);
      append_new(j, rout_, N.rRefO, k);
      succ_[j].push_back(i);
      pred_[i].push_back(j);
    }
  }
}

void DictPass::append_new(std::size_t i, std::vector<py::object>& lists, PyObject* attr, py::handle name) {
  if (!lists[i]) {
    lists[i] = py::list();
    nd::set(entries_[i].second, attr, lists[i]);
  }
  if (PyList_Append(lists[i].ptr(), name.ptr()) < 0) throw py::error_already_set();
}

// Kahn with a first-in first-out ready queue. Counting the unmet in-edges
// gives what removing each taken key from its dependents' rRefI gives; the
// lists are brought to that state at the end.
py::dict DictPass::consume() {
  const std::size_t n = entries_.size();
  std::vector<std::size_t> unmet(n);
  for (std::size_t i = 0; i < n; ++i) unmet[i] = pred_[i].size();
  std::vector<char> taken(n, 0);
  std::deque<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (unmet[i] == 0) ready.push_back(i);
  py::dict result;
  while (!ready.empty()) {
    std::size_t i = ready.front();
    ready.pop_front();
    taken[i] = 1;
    if (PyDict_SetItem(result.ptr(), entries_[i].first.ptr(), entries_[i].second.ptr()) < 0)
      throw py::error_already_set();
    for (std::size_t j : succ_[i])
      if (--unmet[j] == 0) ready.push_back(j);
  }
  std::size_t blocked = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (!rin_[i]) continue;
    if (unmet[i] == 0) {
      nd::clear_list(rin_[i]);
      continue;
    }
    if (blocked == n) blocked = i;
    py::list left;
    for (std::size_t p = 0; p < pred_[i].size(); ++p)
      if (!taken[pred_[i][p]]) left.append(PyList_GET_ITEM(rin_[i].ptr(), static_cast<Py_ssize_t>(p)));
    if (PyList_SetSlice(rin_[i].ptr(), 0, PyList_GET_SIZE(rin_[i].ptr()), left.ptr()) < 0)
      throw py::error_already_set();
  }
  if (blocked != n) loop_error(entries_[blocked].first);
  return result;
}

py::dict DictPass::order(py::handle kiev) {
  DictPass pass(kiev);
  if (pass.distinct_) pass.clear();
  if (!pass.distinct_) return general_kahn_dict(kiev);
  pass.load();
  return pass.consume();
}

py::dict topo_KAHN_dict_iev(py::handle kiev) { return DictPass::order(kiev); }

void clear_ref_liev(py::handle liev) {
  for (const py::object& node : nd::items(liev)) clear_working(node);
}

void load_ref_liev(py::handle liev) {
  for (const py::object& node : nd::items(liev)) copy_static(node);
}

py::list topo_KAHN_list_iev(py::handle liev) {
  const nd::Names& N = nd::names();
  clear_ref_liev(liev);
  load_ref_liev(liev);
  std::vector<py::object> elems = nd::items(liev);
  const Py_ssize_t n = static_cast<Py_ssize_t>(elems.size());
  std::vector<py::str> keys;
  keys.reserve(elems.size());
  for (Py_ssize_t i = 0; i < n; ++i) {
    keys.push_back(nd::index_name(i));
    drop_foreign(elems[i], N.rRefI, n);
    drop_foreign(elems[i], N.rRefO, n);
  }
  std::deque<Py_ssize_t> ready;
  Py_ssize_t last = -1;  // the key last taken, else the last element's
  for (Py_ssize_t i = 0; i < n; ++i) {
    last = i;
    if (empty_or_absent(nd::lookup(elems[i], N.rRefI))) ready.push_back(i);
  }
  py::list order;
  while (!ready.empty()) {
    Py_ssize_t i = ready.front();
    ready.pop_front();
    last = i;
    order.append(py::int_(i));
    py::object out = nd::lookup(elems[i], N.rRefO);
    if (!out) continue;
    for (const py::object& kp : nd::items(out)) {
      Py_ssize_t j = sibling_index(kp, n);
      py::object in = nd::get(elems[j], N.rRefI);
      nd::remove_first(in, keys[i]);
      if (nd::length(in) == 0) ready.push_back(j);
    }
  }
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!empty_or_absent(nd::lookup(elems[i], N.rRefI))) loop_error(keys[last]);
  return order;
}

void register_kahn(py::module_& m) {
  m.def("clear_ref_kiev", &clear_ref_kiev, py::arg("kiev"), "Empty the working edge lists of a dictionary's nodes.");
  m.def("load_ref_kiev", &load_ref_kiev, py::arg("kiev"),
        "Fill the working edge lists from iRefI, keeping the names that are keys of the dictionary.");
  m.def("clear_ref_liev", &clear_ref_liev, py::arg("liev"), "Empty the working edge lists of a list's nodes.");
  m.def("load_ref_liev", &load_ref_liev, py::arg("liev"), "Copy the static edge lists of a list's nodes.");
  m.def("topo_KAHN_dict_iev", &topo_KAHN_dict_iev, py::arg("kiev"),
        "A new dictionary of the same nodes in dependency order.");
  m.def("topo_KAHN_list_iev", &topo_KAHN_list_iev, py::arg("liev"), "The element indices in dependency order.");
  m.def("topo_KAHN", [](py::object iev) { kahn_rec(iev); }, py::arg("iev"),
        "Order every dictionary and list of the subtree, the node itself included.");
}

}  // namespace sweepcore
