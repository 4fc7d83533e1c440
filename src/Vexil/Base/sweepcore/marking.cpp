// Wrapping a settings tree into IEV nodes and marking its references: every
// "$" reference of a text is resolved to the referenced node's global key and
// rewritten to "${key}", the node gets hasRef, the reference becomes one edge
// between the two siblings under their deepest common container, and nodes
// above sweep values get iVolFlag. Also the extra ORDER edges and the path
// relation tests.
#include <string>
#include <utility>
#include <vector>

#include "nodes.hpp"
#include "support/checks.hpp"
#include "support/errors.hpp"
#include "support/tags.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

namespace {

namespace nd = nodes;

// ---------------------------------------------------------------- wrapping

py::object new_node(py::handle cls, bool plain, py::handle v) {
  if (!plain) return py::reinterpret_borrow<py::object>(cls)(v);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  static PyObject* empty = PyTuple_New(0);
  PyObject* o = type->tp_new(type, empty, nullptr);
  if (!o) throw py::error_already_set();
  py::object node = py::reinterpret_steal<py::object>(o);
  nd::set(node, nd::names().v, v);
  return node;
}

py::object toiev_rec(py::handle cls, bool plain, py::handle w) {
  vx::RecursionGuard guard(" while wrapping a settings tree");
  PyObject* o = w.ptr();
  if (PyList_CheckExact(o)) {
    Py_ssize_t n = PyList_GET_SIZE(o);
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
      PyList_SET_ITEM(out.ptr(), i, toiev_rec(cls, plain, item).release().ptr());
      if (PyList_GET_SIZE(o) != n) throw py::value_error("list changed size while it was wrapped");
    }
    return new_node(cls, plain, out);
  }
  if (PyDict_CheckExact(o)) {
    // The values of a large settings tree are out of the cache: ask for
    // them all before they are wrapped one by one.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &pos, &key, &value)) __builtin_prefetch(value);
    py::dict out;
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(w)) {
      if (PyDict_SetItem(out.ptr(), k.ptr(), toiev_rec(cls, plain, v).ptr()) < 0) throw py::error_already_set();
    }
    return new_node(cls, plain, out);
  }
  return new_node(cls, plain, w);
}

PyObject* original_iev_init = nullptr;  // IEV.__init__ as made at start-up, kept for good

py::object toiev(py::handle w) {
  py::object cls = global("IEV");
  // Nodes of the start-up's class get their payload directly; any other
  // class named IEV is called as it is.
  bool plain = cls.is(state().iev_class) &&
               py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))["__init__"].ptr() == original_iev_init;
  return toiev_rec(cls, plain, w);
}

// ------------------------------------------------------------ path relations

// A reference found while marking, by the referenced node's canonical key.
struct Ref {
  std::string key;                // global key, components joined by "/"
  std::vector<py::object> comps;  // its components
  std::vector<py::object> nodes;  // nodes[i]: the node at comps[0..i]
};

bool prefix_related(const std::vector<py::object>& a, const std::vector<py::object>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!nd::same(a[i], b[i])) return false;
  return true;
}

std::vector<py::object> components(py::handle path) {
  std::vector<py::object> out;
  for (py::handle c : spk(path)) out.push_back(py::reinterpret_borrow<py::object>(c));
  return out;
}

py::tuple handle_refs_py(py::handle cur_, py::handle refs) {
  py::list c = spk(cur_);
  std::size_t n = py::len(c);
  py::list br, pr;
  for (py::handle ref : refs) {
    py::list f = spk(ref);
    bool below_parent = n > 0 && py::len(f) >= n;
    for (std::size_t i = 0; below_parent && i + 1 < n; ++i) below_parent = nd::same(py::object(f[i]), py::object(c[i]));
    if (!below_parent) {
      pr.append(ref);
      continue;
    }
    if (!nd::same(py::object(f[n - 1]), py::object(c[n - 1]))) br.append(jnk(f[py::slice(0, static_cast<Py_ssize_t>(n), 1)]));
  }
  return py::make_tuple(br, pr);
}

bool is_self_ref_str(py::handle cur_, py::handle ref_) {
  py::list a = spk(cur_), b = spk(ref_);
  std::size_t n = std::min(py::len(a), py::len(b));
  for (std::size_t i = 0; i < n; ++i)
    if (!nd::same(py::object(a[i]), py::object(b[i]))) return false;
  return true;
}

