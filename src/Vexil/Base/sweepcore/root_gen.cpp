// Point generation: a lazy walk of the evaluation sequence that hands out one
// point update per point. Each sweep variable runs the rest of the sequence
// once per value, through the root's gen_rec, so sweep levels nest in
// sequence order; a point update is a shallow copy of the root's `cabage`.
#include <cstdint>
#include <string>
#include <vector>

#include "nodes.hpp"
#include "root.hpp"
#include "support/errors.hpp"
#include "support/tags.hpp"

namespace sweepcore::root {

namespace {

using nodes::names;

// The instance dictionary of a plain IEV node, whose fields are read from it
// directly; null for any other node, read through the attribute protocol.
py::object plain_dict(py::handle obj) {
  if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(state().iev_class.ptr())) return py::object();
  PyObject** dictptr = _PyObject_GetDictPtr(obj.ptr());
  return dictptr && *dictptr ? py::reinterpret_borrow<py::object>(*dictptr) : py::object();
}

// The attribute, or a null object when absent (no AttributeError is made).
// `dict` is plain_dict(obj).
py::object field(py::handle obj, py::handle dict, PyObject* name) {
  if (dict) {
    PyObject* r = PyDict_GetItemWithError(dict.ptr(), name);
    if (r) return py::reinterpret_borrow<py::object>(r);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* cls = _PyType_Lookup(Py_TYPE(obj.ptr()), name);  // e.g. a class attribute
    return cls ? py::reinterpret_borrow<py::object>(cls) : py::object();
  }
  PyObject* r = nullptr;
  if (_PyObject_LookupAttr(obj.ptr(), name, &r) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object lookup(py::handle obj, PyObject* name) { return field(obj, plain_dict(obj), name); }

// What a walk read of a plain IEV node: its payload and the fields read after
// it. They all come from the node's instance dictionary or its class, so the
// interpreter's version tags of the two tell whether any may have changed; a
// walk started again for the next sweep value reads a node again only then.
// Without the dictionary's version tag (newer interpreters) nothing is kept.
struct NodeFields {
  py::object node, dict, v, path, key;
  std::uint64_t dict_version = 0;
  unsigned int type_version = 0;
};

#if PY_VERSION_HEX < 0x030C0000
constexpr bool kKeepNodeFields = true;
std::uint64_t dict_version(py::handle d) { return reinterpret_cast<PyDictObject*>(d.ptr())->ma_version_tag; }
#else
constexpr bool kKeepNodeFields = false;
std::uint64_t dict_version(py::handle) { return 0; }
#endif

unsigned int type_version(PyTypeObject* t) {
  return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
}

// True while nothing `f` was read from can have changed.
bool still_holds(const NodeFields& f) {
  if (!f.dict || !f.type_version || type_version(Py_TYPE(f.node.ptr())) != f.type_version) return false;
  PyObject** dictptr = _PyObject_GetDictPtr(f.node.ptr());
  return dictptr && *dictptr == f.dict.ptr() && dict_version(f.dict) == f.dict_version;
}

// The fields of `node` as they are now, to keep (dict is null when they
// cannot be kept).
NodeFields read_fields(py::handle node) {
  const nodes::Names& n = names();
  NodeFields f;
  f.node = py::reinterpret_borrow<py::object>(node);
  py::object dict = plain_dict(node);
  f.v = field(node, dict, n.v);
  f.path = field(node, dict, n.path);
  f.key = field(node, dict, n.cabage_key);
  f.type_version = type_version(Py_TYPE(node.ptr()));
  if (kKeepNodeFields && dict && f.v && f.type_version) {
    f.dict = dict;
    f.dict_version = dict_version(dict);
  }
  return f;
}

// What the walks read of their root at each start and each sweep value: its
// attributes seq, vb, cabage and globals, and whether eval_str and gen_rec
// are the class's own. With the generic attribute lookup, the instance
// dictionary and the class make the whole answer, so what was read holds
// while the version tags of both are unchanged; a walk started again for the
// next sweep value then looks nothing up again. An attribute that the class
// also defines (a property, say) is always looked up.
class RootAttrs {
 public:
  enum Slot { Seq, Vb, Cabage, Globals, kSlots };
  enum Method { EvalStr, GenRec, kMethods };

  // root.<name of slot>, as the attribute lookup gives it.
  py::object get(py::handle root, Slot s) {
    static PyObject* const names[kSlots] = {
        PyUnicode_InternFromString("seq"), PyUnicode_InternFromString("vb"),
        PyUnicode_InternFromString("cabage"), PyUnicode_InternFromString("globals")};
    bool keep = current(root);
    if (keep && values_[s]) return values_[s];
    py::object v = py::reinterpret_borrow<py::object>(root).attr(names[s]);
    if (keep && !_PyType_Lookup(Py_TYPE(root.ptr()), names[s])) values_[s] = v;
    return v;
  }

  // method_is_ours(root, name of method).
  bool ours(py::handle root, Method m) {
    static PyObject* const names[kMethods] = {PyUnicode_InternFromString("eval_str"),
                                              PyUnicode_InternFromString("gen_rec")};
    bool keep = current(root);
    if (keep && known_[m]) return ours_[m];
    bool r = method_is_ours(root, names[m]);
    if (keep) {
      known_[m] = true;
      ours_[m] = r;
    }
    return r;
  }

 private:
  // True when what is kept may be used or kept; what was kept under an
  // older state is dropped.
  bool current(py::handle root) {
    if (!kKeepNodeFields) return false;
    PyTypeObject* t = Py_TYPE(root.ptr());
    unsigned int tv = type_version(t);
    PyObject** dictptr = _PyObject_GetDictPtr(root.ptr());
    if (t->tp_getattro != PyObject_GenericGetAttr || !tv || !dictptr || !*dictptr) {
      forget();
      return false;
    }
    std::uint64_t dv = dict_version(*dictptr);
    if (t == type_ && tv == type_version_ && *dictptr == dict_.ptr() && dv == dict_version_) return true;
    forget();
    type_ = t;
    type_version_ = tv;
    dict_ = py::reinterpret_borrow<py::object>(*dictptr);
    dict_version_ = dv;
    return true;
  }

  void forget() {
    for (py::object& v : values_) v = py::object();
    for (bool& k : known_) k = false;
    dict_ = py::object();
    type_ = nullptr;
  }

  py::object values_[kSlots];
  bool known_[kMethods] = {false, false}, ours_[kMethods] = {false, false};
  py::object dict_;  // held, so that its address names it
  PyTypeObject* type_ = nullptr;
  std::uint64_t dict_version_ = 0;
  unsigned int type_version_ = 0;
};

py::object top_key(py::handle self, Py_ssize_t p) {
  return global("locate_cab")(self.attr("CabTab"), py::int_(p));
}

void insert_token(py::handle self) {
  py::object key = global("clix")(self.attr("map")(self.attr("TOKEN_KEY")));
  self.attr("cabage")[key] = py::bool_(true);
}

void check_args(py::handle stack, py::handle idx, py::handle tp, const char* fn) {
  if (!PyList_Check(stack.ptr()))
    throw py::type_error(std::string(fn) + "() argument 'stack' must be list, not " +
                         Py_TYPE(stack.ptr())->tp_name);
  if (!PyLong_Check(idx.ptr()))
    throw py::type_error(std::string(fn) + "() argument 'idx' must be int, not " + Py_TYPE(idx.ptr())->tp_name);
  if (!PyLong_Check(tp.ptr()))
    throw py::type_error(std::string(fn) + "() argument 'tp' must be int, not " + Py_TYPE(tp.ptr())->tp_name);
}

class PointWalk;
class PointGen;

// The Python iterator objects: plain types whose tp_iternext returns NULL
// without an error at the end, so that a walk ends without an exception.
struct WalkObject {
  PyObject_HEAD
  PointWalk* impl;
};
struct GenObject {
  PyObject_HEAD
  PointGen* impl;
};
PyTypeObject* walk_type = nullptr;
PyTypeObject* gen_type = nullptr;

py::object make_walk(py::object root, py::object stack, Py_ssize_t idx, Py_ssize_t tp);

// One call of gen_rec: walks from position `p` with the value stack `stack`.
class PointWalk {
 public:
  PointWalk(py::object root, py::object stack, Py_ssize_t idx, Py_ssize_t tp)
      : root_(std::move(root)), stack_(std::move(stack)), p_(idx), tp_(tp) {}

  // Starts this finished walk again, as a new one with the same root.
  void restart(py::object stack, Py_ssize_t idx, Py_ssize_t tp) {
    stack_ = std::move(stack);
    p_ = idx;
    tp_ = tp;
    phase_ = Phase::Walk;
    // The fields kept, the root's attributes and the spare inner walk (with its own) stay.
    sweep_node_ = sweep_path_ = sweep_key_ = values_ = inner_ = py::object();
  }

  // The next point update (a new reference), or null at the end.
  PyObject* next() {
    switch (phase_) {
      case Phase::Done:
        return nullptr;
      case Phase::Handed: {
        // The consumer asked for the point after: this call is over.
        phase_ = Phase::Done;
        py::object cabage = attrs_.get(root_, RootAttrs::Cabage);
        if (PyDict_CheckExact(cabage.ptr()))
          PyDict_Clear(cabage.ptr());
        else
          cabage.attr("clear")();
        return nullptr;
      }
      case Phase::Sweep:
        return sweep_next();
      case Phase::Walk:
        break;
    }
    try {
      return walk();
    } catch (...) {
      phase_ = Phase::Done;
      throw;
    }
  }

 private:
  enum class Phase { Walk, Sweep, Handed, Done };

  PyObject* walk() {
    const nodes::Names& n = names();
    py::list seq = attrs_.get(root_, RootAttrs::Seq);
    py::object vb = attrs_.get(root_, RootAttrs::Vb);
    py::object cabage = attrs_.get(root_, RootAttrs::Cabage);
    bool own_eval = attrs_.ours(root_, RootAttrs::EvalStr);
    py::object globals = attrs_.get(root_, RootAttrs::Globals);
    if (own_eval) {
      refresh_eval_cache();
      ensure_builtins(globals);
    }
    py::list stack = py::reinterpret_borrow<py::list>(stack_);
    while (true) {
      Py_ssize_t len = PyList_GET_SIZE(seq.ptr());
      if (p_ >= len || (tp_ > 0 && p_ >= tp_)) {
        phase_ = Phase::Handed;
        PyObject* copy = PyDict_Check(cabage.ptr()) ? PyDict_Copy(cabage.ptr())
                                                    : PyObject_CallMethod(cabage.ptr(), "copy", nullptr);
        if (!copy) throw py::error_already_set();
        return copy;
      }
      py::object node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), p_));
      const NodeFields* found = kept_fields(node);
      bool have = found != nullptr;
      NodeFields kept = have ? *found : NodeFields();  // a copy: evaluating may even step this walk again
      py::object v = have ? kept.v : lookup(node, n.v);
      if (!v) v = node.attr(n.v);  // the host's AttributeError
      if (vx::tag_is(v, n.mnr_type, n.vol)) {
        start_sweep(node, v);
        return sweep_next();
      }
      PyObject* pv = v.ptr();
      py::object value;
      if (PyList_CheckExact(pv)) {
        Py_ssize_t count = PyList_GET_SIZE(pv);
        py::list taken = global("popn")(stack, count);
        py::list built;
        for (Py_ssize_t i = 0; i < count; ++i) built.append(py::none());
        py::object order = node.attr(n.order);
        for (Py_ssize_t i = 0; i < count; ++i) built[order[py::int_(i)]] = taken[i];
        value = built;
      } else if (PyDict_CheckExact(pv)) {
        Py_ssize_t count = PyDict_GET_SIZE(pv);
        py::list taken = global("popn")(stack, count);
        py::dict built;
        Py_ssize_t i = 0;
        for (py::handle key : v) built[key] = taken[i++];
        value = built;
      } else if (PyUnicode_CheckExact(pv)) {
        try {
          value = own_eval ? eval_text(root_, v, false, globals.ptr()) : root_.attr("eval_str")(v);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          std::string context = "gen : during evaluating key \"" + vx::text_of(top_key(root_, p_)) +
                                "\" when evaluating : \n\"" + vx::text_of(v) + "\"\n";
          vx::raise_nested(e, context);
        }
      } else if (vx::tag_is(v, n.mnr_type, n.opt)) {
        value = v.attr(n.optv);
      } else {
        value = v;
      }
      // The fields are read after the value is made: evaluating may run any code.
      have = have && still_holds(kept);
      py::object dict = have ? py::object() : plain_dict(node);
      py::object path = have ? kept.path : field(node, dict, n.path);
      if (path && PyObject_SetItem(vb.ptr(), path.ptr(), value.ptr()) < 0) throw py::error_already_set();
      // A value with a top-level key goes to the point update; any other
      // stays on the stack for the list or dictionary that holds it.
      have = have && still_holds(kept);
      py::object key = have ? kept.key : field(node, dict ? dict : plain_dict(node), n.cabage_key);
      if (!have) keep_fields(node);
      if (key) {
        if (PyObject_SetItem(cabage.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
      } else if (PyList_Append(stack.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
      }
      ++p_;
    }
  }

  // The fields kept of the node at p_, when it is `node` and they still
  // hold; null otherwise.
  const NodeFields* kept_fields(py::handle node) const {
    if (!kKeepNodeFields || p_ >= static_cast<Py_ssize_t>(kept_.size())) return nullptr;
    const NodeFields& f = kept_[p_];
    if (f.node.ptr() != node.ptr() || !still_holds(f)) return nullptr;
    return &f;
  }

  void keep_fields(py::handle node) {
    if (!kKeepNodeFields || Py_TYPE(node.ptr()) != reinterpret_cast<PyTypeObject*>(state().iev_class.ptr()))
      return;
    if (p_ >= static_cast<Py_ssize_t>(kept_.size())) kept_.resize(p_ + 1);
    kept_[p_] = read_fields(node);
  }

  void start_sweep(py::handle node, py::handle v) {
    phase_ = Phase::Sweep;
    sweep_node_ = py::reinterpret_borrow<py::object>(node);
    sweep_path_ = lookup(sweep_node_, names().path);
    sweep_key_ = lookup(sweep_node_, names().cabage_key);
    try {
      values_ = py::iter(global("cm").attr("get_iter")(v.attr(names().arg)));
    } catch (py::error_already_set& e) {
      phase_ = Phase::Done;
      if (!e.matches(PyExc_Exception)) throw;
      sweep_failed(e);
    }
  }

  [[noreturn]] void sweep_failed(py::error_already_set& e) {
    phase_ = Phase::Done;
    vx::raise_nested(e, "gen : during sweeping at \"" + vx::text_of(top_key(root_, p_)) + "\" \n");
  }

  PyObject* inner_next();

  // A new list of this walk's stack for the walk of the next sweep value.
  // The list of the finished spare walk serves again when nothing else holds it.
  py::list branch_stack() {
    if (spare_) {
      py::object& old = reinterpret_cast<WalkObject*>(spare_.ptr())->impl->stack_;
      if (old && PyList_CheckExact(old.ptr()) && Py_REFCNT(old.ptr()) == 1 && old.ptr() != stack_.ptr()) {
        py::list branch = py::reinterpret_steal<py::list>(old.release().ptr());
        if (PyList_SetSlice(branch.ptr(), 0, PyList_GET_SIZE(branch.ptr()), stack_.ptr()) < 0)
          throw py::error_already_set();
        return branch;
      }
    }
    py::list branch = py::reinterpret_steal<py::list>(PySequence_List(stack_.ptr()));
    if (!branch) throw py::error_already_set();
    return branch;
  }

  PyObject* sweep_next() {
    try {
      while (true) {
        if (inner_) {
          PyObject* item = inner_next();
          if (item) return item;
          if (PyErr_Occurred()) throw py::error_already_set();
          // A finished walk of our own, of this root, that nobody else holds
          // serves the next value.
          if (Py_TYPE(inner_.ptr()) == walk_type && Py_REFCNT(inner_.ptr()) == 1 &&
              reinterpret_cast<WalkObject*>(inner_.ptr())->impl->root_.ptr() == root_.ptr())
            spare_ = std::move(inner_);
          inner_ = py::object();
        }
        PyObject* w = PyIter_Next(values_.ptr());
        if (!w) {
          if (PyErr_Occurred()) throw py::error_already_set();
          static PyObject* roll_name = PyUnicode_InternFromString("roll");
          if (py::bool_(root_.attr(roll_name))) insert_token(root_);
          phase_ = Phase::Done;
          return nullptr;
        }
        py::object value = py::reinterpret_steal<py::object>(w);
        py::list branch = branch_stack();
        if (sweep_path_ &&
            PyObject_SetItem(attrs_.get(root_, RootAttrs::Vb).ptr(), sweep_path_.ptr(), value.ptr()) < 0)
          throw py::error_already_set();
        if (sweep_key_) {
          if (PyObject_SetItem(attrs_.get(root_, RootAttrs::Cabage).ptr(), sweep_key_.ptr(), value.ptr()) < 0)
            throw py::error_already_set();
        } else {
          branch.append(value);
        }
        // The root's own gen_rec: make the inner walk directly.
        if (attrs_.ours(root_, RootAttrs::GenRec)) {
          if (spare_) {
            reinterpret_cast<WalkObject*>(spare_.ptr())->impl->restart(std::move(branch), p_ + 1, tp_);
            inner_ = std::move(spare_);
          } else {
            inner_ = make_walk(root_, branch, p_ + 1, tp_);
          }
        } else {
          inner_ = py::iter(root_.attr("gen_rec")(branch, p_ + 1, tp_));
        }
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) {
        phase_ = Phase::Done;
        throw;
      }
      sweep_failed(e);
    }
  }

  py::object root_, stack_;
  Py_ssize_t p_, tp_;
  Phase phase_ = Phase::Walk;
  py::object sweep_node_, sweep_path_, sweep_key_, values_, inner_, spare_;
  std::vector<NodeFields> kept_;  // by position in the sequence
  RootAttrs attrs_;
};

// Our own inner walks are stepped directly; any other iterator (from an
// overridden gen_rec) through the iterator protocol.
PyObject* PointWalk::inner_next() {
  if (Py_TYPE(inner_.ptr()) == walk_type) return reinterpret_cast<WalkObject*>(inner_.ptr())->impl->next();
  return PyIter_Next(inner_.ptr());
}

// What gen hands out: the roll token first (while `roll` is true), then the
// point updates of gen_rec.
class PointGen {
 public:
  PointGen(py::object root, py::object stack, py::object idx, py::object tp)
      : root_(std::move(root)), stack_(std::move(stack)), idx_(std::move(idx)), tp_(std::move(tp)) {}

  PyObject* next() {
    if (done_) return nullptr;
    try {
      if (!walk_) {
        if (py::bool_(root_.attr("roll"))) insert_token(root_);
        walk_ = py::iter(root_.attr("gen_rec")(stack_, idx_, tp_));
      }
      PyObject* item = Py_TYPE(walk_.ptr()) == walk_type
                           ? reinterpret_cast<WalkObject*>(walk_.ptr())->impl->next()
                           : PyIter_Next(walk_.ptr());
      if (item) return item;
      if (PyErr_Occurred()) throw py::error_already_set();
    } catch (...) {
      done_ = true;
      throw;
    }
    done_ = true;
    return nullptr;
  }

 private:
  py::object root_, stack_, idx_, tp_, walk_;
  bool done_ = false;
};

template <typename Obj>
PyObject* iternext(PyObject* self) {
  return vx::guarded([&] { return reinterpret_cast<Obj*>(self)->impl->next(); });
}

template <typename Obj>
void dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  {
    // Releasing the walk drops Python references: keep any error as it was.
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    delete reinterpret_cast<Obj*>(self)->impl;
    PyErr_Restore(et, ev, tb);
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyTypeObject* make_type(const char* name, Py_ssize_t size, iternextfunc next, destructor del) {
  PyType_Slot slots[] = {{Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                         {Py_tp_iternext, reinterpret_cast<void*>(next)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(del)},
                         {0, nullptr}};
  PyType_Spec spec = {name, static_cast<int>(size), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

py::object make_walk(py::object root, py::object stack, Py_ssize_t idx, Py_ssize_t tp) {
  WalkObject* o = PyObject_New(WalkObject, walk_type);
  if (!o) throw py::error_already_set();
  o->impl = new PointWalk(std::move(root), std::move(stack), idx, tp);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
}

}  // namespace

void register_walk_type(py::module_& m) {
  walk_type = make_type("Vexil.Base.sweepcore.point_walk", sizeof(WalkObject), iternext<WalkObject>,
                        dealloc<WalkObject>);
  gen_type = make_type("Vexil.Base.sweepcore.point_sequence", sizeof(GenObject), iternext<GenObject>,
                       dealloc<GenObject>);
}

py::object gen(py::object self, py::object stack, py::object idx, py::object tp) {
  check_args(stack, idx, tp, "gen");
  GenObject* o = PyObject_New(GenObject, gen_type);
  if (!o) throw py::error_already_set();
  o->impl = new PointGen(self, stack, idx, tp);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
}

py::object gen_rec(py::object self, py::object stack, py::object idx, py::object tp) {
  check_args(stack, idx, tp, "gen_rec");
  // An int past the machine's index range raises the host's OverflowError.
  Py_ssize_t i = PyLong_AsSsize_t(idx.ptr());
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  Py_ssize_t t = PyLong_AsSsize_t(tp.ptr());
  if (t == -1 && PyErr_Occurred()) throw py::error_already_set();
  return make_walk(self, stack, i, t);
}

py::object total(py::object self) {
  py::object get_iter = global("cm").attr("get_iter");
  py::object count = py::int_(1);
  py::dict vols = self.attr("get_vols")();
  for (auto kv : vols) count = count * py::int_(py::len(get_iter(kv.second)));
  return count;
}

py::object chunk_size(py::object self) {
  py::dict vols = self.attr("get_vols")();
  if (py::len(vols) == 0) return py::int_(1);
  py::object last;
  for (auto kv : vols) last = py::reinterpret_borrow<py::object>(kv.second);
  return py::int_(py::len(global("cm").attr("get_iter")(last)));
}

}  // namespace sweepcore::root
