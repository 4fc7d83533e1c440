// Point generation: a lazy walk of the evaluation sequence that hands out one
// point update per point. Each sweep variable runs the rest of the sequence
// once per value, through the root's gen_rec, so sweep levels nest in
// sequence order; a point update is a shallow copy of the root's `cabage`.
#include <string>

#include "root.hpp"
#include "support/errors.hpp"

namespace sweepcore::root {

namespace {

struct Names {
  PyObject *v, *path, *cabage_key, *order, *arg, *optv, *mnr;
  Names() {
    v = PyUnicode_InternFromString("v");
    path = PyUnicode_InternFromString("path");
    cabage_key = PyUnicode_InternFromString("_cabage_key_");
    order = PyUnicode_InternFromString("order");
    arg = PyUnicode_InternFromString("arg");
    optv = PyUnicode_InternFromString("optv");
    mnr = PyUnicode_InternFromString("__mnr_type__");
  }
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

// The attribute, or a null object when absent (no AttributeError is made).
py::object lookup(py::handle obj, PyObject* name) {
  PyObject* r = nullptr;
  if (_PyObject_LookupAttr(obj.ptr(), name, &r) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The same test as common.m_isit(v, tag): never fails.
bool minor_tag_is(py::handle v, const char* tag) {
  PyObject* p = v.ptr();
  if (PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyList_CheckExact(p) ||
      PyDict_CheckExact(p) || p == Py_None || PyBool_Check(p))
    return false;
  PyObject* t = nullptr;
  if (_PyObject_LookupAttr(p, names().mnr, &t) < 0) {
    PyErr_Clear();
    return false;
  }
  if (!t) return false;
  int eq = PyObject_RichCompareBool(t, py::str(tag).ptr(), Py_EQ);
  Py_DECREF(t);
  if (eq < 0) PyErr_Clear();
  return eq == 1;
}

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

// One call of gen_rec: walks from position `p` with the value stack `stack`.
class PointWalk {
 public:
  PointWalk(py::object root, py::object stack, Py_ssize_t idx, Py_ssize_t tp)
      : root_(std::move(root)), stack_(std::move(stack)), p_(idx), tp_(tp) {}

  py::object next() {
    switch (phase_) {
      case Phase::Done:
        throw py::stop_iteration();
      case Phase::Handed:
        // The consumer asked for the point after: this call is over.
        phase_ = Phase::Done;
        root_.attr("cabage").attr("clear")();
        throw py::stop_iteration();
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

  py::object walk() {
    const Names& n = names();
    py::list seq = root_.attr("seq");
    py::object vb = root_.attr("vb");
    py::object cabage = root_.attr("cabage");
    bool own_eval = eval_str_is_ours(root_);
    py::list stack = py::reinterpret_borrow<py::list>(stack_);
    while (true) {
      Py_ssize_t len = PyList_GET_SIZE(seq.ptr());
      if (p_ >= len || (tp_ > 0 && p_ >= tp_)) {
        phase_ = Phase::Handed;
        return py::reinterpret_steal<py::object>(PyDict_Copy(cabage.ptr()));
      }
      py::object node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), p_));
      py::object v = node.attr(n.v);
      if (minor_tag_is(v, "vol")) {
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
          value = own_eval ? eval_text(root_, v, false) : root_.attr("eval_str")(v);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          std::string context = "gen : during evaluating key \"" + py::str(top_key(root_, p_)).cast<std::string>() +
                                "\" when evaluating : \n\"" + py::str(v).cast<std::string>() + "\"\n";
          vx::raise_nested(e, context);
        }
      } else if (minor_tag_is(v, "opt")) {
        value = v.attr(n.optv);
      } else {
        value = v;
      }
      stack.append(value);
      py::object path = lookup(node, n.path);
      if (path) vb[path] = value;
      py::object key = lookup(node, n.cabage_key);
      if (key) cabage[key] = stack.attr("pop")();
      ++p_;
    }
  }

  void start_sweep(py::handle node, py::handle v) {
    phase_ = Phase::Sweep;
    sweep_node_ = py::reinterpret_borrow<py::object>(node);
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
    vx::raise_nested(e, "gen : during sweeping at \"" + py::str(top_key(root_, p_)).cast<std::string>() + "\" \n");
  }

  py::object sweep_next() {
    try {
      while (true) {
        if (inner_) {
          PyObject* item = PyIter_Next(inner_.ptr());
          if (item) return py::reinterpret_steal<py::object>(item);
          if (PyErr_Occurred()) throw py::error_already_set();
          inner_ = py::object();
        }
        PyObject* w = PyIter_Next(values_.ptr());
        if (!w) {
          if (PyErr_Occurred()) throw py::error_already_set();
          if (py::bool_(root_.attr("roll"))) insert_token(root_);
          phase_ = Phase::Done;
          throw py::stop_iteration();
        }
        py::object value = py::reinterpret_steal<py::object>(w);
        py::list branch = py::reinterpret_steal<py::list>(PySequence_List(stack_.ptr()));
        branch.append(value);
        py::object path = lookup(sweep_node_, names().path);
        if (path) root_.attr("vb")[path] = value;
        py::object key = lookup(sweep_node_, names().cabage_key);
        if (key) root_.attr("cabage")[key] = branch.attr("pop")();
        inner_ = py::iter(root_.attr("gen_rec")(branch, p_ + 1, tp_));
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
  py::object sweep_node_, values_, inner_;
};

// What gen hands out: the roll token first (while `roll` is true), then the
// point updates of gen_rec.
class PointGen {
 public:
  PointGen(py::object root, py::object stack, py::object idx, py::object tp)
      : root_(std::move(root)), stack_(std::move(stack)), idx_(std::move(idx)), tp_(std::move(tp)) {}

  py::object next() {
    if (done_) throw py::stop_iteration();
    try {
      if (!walk_) {
        if (py::bool_(root_.attr("roll"))) insert_token(root_);
        walk_ = py::iter(root_.attr("gen_rec")(stack_, idx_, tp_));
      }
      PyObject* item = PyIter_Next(walk_.ptr());
      if (item) return py::reinterpret_steal<py::object>(item);
      if (PyErr_Occurred()) throw py::error_already_set();
    } catch (...) {
      done_ = true;
      throw;
    }
    done_ = true;
    throw py::stop_iteration();
  }

 private:
  py::object root_, stack_, idx_, tp_, walk_;
  bool done_ = false;
};

}  // namespace

void register_walk_type(py::module_& m) {
  // The iterator types are not names of the module; these references keep
  // them (and their registration) alive.
  static py::object* walk_type = new py::object(py::class_<PointWalk>(m, "_PointWalk")
                                                    .def("__iter__", [](py::object self) { return self; })
                                                    .def("__next__", &PointWalk::next));
  static py::object* gen_type = new py::object(py::class_<PointGen>(m, "_PointGen")
                                                   .def("__iter__", [](py::object self) { return self; })
                                                   .def("__next__", &PointGen::next));
  (void)walk_type;
  (void)gen_type;
  py::delattr(m, "_PointWalk");
  py::delattr(m, "_PointGen");
}

py::object gen(py::object self, py::object stack, py::object idx, py::object tp) {
  check_args(stack, idx, tp, "gen");
  return py::cast(PointGen(self, stack, idx, tp));
}

py::object gen_rec(py::object self, py::object stack, py::object idx, py::object tp) {
  check_args(stack, idx, tp, "gen_rec");
  return py::cast(PointWalk(self, stack, idx.cast<Py_ssize_t>(), tp.cast<Py_ssize_t>()));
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