py::object item(py::handle seq, Py_ssize_t i) {
  PyObject* r = PySequence_GetItem(seq.ptr(), i);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool is_outer_ref_list(py::handle cur, py::handle ref) {
  Py_ssize_t n = nd::length(cur);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // ref[i] raises IndexError when ref is a proper ancestor of cur.
    py::object r = py::reinterpret_borrow<py::object>(ref)[py::int_(i)];
    if (!nd::same(item(cur, i), r)) return true;
  }
  return false;
}

bool is_brother_ref_str(py::handle cur, py::handle ref) {
  py::list c = spk(cur), r = spk(ref);
  Py_ssize_t n = static_cast<Py_ssize_t>(py::len(c));
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    py::object ri = r[py::int_(i)];
    if (!nd::same(ri, py::object(c[i]))) return false;
  }
  return true;
}

py::str brother_ref_str(py::handle cur, py::handle ref) {
  py::list c = spk(cur), r = spk(ref);
  py::int_ last(static_cast<Py_ssize_t>(py::len(c)) - 1);
  py::object part = r[last];  // read first, as c[d - 1] = r[d - 1] does
  if (PyObject_SetItem(c.ptr(), last.ptr(), part.ptr()) < 0) throw py::error_already_set();
  return jnk(c);
}

// ----------------------------------------------------------------- marking

// The top-level key under which the last marking of this thread failed, for
// the root to name the setting as the user wrote it (a strong reference, or
// null). Set where a reference fails, read once by take_marking_failure_key.
thread_local PyObject* failed_under = nullptr;

void note_failure_under(py::handle key) {
  Py_XINCREF(key.ptr());
  Py_XSETREF(failed_under, key.ptr());
}

class Marker {
 public:
  Marker(py::handle root, py::handle path) : root_(root), comps_(components(path)), path_(utf8(path).str()) {}

