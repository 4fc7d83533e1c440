#pragma once
// Helpers for the walkers of the ordering: fields of IEV nodes read and
// written straight on the instance, the name lists of the edges, type tags,
// and the value references of a text with their positions.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "refscan.hpp"
#include "sweepcore.hpp"

namespace sweepcore::nodes {

// Interned attribute names, made on first use.
struct Names {
  PyObject *v, *iRefI, *iRefO, *rRefI, *rRefO, *hasRef, *iVolFlag, *rVolFlag, *order, *path, *cabage_key;
  PyObject *maj_type, *mnr_type, *ret, *VLX, *vol, *opt, *arg, *optv;
};
const Names& names();

// The attribute, or a null object when the instance does not have it.
inline py::object lookup(py::handle o, PyObject* name) {
  PyObject* r = nullptr;
  if (_PyObject_LookupAttr(o.ptr(), name, &r) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The attribute; the host's AttributeError when it is missing.
inline py::object get(py::handle o, PyObject* name) {
  PyObject* r = PyObject_GetAttr(o.ptr(), name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline void set(py::handle o, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

inline bool truth(py::handle o) {
  int t = PyObject_IsTrue(o.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// Start bringing the nodes of one container into the cache before a walk
// reads them one at a time: on a tree larger than the cache each node's
// first read would otherwise wait for memory in turn.
void prefetch(const std::vector<std::pair<py::object, py::object>>& entries);

// The same for the items of lists (the ones held by exact lists; absent
// lists are null objects).
void prefetch_items(const std::vector<py::object>& lists);

// Equality of two names; exact texts are compared without calling Python.
bool same(py::handle a, py::handle b);

// Python's len(); lists without a call.
Py_ssize_t length(py::handle seq);

// A list's items, as new references, in order (any iterable).
std::vector<py::object> items(py::handle seq);

// lst.clear() / lst.append(x) / lst.remove(x), exact lists without a call.
void clear_list(py::handle lst);
void append(py::handle lst, py::handle item);
void remove_first(py::handle lst, py::handle item);

// The "add a name once" of the edge lists: the attribute list is created
// empty when absent and the name appended when not yet in it. Long lists get
// a hash index so that a node that many siblings depend on costs linear time;
// one NameIndex serves one walk, during which only it appends to the lists.
class NameIndex {
 public:
  void add(py::handle node, PyObject* attr, py::handle name);

 private:
  struct Entry {
    py::object list;  // keeps the list alive while its address is the key
    bool usable = false;
    std::unordered_set<std::string> names;
  };
  std::unordered_map<PyObject*, Entry> index_;
};

// The value references of a text as byte spans of its UTF-8 form: every
// plain reference left to right, then every braced one, as get_refs lists
// them (the module's patterns, as bound when called).
std::vector<refscan::Span> value_ref_spans(py::handle s, std::string_view text);

// The path of one reference text, as ref_str takes it.
std::string_view ref_path(std::string_view ref);

// `text` with each span replaced by its new text, each at its own position.
// Spans are given in any order; a span that overlaps one placed before it
// keeps its text.
std::string rewrite(std::string_view text, std::vector<std::pair<refscan::Span, std::string>> reps);

// "#" and the decimal index.
py::str index_name(Py_ssize_t i);

// Raise a plain Exception with `msg`.
[[noreturn]] void fail(const std::string& msg);

// slash(path) + key in UTF-8, key a text (TypeError as the host's + gives).
void push_key(std::string& path, py::handle key);

}  // namespace sweepcore::nodes
