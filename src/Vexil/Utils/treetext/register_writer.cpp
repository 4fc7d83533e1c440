// The tab-indented writer. Dispatch goes through the module's DFUNC table,
// read by name at every call; where an entry is still one of the module's own
// writers the value is written here directly into one UTF-8 buffer, so a
// whole tree becomes one text without a host call per value. An entry that a
// script adds or replaces is called as a host function.
#include <charconv>

#include "textform.hpp"
#include "treetext.hpp"

namespace treetext {

namespace {

enum class Kind { None, Bool, Int, Float, String, List, Dict, Other };

// The seven writers as bound at start-up, to recognise them in DFUNC.
PyObject* g_writers[7] = {};

Kind kind_of_writer(PyObject* f) {
  for (int i = 0; i < 7; ++i)
    if (g_writers[i] == f) return static_cast<Kind>(i);
  return Kind::Other;
}

class Writer {
 public:
  Writer() : dfunc_(global("DFUNC")) {}

  // Text of `v` at depth `idt`, looked up in DFUNC by exact type.
  void value(PyObject* v, long long idt) {
    Descent d(" while writing a settings document");
    py::object f = entry_for(v);
    write_as(kind_of_writer(f.ptr()), f, v, idt);
  }

  void write_as(Kind k, const py::object& f, PyObject* v, long long idt) {
    switch (k) {
      case Kind::None: out_ += "null"; break;
      case Kind::Bool: boolean(v); break;
      case Kind::Int: integer(v); break;
      case Kind::Float: floating(v); break;
      case Kind::String: string(v); break;
      case Kind::List: list(v, idt); break;
      case Kind::Dict: dict(v, idt); break;
      case Kind::Other: other(f, v, idt); break;
    }
  }

  // DFUNC[type(v)]; "cant dump" when the type has no entry.
  py::object entry_for(PyObject* v) {
    PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(v));
    if (PyDict_CheckExact(dfunc_.ptr())) {
      PyObject* f = PyDict_GetItemWithError(dfunc_.ptr(), t);
      if (f) return py::reinterpret_borrow<py::object>(f);
      if (PyErr_Occurred()) throw py::error_already_set();
      fail_check(fmt("cant dump {} object", py::handle(t)));
      PyErr_SetObject(PyExc_KeyError, t);
      throw py::error_already_set();
    }
    int has = PySequence_Contains(dfunc_.ptr(), t);
    if (has < 0) throw py::error_already_set();
    if (!has) fail_check(fmt("cant dump {} object", py::handle(t)));
    PyObject* f = PyObject_GetItem(dfunc_.ptr(), t);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
  }

  void boolean(PyObject* v) {
    if (!dbool_) dbool_ = global("DBOOL");
    PyObject* s = PyObject_GetItem(dbool_.ptr(), v);
    if (!s) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(s);
    append_result(text);
  }

  void integer(PyObject* v) {
    if (PyLong_CheckExact(v)) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (!overflow) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, x);
        out_.append(buf, r.ptr);
        return;
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::str s{py::handle(v)};  // wider than 64 bits: the host's digits
    append_text(out_, s.ptr());
  }

  void floating(PyObject* v) {
    double x = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    append_float(out_, x);
  }

  void string(PyObject* v) {
    if (!PyUnicode_Check(v)) {
      fail(PyExc_TypeError, fmt("dumpString - {} is not a text", py::handle(reinterpret_cast<PyObject*>(Py_TYPE(v)))));
    }
    append_quoted(out_, v);
  }

  void tabs(long long n) {
    if (n > 0) out_.append(static_cast<std::size_t>(n), '\t');
  }