  // The references that leave `cur`; `sweep` tells whether its subtree
  // holds a sweep value.
  std::vector<Ref> mark(py::handle cur, bool& sweep) {
    vx::RecursionGuard guard(" while marking references");
    const nd::Names& N = nd::names();
    py::object v = nd::get(cur, N.v);
    std::vector<Ref> refs;
    sweep = false;
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o)) {
      std::vector<py::object> children = nd::items(v);
      for (std::size_t i = 0; i < children.size(); ++i) {
        py::str name = nd::index_name(static_cast<Py_ssize_t>(i));
        Scope scope(*this, name);
        descend(children[i], refs, sweep);
      }
    } else if (PyDict_CheckExact(o)) {
      std::vector<std::pair<py::object, py::object>> children;
      children.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
      for (auto [k, c] : py::reinterpret_borrow<py::dict>(v))
        children.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(c));
      for (auto& [k, c] : children) {
        Scope scope(*this, k);
        descend(c, refs, sweep);
      }
    } else if (vx::tag_is(v, N.maj_type, N.VLX)) {
      sweep = true;
    } else if (PyUnicode_CheckExact(o)) {
      mark_text(cur, v, refs);
    }

    // A reference whose target lies below the parent of `cur` but outside
    // `cur` becomes an edge between `cur` and the sibling that holds the
    // target; every other one is passed up.
    std::vector<Ref> passed;
    const std::size_t n = comps_.size();
    for (Ref& r : refs) {
      bool below_parent = n > 0 && r.comps.size() >= n;
      for (std::size_t i = 0; below_parent && i + 1 < n; ++i) below_parent = nd::same(r.comps[i], comps_[i]);
      if (!below_parent) {
        passed.push_back(std::move(r));
        continue;
      }
      if (nd::same(r.comps[n - 1], comps_[n - 1])) continue;  // inside `cur` itself
      lists_.add(cur, N.iRefI, r.comps[n - 1]);
      lists_.add(r.nodes[n - 1], N.iRefO, comps_[n - 1]);
    }
    if (sweep) nd::set(cur, N.iVolFlag, Py_True);
    return passed;
  }

 private:
  // The child's global key: slash(path) + key; its components follow.
  struct Scope {
    Scope(Marker& mk, py::handle key) : m(mk), depth(mk.comps_.size()), len(mk.path_.size()) {
      nd::push_key(m.path_, key);
      const vx::Utf8 key_text(key);
      std::string_view k = key_text;
      if (!k.empty() && k.find('/') == std::string_view::npos)
        m.comps_.push_back(py::reinterpret_borrow<py::object>(key));
      else
        for (py::handle c : spk(key)) m.comps_.push_back(py::reinterpret_borrow<py::object>(c));
    }
    ~Scope() {
      m.comps_.resize(depth);
      m.path_.resize(len);
    }
    Marker& m;
    std::size_t depth, len;
  };

  void descend(py::handle child, std::vector<Ref>& refs, bool& sweep) {
    bool child_sweep = false;
    std::vector<Ref> up = mark(child, child_sweep);
    for (Ref& r : up) refs.push_back(std::move(r));
    sweep = sweep || child_sweep;
  }

  // Walk `ks` from the root as have_key_list does with IEV.gv (a missing
  // key, an index at or past the end or a component of the wrong kind ends
  // the walk; a malformed index or one before the start raises); on success
  // the target's canonical key: list indexes as "#" and a non-negative index.
  bool walk(const std::vector<py::object>& ks, Ref& out) {
    const nd::Names& N = nd::names();
    py::object node = py::reinterpret_borrow<py::object>(root_);
    out.comps.clear();
    out.nodes.clear();
    out.key.clear();
    for (const py::object& k : ks) {
      py::object t = nd::get(node, N.v);
      const vx::Utf8 k_text(k);
      std::string_view kt = k_text;
      py::object comp = k;
      if (kt[0] == '#') {
        if (!PyList_CheckExact(t.ptr())) return false;
        py::object idx = list_index(k);
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        const Py_ssize_t n = PyList_GET_SIZE(t.ptr());
        if (overflow > 0 || i >= n) return false;
        if (overflow < 0 || i < -n) {
          PyErr_SetString(PyExc_IndexError, "list index out of range");
          throw py::error_already_set();
        }
        if (i < 0) i += n;
        node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i)));
        std::string canon = "#" + std::to_string(i);
        if (kt != canon) comp = make_str(canon);
        out.key += canon;
      } else {
        if (!PyDict_CheckExact(t.ptr())) return false;
        PyObject* child = PyDict_GetItemWithError(t.ptr(), k.ptr());
        if (!child) {
          if (PyErr_Occurred()) throw py::error_already_set();
          return false;
        }
        node = py::reinterpret_borrow<py::object>(child);
        out.key += kt;
      }
      out.key += '/';
      out.comps.push_back(comp);
      out.nodes.push_back(node);
    }
    if (!out.key.empty()) out.key.pop_back();
    return true;
  }

  // _resolve_path_(root, path, q, IEV.gv): relative to the container of the
  // setting first, then from the top as written.
  bool resolve(std::string_view q, Ref& out) {
    std::vector<py::object> written;
    std::vector<py::object> cand(comps_);
    if (!cand.empty()) cand.pop_back();
    std::size_t i = 0;
    while (i <= q.size()) {
      std::size_t j = q.find('/', i);
      if (j == std::string_view::npos) j = q.size();
      if (j > i) {
        std::string_view part = q.substr(i, j - i);
        written.push_back(make_str(part));
        if (part == "..") {
          if (!cand.empty()) cand.pop_back();
        } else if (part != ".") {
          cand.push_back(written.back());
        }
      }
      i = j + 1;
    }
    if (walk(cand, out)) return true;
    return walk(written, out);
  }

  void climax_check(std::string_view q) {
    std::size_t count = 0;
    for (char c : q) count += (c == '!');
    if (count == 0 || (count == 1 && q[0] == '!')) return;
    try {
      std::string key(q);
      vx::check(count <= 1, "key \"" + key + "\" could only have one climax");
      vx::check(q[0] == '!', "key \"" + key + "\" climax should only be at start");
    } catch (py::error_already_set& e) {
      vx::raise_nested(e, "mark_ref_rec climax error at at key \"" + path_ + "\"\n");
    }
  }

  void mark_text(py::handle cur, py::handle s, std::vector<Ref>& refs) {
    const vx::Utf8 held(s);
    std::string_view text = held;
    std::vector<refscan::Span> spans = nd::value_ref_spans(s, text);
    if (spans.empty()) return;
    std::vector<std::pair<refscan::Span, std::string>> reps;
    auto store = [&] { nd::set(cur, nd::names().v, make_str(nd::rewrite(text, reps))); };
    try {
      for (const refscan::Span& sp : spans) {
        std::string_view r = text.substr(sp.first, sp.second - sp.first);
        std::string_view q = nd::ref_path(r);
        climax_check(q);
        Ref ref;
        if (!resolve(q, ref))
          nd::fail("can not find the reference \"" + std::string(r) + "\" at key \"" + path_ + "\"");
        if (prefix_related(comps_, ref.comps))
          nd::fail("can not reference itself or parents \"" + std::string(r) + "\" at key \"" + path_ + "\"");
        reps.emplace_back(sp, "${" + ref.key + "}");
        nd::set(ref.nodes.back(), nd::names().hasRef, Py_True);
        refs.push_back(std::move(ref));
      }
    } catch (py::error_already_set&) {
      if (!comps_.empty()) note_failure_under(comps_.front());
      // The references handled so far keep their rewriting.
      if (!reps.empty()) {
        try {
          store();
        } catch (py::error_already_set&) {
        }
      }
      throw;
    }
    store();
  }

  py::handle root_;
  std::vector<py::object> comps_;
  std::string path_;
  nd::NameIndex lists_;
};

