// Reference patterns, the SI suffix table, and the functions that list the
// references of an expression and rewrite suffixed numbers. The scans run on
// the C++ scanners while the module's patterns are the ones bound at
// start-up; a script that rebinds a pattern gets the rebound one.
#include <array>
#include <string>
#include <vector>

#include "refscan.hpp"
#include "support/errors.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

namespace {

const char* const kNums = "[0-9]+\\.[0-9]+[pnumkKMGT]|[0-9]+[pnumkKMGT]";
const char* const kUnits = "(?:\\.\\.|[/!\\-_~#0-9a-zA-Z])";
const char* const kWordChars = "/!-_~#0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

const std::array<std::pair<char, const char*>, 11> kNreps = {{
    {'f', "(({}) / 1000_000_000_000_000) "},
    {'p', "(({}) / 1000_000_000_000) "},
    {'n', "(({}) / 1000_000_000) "},
    {'u', "(({}) / 1000_000) "},
    {'m', "(({}) / 1000) "},
    {'k', "(({}) * 1000) "},
    {'K', "(({}) * 1000) "},
    {'M', "(({}) * 1000_000) "},
    {'G', "(({}) * 1000_000_000) "},
    {'T', "(({}) * 1000_000_000_000) "},
    {'P', "(({}) * 1000_000_000_000_000) "},
}};

// The start-up's replacement texts, split at their "{}", by suffix letter.
struct Replacement {
  PyObject* original = nullptr;  // the str object bound in nreps at start-up
  PyObject* key = nullptr;       // the one-letter key
  std::string head, tail;
};
std::array<Replacement, 256>& replacements() {
  static auto* r = new std::array<Replacement, 256>();
  return *r;
}

// Calls from Python: one argument, by position or by its name.
PyObject* single_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* fname,
                     const char* pname) {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs == 1 && nkw == 0) return args[0];
  if (nargs == 0 && nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), pname) == 0)
    return args[0];
  PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%s)", fname, pname);
  return nullptr;
}

using vx::guarded;

py::list findall_pattern(py::handle pattern, py::handle s, py::list out) {
  for (py::handle mm : pattern.attr("finditer")(s)) out.append(mm.attr("group")(0));
  return out;
}

py::list list_refs_slow(py::handle s, py::handle plain, py::handle braced, char sigil) {
  py::list out;
  findall_pattern(plain, s, out);
  findall_pattern(braced, s, out);
  return out;
}

// A module-namespace name, through an interned key made once.
PyObject* lookup(PyObject*& key, const char* name) {
  if (!key) key = PyUnicode_InternFromString(name);
  PyObject* v = PyDict_GetItemWithError(state().globals.ptr(), key);
  if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  return v;  // borrowed
}

PyObject* list_refs_fast(PyObject* s, char sigil);

// The plain matches then the braced matches, straight into a new list while
// both patterns are the start-up's; the rebound patterns otherwise.
PyObject* list_refs(PyObject* s, PyObject*& key_plain, const char* name_plain, PyObject*& key_braced,
                    const char* name_braced, PyObject* orig_plain, PyObject* orig_braced, char sigil) {
  PyObject* plain = lookup(key_plain, name_plain);
  if (!plain) return nullptr;
  PyObject* braced = lookup(key_braced, name_braced);
  if (!braced) return nullptr;
  if (!PyUnicode_Check(s) || plain != orig_plain || braced != orig_braced)
    return guarded([&] { return list_refs_slow(s, plain, braced, sigil).release().ptr(); });

  return guarded([&]() -> PyObject* { return list_refs_fast(s, sigil); });
}

