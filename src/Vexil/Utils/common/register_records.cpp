// The wire records (OP, ERROR) and the settings records (MSET, SEL_ACT),
// plus the helpers that recognise tagged objects and read sweep sources.
#include <string>

#include "common.hpp"
#include "support/classes.hpp"
#include "support/tags.hpp"

namespace common {

namespace {

std::string repr_fields(py::handle self, const char* cls, std::initializer_list<const char*> fields) {
  std::string out = std::string(cls) + "(";
  bool first = true;
  for (const char* f : fields) {
    if (!first) out += ", ";
    first = false;
    out += std::string(f) + "=" + py::repr(py::getattr(self, f, py::none())).cast<std::string>();
  }
  return out + ")";
}

}  // namespace

void register_records(py::module_& m) {
  // Request to an instrument server: op code and payload.
  py::object op = vx::new_class(m, "OP");
  op.attr("SET") = "SET";
  op.attr("GET") = "GET";
  vx::add_method(op, "__init__", [](py::object self, py::object op_, py::object d) {
    self.attr("op") = op_;
    self.attr("d") = d;
  }, py::arg("op"), py::arg("d"));
  vx::add_method(op, "__repr__", [](py::object self) { return repr_fields(self, "OP", {"op", "d"}); });
  m.attr("OP") = op;

  // Error reply, recognised by its tag.
  py::object err = vx::new_class(m, "ERROR");
  err.attr("__maj_type__") = "ERROR";
  vx::add_method(err, "__init__", [](py::object self, py::object e) { self.attr("e") = e; },
                 py::arg("e") = "");
  vx::add_method(err, "__repr__", [](py::object self) { return repr_fields(self, "ERROR", {"e"}); });
  m.attr("ERROR") = err;

  // A group of settings whose entries take the group's place when sent.
  py::object mset = vx::new_class(m, "MSET");
  vx::add_method(mset, "__init__", [](py::object self, py::object v) { self.attr("v") = v; },
                 py::arg("v"));
  vx::add_method(mset, "__repr__", [](py::object self) { return repr_fields(self, "MSET", {"v"}); });
  m.attr("MSET") = mset;

  // A server value that is sent only when its flag equals True.
  py::object sel = vx::new_class(m, "SEL_ACT");
  vx::add_method(sel, "__init__", [](py::object self, py::object flag, py::object v) {
    self.attr("flag") = flag;
    self.attr("v") = v;
  }, py::arg("flag"), py::arg("v"));
  vx::add_method(sel, "__repr__", [](py::object self) { return repr_fields(self, "SEL_ACT", {"flag", "v"}); });
  m.attr("SEL_ACT") = sel;

  m.def("isit", [](py::handle x, py::handle tag) { return vx::tag_is(x, vx::major_tag_name(), tag); },
        py::arg("x"), py::arg("tag"), "Whether x carries the major type tag `tag`.");
  m.def("m_isit", [](py::handle x, py::handle tag) { return vx::tag_is(x, vx::minor_tag_name(), tag); },
        py::arg("x"), py::arg("tag"), "Whether x carries the minor type tag `tag`.");

  m.def(
      "dkd",
      [](py::handle d, py::handle key, py::object dflt) -> py::object {
        if (d.contains(key)) return d[key];
        return dflt;
      },
      py::arg("d"), py::arg("key"), py::arg("default"), "d[key] if present, else default.");

  // Set each named attribute of obj: to its default when `given` is empty,
  // else to given[name] for the names it holds (the others keep their value).
  m.def(
      "dict2attr",
      [](py::object obj, py::iterable pairs, py::object given) {
        bool empty = py::len(given) == 0;
        for (py::handle pair : pairs) {
          py::object name = pair[py::int_(0)];
          if (empty)
            py::setattr(obj, name, pair[py::int_(1)]);
          else if (given.contains(name))
            py::setattr(obj, name, given[name]);
        }
      },
      py::arg("obj"), py::arg("pairs"), py::arg("given"));

  // The values of a sweep source: a callable is called, an array or a list,
  // tuple or range is taken as it is, anything else iterable is made a list.
  // A one-shot iterator is read once and remembered, so every call gives the
  // same values.
  py::object weak_cache = py::module_::import("weakref").attr("WeakKeyDictionary")();
  m.attr("_iterator_values") = weak_cache;
  m.def(
      "get_iter",
      [weak_cache](py::object src) -> py::object {
        if (PyCallable_Check(src.ptr())) src = src();
        py::module_ np = py::module_::import("numpy");
        if (py::isinstance(src, np.attr("ndarray"))) {
          if (py::cast<int>(src.attr("ndim")) == 1) return src;
          return src.attr("ravel")();
        }
        if (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr()) || PyRange_Check(src.ptr())) return src;
        bool one_shot = PyIter_Check(src.ptr());
        if (one_shot) {
          try {
            if (weak_cache.contains(src)) return weak_cache[src];
          } catch (py::error_already_set&) {
            one_shot = false;  // not weakly referenceable: read it as it is
          }
        }
        py::list values(src);
        if (one_shot) {
          try {
            weak_cache[src] = values;
          } catch (py::error_already_set&) {
          }
        }
        return std::move(values);
      },
      py::arg("src"), "The finite sequence of values of a sweep source.");
}

}  // namespace common
