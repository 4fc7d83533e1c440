// Kahn ordering of the dictionaries and lists of a node tree. Each pass
// rebuilds the working edge lists (rRefI, rRefO) from the static ones and
// consumes them with a first-in first-out ready queue seeded in the
// container's own order. A dictionary is replaced by a new one in dependency
// order; a list keeps its elements and gets `order`, its indices in that order.
#include <algorithm>
#include <deque>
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

py::dict order_dict(py::handle kiev, std::vector<py::object>* nodes);

void kahn_rec(py::handle iev) {
  vx::RecursionGuard guard(" while ordering a node tree");
  const nd::Names& N = nd::names();
  py::object v = nd::get(iev, N.v);
  if (PyDict_CheckExact(v.ptr())) {
    std::vector<py::object> children;
    py::dict ordered = order_dict(v, &children);
    nd::set(iev, N.v, ordered);
    if (children.empty())
      for (auto& [k, child] : dict_entries(ordered)) children.push_back(child);
    for (const py::object& child : children) kahn_rec(child);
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

namespace {

// One pass over a dictionary whose nodes and working lists are all distinct
// objects, on an index graph: every node is read once (its working lists
// found and emptied, its iRefI resolved), the edges are kept in flat arrays,
// and the working lists are written once at the end, each at its final size.
// What the nodes see is what the general pass leaves: rRefO in load order,
// rRefI emptied by the consumption (on a loop, holding what is left), each
// list created on a node in the order the general pass creates it.
class DictPass {
 public:
  explicit DictPass(py::handle kiev) : kiev_(kiev), entries_(dict_entries(kiev)) {
    nd::prefetch(entries_);
    const std::size_t n = entries_.size();
    by_node_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) by_node_.emplace_back(entries_[i].second.ptr(), i);
    std::sort(by_node_.begin(), by_node_.end());
    for (std::size_t i = 1; i < n && distinct_; ++i) distinct_ = by_node_[i - 1].first != by_node_[i].first;
  }

  bool distinct() const { return distinct_; }

  // run_ref_clear on every node; the lists found are kept for the pass.
  void clear() {
    const nd::Names& N = nd::names();
    const std::size_t n = entries_.size();
    rin_.resize(n);
    rout_.resize(n);
    std::vector<PyObject*> lists;
    for (std::size_t i = 0; i < n; ++i) {
      py::handle node = entries_[i].second;
      rin_[i].list = nd::lookup(node, N.rRefI);
      rout_[i].list = nd::lookup(node, N.rRefO);
      for (List* l : {&rin_[i], &rout_[i]}) {
        if (!l->list) continue;
        nd::clear_list(l->list);
        // Writing below assumes that no two working lists are one object.
        distinct_ = distinct_ && PyList_CheckExact(l->list.ptr());
        lists.push_back(l->list.ptr());
      }
    }
    std::sort(lists.begin(), lists.end());
    distinct_ = distinct_ && std::adjacent_find(lists.begin(), lists.end()) == lists.end();
  }

  // load_ref_kiev's edges. With distinct nodes two names that find the same
  // node are equal, so "add once" is "once per node".
  void load() {
    const nd::Names& N = nd::names();
    const std::size_t n = entries_.size();
    pred_from_.assign(n + 1, 0);
    std::vector<py::object> ins(n);
    for (std::size_t i = 0; i < n; ++i) ins[i] = nd::lookup(entries_[i].second, N.iRefI);
    nd::prefetch_items(ins);
    std::vector<std::size_t> seen(n, n);
    for (std::size_t i = 0; i < n; ++i) {
      pred_from_[i] = edges_.size();
      const py::object& in = ins[i];
      if (!in) continue;
      for (py::object& r : nd::items(in)) {
        PyObject* target = PyDict_GetItemWithError(kiev_.ptr(), r.ptr());
        if (!target) {
          if (PyErr_Occurred()) throw py::error_already_set();
          continue;
        }
        std::size_t j = index_of(target);
        if (seen[j] == i) continue;
        seen[j] = i;
        created(rin_[i]);
        created(rout_[j]);
        edges_.push_back({j, std::move(r)});
      }
    }
    pred_from_[n] = edges_.size();
    // successors by source, in load order
    succ_from_.assign(n + 1, 0);
    for (const Edge& e : edges_) ++succ_from_[e.from + 1];
    for (std::size_t j = 0; j < n; ++j) succ_from_[j + 1] += succ_from_[j];
    succ_.resize(edges_.size());
    std::vector<std::size_t> fill(succ_from_.begin(), succ_from_.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t e = pred_from_[i]; e < pred_from_[i + 1]; ++e) succ_[fill[edges_[e].from]++] = i;
  }

  // Kahn with a first-in first-out ready queue; then the working lists are
  // written and a loop is raised.
  std::vector<std::size_t> consume() {
    const std::size_t n = entries_.size();
    std::vector<std::size_t> unmet(n);
    for (std::size_t i = 0; i < n; ++i) unmet[i] = pred_from_[i + 1] - pred_from_[i];
    std::vector<std::size_t> order;  // also the queue: taken up to `head`
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      if (unmet[i] == 0) order.push_back(i);
    for (std::size_t head = 0; head < order.size(); ++head)
      for (std::size_t s = succ_from_[order[head]]; s < succ_from_[order[head] + 1]; ++s)
        if (--unmet[succ_[s]] == 0) order.push_back(succ_[s]);
    std::size_t blocked = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (unmet[i] != 0 && blocked == n) blocked = i;
      write(i, unmet);
    }
    if (blocked != n) loop_error(entries_[blocked].first);
    return order;
  }

  py::dict result(const std::vector<std::size_t>& order) const {
    PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(order.size()));
    if (!d) throw py::error_already_set();
    py::dict out = py::reinterpret_steal<py::dict>(d);
    for (std::size_t i : order)
      if (PyDict_SetItem(d, entries_[i].first.ptr(), entries_[i].second.ptr()) < 0) throw py::error_already_set();
    return out;
  }

  const py::object& node(std::size_t i) const { return entries_[i].second; }

 private:
  struct Edge {
    std::size_t from;
    py::object name;  // as written in the dependent's iRefI
  };
  struct List {
    py::object list;    // the node's list, when it had one before the pass
    long created = -1;  // when the general pass would create it, else -1
  };

  std::size_t index_of(PyObject* node) const {
    auto at = std::lower_bound(by_node_.begin(), by_node_.end(), std::make_pair(node, std::size_t(0)));
    if (at == by_node_.end() || at->first != node) nd::fail("a dictionary of nodes changed while it was ordered");
    return at->second;
  }

  void created(List& l) {
    if (l.created < 0) l.created = clock_++;
  }

  // The working lists of node i as the general pass leaves them, the one it
  // creates first set first.
  void write(std::size_t i, const std::vector<std::size_t>& unmet) {
    const nd::Names& N = nd::names();
    auto set_in = [&] {
      std::vector<PyObject*> left;
      if (unmet[i] != 0)
        for (std::size_t e = pred_from_[i]; e < pred_from_[i + 1]; ++e)
          if (unmet[edges_[e].from] != 0) left.push_back(edges_[e].name.ptr());
      put(i, rin_[i], N.rRefI, left);
    };
    auto set_out = [&] {
      std::vector<PyObject*> names;
      names.reserve(succ_from_[i + 1] - succ_from_[i]);
      for (std::size_t s = succ_from_[i]; s < succ_from_[i + 1]; ++s) names.push_back(entries_[succ_[s]].first.ptr());
      put(i, rout_[i], N.rRefO, names);
    };
    if (rout_[i].created >= 0 && rout_[i].created < rin_[i].created) {
      set_out();
      set_in();
    } else {
      set_in();
      set_out();
    }
  }

  void put(std::size_t i, List& l, PyObject* attr, const std::vector<PyObject*>& names) {
    if (!l.list && l.created < 0) return;  // the general pass makes no list
    py::list fresh(static_cast<Py_ssize_t>(names.size()));
    for (std::size_t p = 0; p < names.size(); ++p) {
      Py_INCREF(names[p]);
      PyList_SET_ITEM(fresh.ptr(), static_cast<Py_ssize_t>(p), names[p]);
    }
    if (!l.list) {
      nd::set(entries_[i].second, attr, fresh);
    } else if (!names.empty()) {
      if (PyList_SetSlice(l.list.ptr(), 0, 0, fresh.ptr()) < 0) throw py::error_already_set();
    }
  }

  py::handle kiev_;
  std::vector<std::pair<py::object, py::object>> entries_;
  std::vector<std::pair<PyObject*, std::size_t>> by_node_;  // sorted by node
  bool distinct_ = true;
  std::vector<List> rin_, rout_;
  long clock_ = 0;
  std::vector<Edge> edges_;  // by dependent, in load order
  std::vector<std::size_t> pred_from_, succ_from_, succ_;
};

// The pass and the order it found, or the general pass (empty order).
py::dict order_dict(py::handle kiev, std::vector<py::object>* nodes) {
  DictPass pass(kiev);
  if (pass.distinct()) pass.clear();
  if (!pass.distinct()) return general_kahn_dict(kiev);
  pass.load();
  std::vector<std::size_t> order = pass.consume();
  if (nodes) {
    nodes->reserve(order.size());
    for (std::size_t i : order) nodes->push_back(pass.node(i));
  }
  return pass.result(order);
}

}  // namespace

py::dict topo_KAHN_dict_iev(py::handle kiev) { return order_dict(kiev, nullptr); }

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