  // Any sequence with a length; a list is read in place, by index, so a
  // writer that changes it while it is written cannot make us read freed items.
  void list(PyObject* v, long long idt) {
    py::object seq;
    if (PyList_Check(v) || PyTuple_Check(v)) {
      seq = py::reinterpret_borrow<py::object>(v);
    } else {
      PyObject* f = PySequence_Fast(v, "dumpList - the value is not a sequence");
      if (!f) throw py::error_already_set();
      seq = py::reinterpret_steal<py::object>(f);
    }
    PyObject* s = seq.ptr();
    bool lines = false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(s); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(s, i);
      if (PyList_CheckExact(item) || PyDict_CheckExact(item)) {
        lines = true;
        break;
      }
    }
    const long long inner = idt + 1;
    if (!lines) {
      out_ += '[';
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(s); ++i) {
        if (i) out_ += ',';
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(s, i));
        value(item.ptr(), inner);
      }
      out_ += ']';
      return;
    }
    out_ += "[\n";
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(s); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(s, i));
      tabs(inner);
      value(item.ptr(), inner);
      if (i + 1 < PySequence_Fast_GET_SIZE(s)) out_ += ',';
      out_ += '\n';
    }
    tabs(idt);
    out_ += ']';
  }

  // Any mapping with keys() and lookup by key; a plain dictionary is walked
  // directly in its insertion order.
  void dict(PyObject* v, long long idt) {
    const long long inner = idt + 1;
    out_ += "{\n";
    bool first = true;
    auto entry = [&](PyObject* k, PyObject* val) {
      if (!first) out_ += ",\n";
      first = false;
      tabs(inner);
      if (PyUnicode_CheckExact(k)) {
        append_quoted(out_, k);
      } else {
        fail_check(fmt("dumpDict - cant hash {} in json", py::handle(reinterpret_cast<PyObject*>(Py_TYPE(k)))));
        py::str ks(py::handle{k});
        append_quoted(out_, ks.ptr());
      }
      out_ += ':';
      value(val, inner);
    };
    if (PyDict_CheckExact(v)) {
      Py_ssize_t pos = 0;
      PyObject *k, *val;
      while (PyDict_Next(v, &pos, &k, &val)) {
        py::object kh = py::reinterpret_borrow<py::object>(k);
        py::object vh = py::reinterpret_borrow<py::object>(val);
        entry(kh.ptr(), vh.ptr());
      }
    } else {
      py::object keys = py::reinterpret_borrow<py::object>(v).attr("keys")();
      for (py::handle k : keys) {
        PyObject* val = PyObject_GetItem(v, k.ptr());
        if (!val) throw py::error_already_set();
        py::object vh = py::reinterpret_steal<py::object>(val);
        entry(k.ptr(), vh.ptr());
      }
    }
    if (!first) out_ += '\n';
    tabs(idt);
    out_ += '}';
  }

  // An entry a script put into DFUNC: called as (value, depth).
  void other(const py::object& f, PyObject* v, long long idt) {
    py::object text = f(py::handle(v), idt);
    append_result(text);
  }

  void append_result(const py::object& text) {
    if (!PyUnicode_Check(text.ptr()))
      fail(PyExc_TypeError, fmt("can only concatenate str (not \"{}\") to str",
                                py::handle(reinterpret_cast<PyObject*>(Py_TYPE(text.ptr()))).attr("__name__")));
    append_text(out_, text.ptr());
  }

  py::object result() {
    PyObject* s = decode_buffer(out_);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
  }

 private:
  py::object dfunc_;
  py::object dbool_;
  std::string out_;
};

// One of the seven per-kind writers called from a script.
py::object write_one(Kind k, py::handle target, long long idt) {
  Writer w;
  w.write_as(k, py::object(), target.ptr(), idt);
  return w.result();
}

}  // namespace

py::object dumps(py::handle target, long long idt) {
  Writer w;
  py::object f = w.entry_for(target.ptr());
  Kind k = kind_of_writer(f.ptr());
  if (k == Kind::Other) return f(target, idt);  // its text, unchanged
  {
    Descent d(" while writing a settings document");
    w.write_as(k, f, target.ptr(), idt);
  }
  return w.result();
}

void register_writer(py::module_& m) {
  py::dict dbool;
  dbool[py::bool_(true)] = "true";
  dbool[py::bool_(false)] = "false";
  m.attr("DBOOL") = dbool;

  static const char* const names[7] = {"dumpNone", "dumpBool", "dumpInt", "dumpFloat",
                                       "dumpString", "dumpList", "dumpDict"};
  static const char* const docs[7] = {
      "null",
      "the DBOOL entry of a boolean",
      "the decimal digits of a whole number",
      "the host's text form of a float (Infinity, -Infinity, NaN for the others)",
      "a text in double quotes, JSON-escaped",
      "a list on one line, or one item per line when an item is a list or dictionary",
      "a dictionary, one entry per line",
  };
  for (int i = 0; i < 7; ++i) {
    const Kind k = static_cast<Kind>(i);
    m.def(
        names[i], [k](py::object target, long long idt) { return write_one(k, target, idt); }, py::arg("target"),
        py::arg("idt"), docs[i]);
    g_writers[i] = m.attr(names[i]).ptr();
    Py_INCREF(g_writers[i]);  // lives as long as the process
  }

  py::dict dfunc;
  dfunc[py::handle(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)))] = m.attr("dumpNone");
  dfunc[py::handle(reinterpret_cast<PyObject*>(&PyBool_Type))] = m.attr("dumpBool");
  dfunc[py::handle(reinterpret_cast<PyObject*>(&PyLong_Type))] = m.attr("dumpInt");
  dfunc[py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type))] = m.attr("dumpFloat");
  dfunc[py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))] = m.attr("dumpString");
  dfunc[py::handle(reinterpret_cast<PyObject*>(&PyList_Type))] = m.attr("dumpList");
  dfunc[py::handle(reinterpret_cast<PyObject*>(&PyDict_Type))] = m.attr("dumpDict");
  m.attr("DFUNC") = dfunc;

  m.def("dumps", [](py::object target, long long idt) { return dumps(target, idt); }, py::arg("target"),
        py::arg("idt") = 0, "Text of a settings tree in the tab-indented layout, starting at depth idt.");
}

}  // namespace treetext