py::tuple mark_ref_rec(py::handle root, py::handle cur, py::handle path) {
  Py_CLEAR(failed_under);
  Marker marker(root, path);
  bool sweep = false;
  std::vector<Ref> passed = marker.mark(cur, sweep);
  py::list pr;
  for (Ref& r : passed) pr.append(make_str(r.key));
  return py::make_tuple(pr, py::bool_(sweep));
}

// --------------------------------------------------------------- ORDER pairs

void mark_ref_extra(py::handle root, py::handle exos) {
  const nd::Names& N = nd::names();
  py::handle gv = state().iev_gv;
  nd::NameIndex lists;
  for (py::handle pair : py::reinterpret_borrow<py::iterable>(exos)) {
    py::object first = py::reinterpret_borrow<py::object>(pair)[py::int_(0)];
    py::object second = py::reinterpret_borrow<py::object>(pair)[py::int_(1)];
    if (!have_key_str(root, first, gv) || !have_key_str(root, second, gv)) continue;
    py::object a = get_key_str(root, first, gv);
    py::object b = get_key_str(root, second, gv);
    lists.add(a, N.iRefO, second);
    lists.add(b, N.iRefI, first);
  }
}

}  // namespace

py::object take_marking_failure_key() {
  if (!failed_under) return py::none();
  return py::reinterpret_steal<py::object>(std::exchange(failed_under, nullptr));
}

void register_marking(py::module_& m) {
  original_iev_init =
      py::object(py::reinterpret_borrow<py::dict>(state().iev_class.attr("__dict__"))["__init__"]).release().ptr();
  m.def("toiev", &toiev, py::arg("w"), "Wrap a settings tree into a new tree of IEV nodes.");
  m.def("is_outer_ref_list", &is_outer_ref_list, py::arg("cur"), py::arg("ref"),
        "Whether ref lies outside cur's own subtree (component lists).");
  m.def(
      "is_outer_ref_str", [](py::object cur, py::object ref) { return is_outer_ref_list(spk(cur), spk(ref)); },
      py::arg("cur"), py::arg("ref"), "Whether ref lies outside cur's own subtree (key paths).");
  m.def("is_self_ref_str", &is_self_ref_str, py::arg("cur_"), py::arg("ref_"),
        "Whether one key path is the other or lies on its way (a prefix either way).");
  m.def("is_brother_ref_str", &is_brother_ref_str, py::arg("cur"), py::arg("ref"),
        "Whether ref lies under the parent of cur.");
  m.def("brother_ref_str", &brother_ref_str, py::arg("cur"), py::arg("ref"),
        "The child of cur's parent on the way to ref.");
  m.def("handle_refs", &handle_refs_py, py::arg("cur_"), py::arg("refs"),
        "Split references into sibling keys (BR) and those that leave cur's parent (PR).");
  m.def("mark_ref_rec", &mark_ref_rec, py::arg("root"), py::arg("cur"), py::arg("path"),
        "Resolve, rewrite and mark the references of a node tree; returns (passed references, has sweep).");
  m.def("mark_ref_extra", &mark_ref_extra, py::arg("root"), py::arg("exos"),
        "Add the [first, second] ordering pairs as edges of the node tree.");
}

}  // namespace sweepcore
