/*
 * Gives the ordering walkers direct access to node attributes and edge lists. It provides interned
 * attribute names, list operations that skip Python calls on exact lists and use the method calls
 * otherwise, and cache prefetching of node containers. A NameIndex keeps each edge list free of
 * duplicate names. It finds value references in a text as UTF-8 byte spans, using the native
 * scanner when the module's patterns are the start-up ones and Python's finditer otherwise, and
 * rebuilds a text with chosen spans replaced.
 */
#include "nodes.hpp"

#include <algorithm>

#include "support/errors.hpp"

namespace sweepcore::nodes {

namespace {

// The interned text's reference is never released, so the pointers stored in Names stay valid for
// every later call.
PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return o;  // kept for the life of the process
}

// Byte offset of code point `cp` in a UTF-8 text.
std::size_t byte_offset(std::string_view text, std::size_t cp) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    // A byte that is not a continuation byte (10xxxxxx) starts a code point; e.g. in "é$a" (bytes
    // C3 A9 24 61) code point 1 starts at byte 2.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == cp) return i;
      ++seen;
    }
  }
  // A code point index at or past the end maps to the byte size, which is where a match's end
  // offset at the text's end lands.
  return i;
}

// finditer reports code point offsets of the Python text; both ends are turned into byte offsets
// so these spans line up with the native scanner's.
void spans_of_pattern(py::handle pattern, py::handle s, std::string_view text, std::vector<refscan::Span>& out) {
  for (py::handle mt : pattern.attr("finditer")(s)) {
    std::size_t b = mt.attr("start")().cast<std::size_t>();
    std::size_t e = mt.attr("end")().cast<std::size_t>();
    out.emplace_back(byte_offset(text, b), byte_offset(text, e));
  }
}

}  // namespace

const Names& names() {
  // Built once on the first call; the initializer is positional, so its order must follow the
  // field order of Names.
  static const Names n = {intern("v"),         intern("iRefI"),        intern("iRefO"),    intern("rRefI"),
                          intern("rRefO"),     intern("hasRef"),       intern("iVolFlag"), intern("rVolFlag"),
                          intern("order"),     intern("path"),         intern("_cabage_key_"),
                          intern("__maj_type__"), intern("__mnr_type__"), intern("ret"), intern("VLX"),
                          intern("vol"),       intern("opt"),          intern("arg"),      intern("optv")};
  return n;
}

void prefetch(const std::vector<std::pair<py::object, py::object>>& entries) {
  for (const auto& e : entries) {
    const char* o = reinterpret_cast<const char*>(e.second.ptr());
    __builtin_prefetch(o);
    __builtin_prefetch(o - 32);  // the host's header in front of the object
  }
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
  // The array of attribute values of an instance that keeps them without a
  // dictionary: in this host's layout its pointer is the fourth word before
  // the object (null once the instance has a dictionary). Then the payload
  // of the nodes of the start-up class, whose first value it is (the name
  // table's first name is "v", see iev.cpp).
  PyObject* iev = state().iev_class.ptr();
  // Only instances of the start-up node class get their first value prefetched, in a second loop
  // after all value arrays have been requested.
  std::vector<PyObject*> payloads;
  payloads.reserve(entries.size());
  for (const auto& e : entries) {
    PyObject* o = e.second.ptr();
    // Types without the managed-dictionary flag do not have that layout, so no word before the
    // object is read for them.
    if (!(Py_TYPE(o)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) continue;
    PyObject** values = reinterpret_cast<PyObject** const*>(o)[-4];
    if (!values) continue;
    __builtin_prefetch(reinterpret_cast<const char*>(values) - 16);
    __builtin_prefetch(reinterpret_cast<const char*>(values) + 48);
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) == iev) payloads.push_back(reinterpret_cast<PyObject*>(values));
  }
  for (PyObject* values : payloads)
    if (PyObject* v = reinterpret_cast<PyObject**>(values)[0]) __builtin_prefetch(v);
#endif
}

void prefetch_items(const std::vector<py::object>& lists) {
  // First the item arrays of all lists are requested, then the items, so the array loads overlap
  // before their entries are read.
  for (const py::object& l : lists)
    if (l && PyList_CheckExact(l.ptr())) __builtin_prefetch(reinterpret_cast<PyListObject*>(l.ptr())->ob_item);
  for (const py::object& l : lists) {
    if (!l || !PyList_CheckExact(l.ptr())) continue;
    for (Py_ssize_t p = 0; p < PyList_GET_SIZE(l.ptr()); ++p) __builtin_prefetch(PyList_GET_ITEM(l.ptr(), p));
  }
}

bool same(py::handle a, py::handle b) {
  if (a.ptr() == b.ptr()) return true;
  // Exact texts are compared by length, then content, without calling any __eq__.
  if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
    return PyUnicode_GET_LENGTH(a.ptr()) == PyUnicode_GET_LENGTH(b.ptr()) && PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
  // Any other pair goes through ==, which may run Python code and raise; the error is rethrown.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

Py_ssize_t length(py::handle seq) {
  if (PyList_CheckExact(seq.ptr())) return PyList_GET_SIZE(seq.ptr());
  Py_ssize_t n = PyObject_Length(seq.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

std::vector<py::object> items(py::handle seq) {
  std::vector<py::object> out;
  if (PyList_CheckExact(seq.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    out.reserve(static_cast<std::size_t>(n));
    // Each item is held as a new reference, so the vector stays valid even if the list is changed
    // while it is walked.
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), i)));
    return out;
  }
  for (py::handle it : py::reinterpret_borrow<py::iterable>(seq)) out.push_back(py::reinterpret_borrow<py::object>(it));
  return out;
}