// The scanners on the text's UTF-8 bytes (lone surrogates kept): every
// character a match can hold is ASCII.
PyObject* list_refs_fast(PyObject* s, char sigil) {
  const vx::Utf8 held{py::handle(s)};
  std::string_view text = held;
  const char* p = text.data();
  PyObject* out = PyList_New(0);
  if (!out) return nullptr;
  if (text.find(sigil) == std::string_view::npos) return out;
  // In an ASCII text byte offsets are character offsets.
  const bool ascii = PyUnicode_IS_ASCII(s);
  bool failed = false;
  auto emit = [&](std::size_t b, std::size_t e) {
    if (failed) return;
    PyObject* item = ascii ? PyUnicode_Substring(s, static_cast<Py_ssize_t>(b), static_cast<Py_ssize_t>(e))
                           : PyUnicode_DecodeASCII(p + b, static_cast<Py_ssize_t>(e - b), nullptr);
    if (!item || PyList_Append(out, item) < 0) failed = true;
    Py_XDECREF(item);
  };
  refscan::each_plain_ref(text, sigil, emit);
  refscan::each_braced_ref(text, sigil, emit);
  if (failed) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

PyObject* key_ref1 = nullptr;
PyObject* key_ref2 = nullptr;
PyObject* key_ref4 = nullptr;
PyObject* key_ref5 = nullptr;

PyObject* get_refs_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* s = single_arg(args, nargs, kw, "get_refs", "s");
  if (!s) return nullptr;
  State& st = state();
  return list_refs(s, key_ref1, "ref1", key_ref2, "ref2", st.ref1.ptr(), st.ref2.ptr(), '$');
}

PyObject* get_refs_mach_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* s = single_arg(args, nargs, kw, "get_refs_mach", "s");
  if (!s) return nullptr;
  State& st = state();
  return list_refs(s, key_ref4, "ref4", key_ref5, "ref5", st.ref4.ptr(), st.ref5.ptr(), '&');
}

PyObject* ref_str_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* s = single_arg(args, nargs, kw, "ref_str", "s");
  if (!s) return nullptr;
  if (!PyUnicode_Check(s)) {
    PyErr_Format(PyExc_TypeError, "reference must be str, not %.200s", Py_TYPE(s)->tp_name);
    return nullptr;
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return nullptr;
  }
  // Slices clamp like the host's: "}" alone gives the empty text.
  if (PyUnicode_READ_CHAR(s, n - 1) == '}') return PyUnicode_Substring(s, n < 2 ? n : 2, n - 1 < 2 ? 2 : n - 1);
  return PyUnicode_Substring(s, 1, n);
}

// The rewriting as the suffix table describes it: each listed match in
// turn replaces the first occurrence of its text in the working text.
py::str do_nums_literal(py::handle s, const std::vector<py::str>& found, py::handle nreps) {
  py::object work = py::reinterpret_borrow<py::object>(s);
  for (const py::str& mt : found) {
    py::object letter = mt[py::int_(-1)];
    py::object number = mt[py::slice(0, -1, 1)];
    py::object rep = nreps[letter].attr("format")(number);
    work = work.attr("replace")(mt, rep, 1);
  }
  return work;
}

PyObject* do_nums_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* s = single_arg(args, nargs, kw, "do_nums", "s");
  if (!s) return nullptr;
  return guarded([&]() -> PyObject* {
    State& st = state();
    static PyObject* key_nums = nullptr;
    static PyObject* key_nreps = nullptr;
    PyObject* nums_p = lookup(key_nums, "nums");
    if (!nums_p) throw py::error_already_set();
    PyObject* nreps_p = lookup(key_nreps, "nreps");
    if (!nreps_p) throw py::error_already_set();
    py::object nums = py::reinterpret_borrow<py::object>(nums_p);
    py::object nreps = py::reinterpret_borrow<py::object>(nreps_p);
    bool own_pattern = PyUnicode_Check(s) && (nums.is(st.nums) || (PyUnicode_Check(nums.ptr()) &&
                                                                    nums.equal(st.nums)));
    if (!own_pattern) {
      std::vector<py::str> found;
      for (py::handle mt : py::module_::import("re").attr("findall")(nums, py::handle(s))) found.emplace_back(py::str(mt));
      return do_nums_literal(s, found, nreps).release().ptr();
    }
    const vx::Utf8 held{py::handle(s)};
    std::string_view text = held;
    std::vector<refscan::Span> spans = refscan::suffixed_numbers(text);
    if (spans.empty()) return py::reinterpret_borrow<py::object>(s).release().ptr();

    // Position by position, as long as every replacement text used is the
    // start-up's (none holds a suffix letter, so each first occurrence is the
    // listed one). Any rebound entry takes the literal path.
    std::string out;
    out.reserve(text.size() + spans.size() * 24);
    std::size_t at = 0;
    bool literal = !PyDict_CheckExact(nreps.ptr());
    for (std::size_t i = 0; i < spans.size() && !literal; ++i) {
      const auto [b, e] = spans[i];
      unsigned char letter = static_cast<unsigned char>(text[e - 1]);
      const Replacement& rep = replacements()[letter];
      PyObject* entry = PyDict_GetItemWithError(nreps.ptr(), rep.key);
      if (!entry && PyErr_Occurred()) throw py::error_already_set();
      if (!entry || entry != rep.original) {
        literal = true;
        break;
      }
      out.append(text.substr(at, b - at));
      out += rep.head;
      out.append(text.substr(b, e - 1 - b));
      out += rep.tail;
      at = e;
    }
    if (literal) {
      std::vector<py::str> found;
      for (const auto& [b, e] : spans) found.emplace_back(make_str(text.substr(b, e - b)));
      return do_nums_literal(s, found, nreps).release().ptr();
    }
    out.append(text.substr(at));
    return make_str(out).release().ptr();
  });
}

void add_fastcall(py::module_& m, const char* name, _PyCFunctionFastWithKeywords fn, const char* doc) {
  static std::vector<PyMethodDef*> defs;  // must outlive the functions
  auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                              METH_FASTCALL | METH_KEYWORDS, doc};
  defs.push_back(def);
  PyObject* f = PyCFunction_NewEx(def, nullptr, m.attr("__name__").ptr());
  if (!f) throw py::error_already_set();
  m.attr(name) = py::reinterpret_steal<py::object>(f);
}

}  // namespace

void register_patterns(py::module_& m) {
  State& st = state();
  py::module_ re = py::module_::import("re");
  st.nums = py::str(kNums);
  m.attr("nums") = st.nums;

  py::list words;
  words.append("..");
  for (const char* c = kWordChars; *c; ++c) words.append(py::str(std::string(1, *c)));
  m.attr("words") = words;

  // The path units are ".." or one of the characters of `words`.
  std::string units = kUnits;
  st.ref1 = re.attr("compile")("\\$" + units + "+");
  st.ref2 = re.attr("compile")("\\$\\{" + units + "+\\}");
  st.ref4 = re.attr("compile")("\\&" + units + "+");
  st.ref5 = re.attr("compile")("\\&\\{" + units + "+\\}");
  m.attr("ref1") = st.ref1;
  m.attr("ref2") = st.ref2;
  m.attr("ref3") = re.attr("compile")("^[-_0-9a-zA-Z]+|^![-_0-9a-zA-Z]+");
  m.attr("ref4") = st.ref4;
  m.attr("ref5") = st.ref5;
  m.attr("brrrt") = re.attr("compile")("[bB][r]+t");

  py::dict nreps;
  for (const auto& [letter, text] : kNreps) {
    py::str entry(text);
    Replacement& r = replacements()[static_cast<unsigned char>(letter)];
    r.key = PyUnicode_InternFromString(std::string(1, letter).c_str());
    nreps[py::handle(r.key)] = entry;
    r.original = entry.inc_ref().ptr();
    std::string t(text);
    std::size_t cut = t.find("{}");
    r.head = t.substr(0, cut);
    r.tail = t.substr(cut + 2);
  }
  st.nreps = nreps;
  m.attr("nreps") = nreps;
}

void register_do_nums(py::module_& m) {
  add_fastcall(m, "do_nums", do_nums_impl, "do_nums(s)\n\nThe text with every SI-suffixed number rewritten to arithmetic.");
}

void register_ref_lists(py::module_& m) {
  add_fastcall(m, "ref_str", ref_str_impl, "ref_str(s)\n\nThe path of one reference text.");
  add_fastcall(m, "get_refs", get_refs_impl,
               "get_refs(s)\n\nThe value references of a text: plain forms, then braced forms.");
  add_fastcall(m, "get_refs_mach", get_refs_mach_impl,
               "get_refs_mach(s)\n\nThe machine references of a text: plain forms, then braced forms.");
}

}  // namespace sweepcore