void clear_list(py::handle lst) {
  if (PyList_CheckExact(lst.ptr())) {
    // Deleting the whole slice empties the list in place, so every holder of this list object sees
    // it empty.
    if (PyList_SetSlice(lst.ptr(), 0, PyList_GET_SIZE(lst.ptr()), nullptr) < 0) throw py::error_already_set();
    return;
  }
  lst.attr("clear")();
}

void append(py::handle lst, py::handle item) {
  if (PyList_CheckExact(lst.ptr())) {
    if (PyList_Append(lst.ptr(), item.ptr()) < 0) throw py::error_already_set();
    return;
  }
  lst.attr("append")(item);
}

void remove_first(py::handle lst, py::handle item) {
  if (!PyList_CheckExact(lst.ptr())) {
    lst.attr("remove")(item);
    return;
  }
  Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The first element equal by same() is removed; when none matches, the host's own ValueError
    // text is raised.
    if (same(PyList_GET_ITEM(lst.ptr(), i), item)) {
      if (PyList_SetSlice(lst.ptr(), i, i + 1, nullptr) < 0) throw py::error_already_set();
      return;
    }
  }
  PyErr_SetString(PyExc_ValueError, "list.remove(x): x not in list");
  throw py::error_already_set();
}

void NameIndex::add(py::handle node, PyObject* attr, py::handle name) {
  py::object lst = lookup(node, attr);
  if (!lst) {
    lst = py::list();
    set(node, attr, lst);
  }
  // Short lists are scanned linearly; e.g. a list of 5 names never builds an index.
  constexpr Py_ssize_t kIndexFrom = 16;
  Py_ssize_t n = length(lst);
  // The hash set compares UTF-8 texts, which matches Python equality only when the list and the
  // name are exact str.
  bool exact = PyList_CheckExact(lst.ptr()) && PyUnicode_CheckExact(name.ptr());
  if (!exact || n < kIndexFrom) {
    int has = PySequence_Contains(lst.ptr(), name.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) append(lst, name);
    return;
  }
  auto found = index_.find(lst.ptr());
  // An entry is reused only for the very list object it was built from; otherwise it is rebuilt
  // from the list's current items.
  if (found == index_.end() || !found->second.list.is(lst)) {
    Entry e;
    e.list = lst;
    e.usable = true;
    for (Py_ssize_t i = 0; i < n && e.usable; ++i) {
      PyObject* it = PyList_GET_ITEM(lst.ptr(), i);
      if (PyUnicode_CheckExact(it))
        e.names.emplace(utf8(it).str());
      else
        e.usable = false;  // other objects may compare equal to a text
    }
    found = index_.insert_or_assign(lst.ptr(), std::move(e)).first;
  }
  Entry& e = found->second;
  // A set smaller than the list means duplicates or outside changes; e.g. 16 items holding "a"
  // twice give 15 names, and the entry then falls back to plain scans.
  if (!e.usable || static_cast<Py_ssize_t>(e.names.size()) != n) {
    e.usable = false;
    int has = PySequence_Contains(lst.ptr(), name.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) append(lst, name);
    return;
  }
  // emplace reports whether the name was new, and only then is it appended, so set and list grow
  // together.
  if (e.names.emplace(utf8(name).str()).second) append(lst, name);
}

std::vector<refscan::Span> value_ref_spans(py::handle s, std::string_view text) {
  State& st = state();
  // The patterns are read from the module globals on each call, so a rebound ref1 or ref2 takes
  // effect at once.
  py::object plain = global("ref1");
  py::object braced = global("ref2");
  std::vector<refscan::Span> out;
  if (plain.is(st.ref1))
    out = refscan::plain_refs(text, '$');
  else
    spans_of_pattern(plain, s, text, out);
  if (braced.is(st.ref2)) {
    std::vector<refscan::Span> more = refscan::braced_refs(text, '$');
    out.insert(out.end(), more.begin(), more.end());
  } else {
    spans_of_pattern(braced, s, text, out);
  }
  return out;
}

std::string_view ref_path(std::string_view ref) {
  // "${a/b}" gives "a/b", a braced text under 3 bytes gives an empty path, and "$a/b" drops just
  // its first byte.
  if (!ref.empty() && ref.back() == '}') return ref.size() < 3 ? std::string_view() : ref.substr(2, ref.size() - 3);
  return ref.empty() ? ref : ref.substr(1);
}

std::string rewrite(std::string_view text, std::vector<std::pair<refscan::Span, std::string>> reps) {
  // Sorting by start is stable, so among spans with the same start the one given first is placed
  // first.
  std::stable_sort(reps.begin(), reps.end(),
                   [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
  std::string out;
  out.reserve(text.size() + reps.size() * 8);
  std::size_t at = 0;
  for (const auto& [span, with] : reps) {
    if (span.first < at) continue;  // overlaps the span placed before
    out.append(text.substr(at, span.first - at));
    out += with;
    // E.g. "$a+$b" with (0,2) to "1" and (3,5) to "2": "1" is placed, "+" copied, "2" placed,
    // giving "1+2".
    at = span.second;
  }
  out.append(text.substr(at));
  return out;
}

py::str index_name(Py_ssize_t i) {
  // E.g. index 3 gives "#3".
  PyObject* o = PyUnicode_FromFormat("#%zd", i);
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

void fail(const std::string& msg) { vx::raise(PyExc_Exception, msg); }

void push_key(std::string& path, py::handle key) {
  if (!PyUnicode_Check(key.ptr())) {
    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(key.ptr())->tp_name);
    throw py::error_already_set();
  }
  // A slash goes only between parts: "" plus "a" is "a", "x" plus "a" is "x/a", and "x/" plus "a"
  // is "x/a".
  if (!path.empty() && path.back() != '/') path += '/';
  const vx::Utf8 text(key);
  path += std::string_view(text);
}

}  // namespace sweepcore::nodes
