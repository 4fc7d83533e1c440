#include "support/wire_internal.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/hosttext.hpp"

namespace vx::wire {

namespace {

// The number of items of an array shape (a tuple of counts), refused when
// it is malformed or exceeds the message's allowance.
long long shape_items(py::handle shape) {
  if (!PyTuple_Check(shape.ptr())) refuse("refusing an array shape given as a " + type_name(shape));
  long long items = 1;
  for (py::handle dim : py::reinterpret_borrow<py::tuple>(shape)) {
    long long d = exact_int(dim, "an array dimension");
    if (d < 0) refuse("refusing a negative array dimension");
    if (d != 0 && items > (budget_left() + 1) / d) items = budget_left() + 1;  // only ever compared with the allowance
    else items *= d;
  }
  return items;
}

}  // namespace

const Numpy& numpy() {
  static Numpy* np = nullptr;
  if (!np) {
    py::module_ m = py::module_::import("numpy");
    np = new Numpy{m.attr("dtype"), m.attr("ndarray"), m.attr("dtype")};
  }
  return *np;
}

bool is_dtype(py::handle x) {
  int r = PyObject_IsInstance(x.ptr(), numpy().dtype_type.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Stands for numpy.ndarray in a message: it can be handed to _reconstruct but
// not called, so no message creates an array of a size of its choosing.
py::object& ndarray_token() {
  static py::object* token = new py::object(py::module_::import("builtins").attr("object")());
  return *token;
}

// What the guards read of a dtype numpy made.
struct DtypeFacts {
  bool hasobject;
  long long itemsize;
  char kind;
};
DtypeFacts read_facts(PyObject* dt);
DtypeFacts facts_of(PyObject* dt);

// The checks of one field against another that numpy may make for one
// dtype of fields holding objects (some tens of nanoseconds each).
constexpr long long kMaxFieldChecks = 1LL << 22;

// A dtype state as numpy's pickles hold it, turned back into a dtype by
// numpy's own constructor from the description it carries: the kind and
// size come from the dtype already made from its type string, the byte
// order, fields, sub-array and metadata from the state. Flags, offsets
// checks and sizes are numpy's to compute; the state's own are not used.
py::object rebuild_dtype(py::handle made, py::handle state) {
  auto bad = [](const std::string& why) { refuse("refusing a dtype state that " + why); };
  if (!PyTuple_Check(state.ptr())) bad("is a " + type_name(state));
  py::tuple st = py::reinterpret_borrow<py::tuple>(state);
  long long version = st.size() ? exact_int(st[0], "a dtype state version") : 0;
  if (!((version == 3 && st.size() == 8) || (version == 4 && st.size() == 9)))
    bad("has no known form");
  py::object endian = st[1], subarray = st[2], names = st[3], fields = st[4];
  long long elsize = exact_int(st[5], "a dtype size");
  long long flags = exact_int(st[7], "dtype flags");
  std::string order = PyUnicode_Check(endian.ptr()) ? Utf8(endian).str() : std::string();
  if (order.size() != 1 || std::string_view("<>|=").find(order[0]) == std::string_view::npos)
    bad("has no byte order");
  std::string kind = py::str(made.attr("char"));
  py::object extra = version == 4 ? py::object(st[8]) : py::object(py::none());
  py::object metadata = extra;
  const Numpy& np = numpy();
  py::object out;
  if (!names.is_none()) {
    if (kind != "V") bad("gives fields to a dtype of kind " + kind);
    if (!PyTuple_Check(names.ptr()) || !PyDict_Check(fields.ptr())) bad("holds malformed fields");
    // What numpy and this make per field (about 145 bytes, measured): a slot
    // in each of four lists and in the names, an entry in the fields dict
    // and its tuple (another entry and tuple for a title); and the dtype
    // with its dicts.
    constexpr long long kFieldCost = 4 * 8 + 8 + kDictItemCost + kTupleCost + 24;
    long long count = static_cast<long long>(PyTuple_GET_SIZE(names.ptr()));
    if (count > budget_left() / kFieldCost) charge(-1, "a dtype's fields");
    charge(4 * kObjectCost + 3 * kDictCost + kFieldCost * count, "a dtype's fields");
    py::list formats, offsets, titles, name_list;
    // numpy checks that no field overlaps one holding objects, each such
    // field against every other, when a field starts before the end of
    // those before it: that work is bounded.
    long long end = 0, holding = 0;
    bool out_of_order = false;
    for (py::handle name : names) {
      if (!PyUnicode_Check(name.ptr())) bad("names a field with a " + type_name(name));
      PyObject* f = PyDict_GetItemWithError(fields.ptr(), name.ptr());
      if (!f) {
        if (PyErr_Occurred()) throw py::error_already_set();
        bad("names a field it does not describe");
      }
      if (!PyTuple_Check(f) || PyTuple_GET_SIZE(f) < 2 || PyTuple_GET_SIZE(f) > 3) bad("holds a malformed field");
      py::handle fd = PyTuple_GET_ITEM(f, 0);
      if (!is_dtype(fd)) bad("gives a field a " + type_name(fd));
      long long offset = exact_int(PyTuple_GET_ITEM(f, 1), "a field offset");
      DtypeFacts field = facts_of(fd.ptr());
      out_of_order = out_of_order || offset < end;
      const long long size = std::max(field.itemsize, 0LL);
      end = std::max(end, offset > LLONG_MAX - size ? LLONG_MAX : offset + size);
      holding += field.hasobject ? 1 : 0;
      if (PyTuple_GET_SIZE(f) == 3 && PyTuple_GET_ITEM(f, 2) != Py_None)
        charge(kDictItemCost + kTupleCost + 24, "a dtype's field title");
      name_list.append(name);
      formats.append(fd);
      offsets.append(PyTuple_GET_ITEM(f, 1));
      titles.append(PyTuple_GET_SIZE(f) == 3 ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f, 2))
                                             : py::object(py::none()));
    }
    if (out_of_order && holding * count > kMaxFieldChecks)
      bad("holds " + std::to_string(holding) + " fields of objects among " + std::to_string(count) +
          " out of the order of their offsets");
    py::dict spec;
    spec["names"] = name_list;
    spec["formats"] = formats;
    spec["offsets"] = offsets;
    spec["titles"] = titles;
    spec["itemsize"] = st[5];
    out = np.dtype(spec, py::arg("align") = py::bool_((flags & 0x80) != 0));
  } else if (!subarray.is_none()) {
    if (kind != "V") bad("gives a sub-array to a dtype of kind " + kind);
    if (!PyTuple_Check(subarray.ptr()) || PyTuple_GET_SIZE(subarray.ptr()) != 2) bad("holds a malformed sub-array");
    py::tuple sub = py::reinterpret_borrow<py::tuple>(subarray);
    if (!is_dtype(sub[0])) bad("gives a sub-array a " + type_name(sub[0]));
    py::object shape = PyLong_Check(sub[1].ptr()) ? py::make_tuple(sub[1]) : py::object(sub[1]);
    shape_items(shape);
    charge(2 * kObjectCost + kTupleCost + 8 * static_cast<long long>(PyTuple_GET_SIZE(shape.ptr())),
           "a dtype's sub-array");
    out = np.dtype(py::make_tuple(sub[0], sub[1]));
  } else {
    out = py::reinterpret_borrow<py::object>(made);
    if (kind == "M" || kind == "m") {
      // (metadata, (unit, count, 1, 1)) since version 4.
      if (version != 4 || !PyTuple_Check(extra.ptr()) || PyTuple_GET_SIZE(extra.ptr()) != 2)
        bad("gives a date or time no unit");
      py::tuple ex = py::reinterpret_borrow<py::tuple>(extra);
      metadata = ex[0];
      if (!PyTuple_Check(ex[1].ptr()) || PyTuple_GET_SIZE(ex[1].ptr()) != 4 || !PyBytes_Check(ex[1][py::int_(0)].ptr()))
        bad("gives a date or time a malformed unit");
      std::string unit = py::bytes(ex[1][py::int_(0)]);
      long long count = exact_int(ex[1][py::int_(1)], "a time unit count");
      if (unit.empty() || unit.size() > 8 || count < 1 ||
          !std::all_of(unit.begin(), unit.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
        bad("gives a date or time a malformed unit");
      charge(2 * kObjectCost, "a dtype");
      if (unit != "generic")
        out = np.dtype(kind + "8[" + (count == 1 ? "" : std::to_string(count)) + unit + "]");
    }
    // A byte order numpy gives as "=" is the machine's own: asked again for
    // it, numpy would make an equal dtype.
    const char native = PY_LITTLE_ENDIAN ? '<' : '>';
    std::string now = (order == "<" || order == ">") ? py::str(out.attr("byteorder")).cast<std::string>() : "|";
    if (now != "|" && now[0] != order[0] && !(now == "=" && order[0] == native)) {
      charge(2 * kObjectCost, "a dtype");
      out = out.attr("newbyteorder")(order);
    }
    if (elsize > 0 && py::cast<long long>(out.attr("itemsize")) != elsize) bad("gives its dtype another size");
  }
  if (!metadata.is_none()) {
    if (!PyDict_Check(metadata.ptr())) bad("holds metadata that is a " + type_name(metadata));
    // numpy keeps a copy of the dict.
    charge(2 * kObjectCost + kDictCost + kDictItemCost * static_cast<long long>(PyDict_GET_SIZE(metadata.ptr())),
           "a dtype's metadata");
    out = np.dtype(out, py::arg("metadata") = metadata);
  }
  return out;
}

// A reply of many scalars names one dtype for all: the facts of the last
// dtype read are kept with a reference to it, so that its address stays its
// own. Read and written with the GIL held only.
DtypeFacts facts_of(PyObject* dt) {
  static PyObject* last = nullptr;
  static DtypeFacts facts{};
  if (dt != last) {
    DtypeFacts f = read_facts(dt);
    Py_INCREF(dt);
    Py_XSETREF(last, dt);
    facts = f;
  }
  return facts;
}

DtypeFacts read_facts(PyObject* dt) {
  static PyObject* hasobject = PyUnicode_InternFromString("hasobject");
  static PyObject* itemsize = PyUnicode_InternFromString("itemsize");
  static PyObject* kind = PyUnicode_InternFromString("kind");
  py::object objects = py::reinterpret_steal<py::object>(PyObject_GetAttr(dt, hasobject));
  if (!objects) throw py::error_already_set();
  py::object size = py::reinterpret_steal<py::object>(PyObject_GetAttr(dt, itemsize));
  if (!size) throw py::error_already_set();
  py::object k = py::reinterpret_steal<py::object>(PyObject_GetAttr(dt, kind));
  if (!k) throw py::error_already_set();
  if (!PyUnicode_Check(k.ptr()) || PyUnicode_GET_LENGTH(k.ptr()) != 1) refuse("refusing a dtype without a kind");
  return {objects.ptr() == Py_True, exact_int(size, "a dtype size"),
          static_cast<char>(PyUnicode_READ_CHAR(k.ptr(), 0))};
}

// An array state (version, shape, dtype, Fortran order, data) checked against
// itself before numpy applies it: the dtype is one numpy made, and the data
// holds exactly the shape's items (a list for dtypes holding objects, bytes
// for the others). A state reaches only an empty array, as numpy's pickle
// gives one to the array _reconstruct made: an array that already holds items
// may be lent to a view or a structured scalar, which would go on reading the
// memory a new state frees.
void set_array_state(py::handle arr, py::handle state) {
  auto bad = [](const std::string& why) { refuse("refusing an array state that " + why); };
  if (py::cast<long long>(arr.attr("size")) != 0) bad("would replace the items of an array");
  if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 5) bad("has no known form");
  py::tuple st = py::reinterpret_borrow<py::tuple>(state);
  if (exact_int(st[0], "an array state version") != 1) bad("has no known version");
  long long items = shape_items(st[1]);
  py::handle dt = st[2];
  if (!is_dtype(dt)) bad("gives its array a " + type_name(dt));
  py::handle data = st[4];
  DtypeFacts facts = facts_of(dt.ptr());
  if (facts.hasobject) {
    if (!PyList_Check(data.ptr()) || PyList_GET_SIZE(data.ptr()) != items) bad("does not hold one value per item");
    if (facts.itemsize > 0 && items > budget_left() / facts.itemsize) charge(-1, "an array");
    charge(std::max(items, items * facts.itemsize), "an array");
  } else {
    long long itemsize = facts.itemsize;
    if (!PyBytes_Check(data.ptr()) ||
        (itemsize > 0 ? PyBytes_GET_SIZE(data.ptr()) / itemsize != items || PyBytes_GET_SIZE(data.ptr()) % itemsize
                      : PyBytes_GET_SIZE(data.ptr()) != 0))
      bad("does not hold its items' bytes");
    charge(std::max<long long>(items, PyBytes_GET_SIZE(data.ptr())), "an array");
  }
  static PyObject* name = PyUnicode_InternFromString("__setstate__");
  PyObject* r = PyObject_CallMethodOneArg(arr.ptr(), name, state.ptr());
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

namespace {

// scalar(dtype, data) of numpy (`real`), given exactly what numpy's own
// pickle of a scalar holds: for a dtype without objects, a byte string of
// exactly one item; for a structured dtype holding objects, a 0-d array of
// that dtype (which numpy reads in place, and which no later state can
// replace: states reach only empty arrays). Without data numpy would make the
// scalar from zeros, and for a dtype of size 0 first set that dtype's size to
// 1 (a dtype numpy shares process-wide); a plain object dtype makes no scalar
// at all (numpy hands back the data itself). Neither is ever pickled, so
// both are refused, and numpy never reads memory it was not given.
PyObject* scalar_guard(PyObject* real, PyObject* const* args, Py_ssize_t nargs) {
  return vx::guarded([&]() -> PyObject* {
    if (nargs != 2 || !is_dtype(args[0])) refuse("refusing a numpy scalar other than of a dtype and its data");
    DtypeFacts dt = facts_of(args[0]);
    if (!dt.hasobject) {
      if (!PyBytes_Check(args[1])) refuse("refusing a numpy scalar made from a " + type_name(args[1]));
      if (PyBytes_GET_SIZE(args[1]) != dt.itemsize) refuse("refusing a numpy scalar whose data is not one item");
      charge(dt.itemsize, "a numpy scalar");  // its header was charged by the scan, as any call's result
    } else {
      if (dt.kind != 'V') refuse("refusing a numpy scalar of an object dtype");
      PyObject* arr = args[1];
      if (Py_TYPE(arr) != reinterpret_cast<PyTypeObject*>(numpy().ndarray_type.ptr()))
        refuse("refusing a numpy scalar made from a " + type_name(arr));
      py::handle a(arr);
      py::object adt = a.attr("dtype");
      if (py::cast<long long>(a.attr("ndim")) != 0 || py::cast<long long>(a.attr("size")) != 1 ||
          !adt.equal(py::handle(args[0])) || py::cast<long long>(adt.attr("itemsize")) != dt.itemsize)
        refuse("refusing a numpy scalar whose data is not one item of its dtype");
      charge(kObjectCost, "a numpy scalar");
    }
    return PyObject_Vectorcall(real, args, static_cast<std::size_t>(nargs), nullptr);
  });
}
PyMethodDef scalar_def = {"scalar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&scalar_guard)),
                          METH_FASTCALL, nullptr};


}  // namespace

py::object numpy_guard(const std::string& module, const std::string& name, py::object real) {
  using Args = py::args;
  // Whether an argument can make numpy read memory it was not given, for each
  // admitted numpy global and for the states numpy's pickles apply:
  // - numpy.dtype(type string, align, copy): only the short type strings
  //   numpy's pickle writes, which it parses reading nothing else. Its state is never applied (rebuild_dtype makes a new dtype from
  //   the description), so flags, offsets and sizes are numpy's own.
  // - numpy.ndarray: a token, never called; only _reconstruct takes it.
  // - _reconstruct: only as numpy pickles an array, _reconstruct(ndarray,
  //   (0,), b"b"), which makes an empty array. Another shape would give an
  //   array of memory numpy never wrote, sent back on the next read.
  // - an array's state: its data holds exactly the shape's items (their
  //   bytes, or one object per item), and it reaches only an empty array (an
  //   array with items may back a view or a structured scalar, which would go
  //   on reading the memory the new state frees).
  // - scalar(dtype, data): the data holds exactly one item (scalar_guard).
  // - _frombuffer(buffer, dtype, shape, order): the buffer is a byte string
  //   or a bytearray, as numpy's pickle holds it (any other, an array of
  //   objects among them, would lend memory the message never gave, such as
  //   object pointers); numpy checks that it holds the shape's items and
  //   refuses dtypes holding objects; the dtype is one numpy made. A view
  //   keeps its buffer alive; a bytearray under it cannot be resized.
  if (module == "numpy" && name == "dtype") {
    // numpy's pickle of any dtype calls dtype(kind and size, False, True),
    // the kind one letter of "biufcSUVOMm" and the size in digits ("f8",
    // "U5", "V16" for a structured or sub-array dtype, "M8" for a date);
    // the rest comes in the state. numpy parses any other text into as many
    // fields or dimensions as it names, which the message would not pay for.
    return py::cpp_function([real](Args a) {
      // The size must fit numpy's item size (a C int, 4 bytes a character
      // for "U"): numpy takes a larger one modulo 2**32, and a dtype of a
      // negative size makes it read memory outside any array.
      auto pickled_form = [](py::handle t) {
        if (!PyUnicode_Check(t.ptr())) return false;
        Py_ssize_t len = PyUnicode_GET_LENGTH(t.ptr());
        if (len < 2 || len > 11) return false;
        Py_UCS4 kind = PyUnicode_READ_CHAR(t.ptr(), 0);
        if (kind >= 0x80 || std::string_view("biufcSUVOMm").find(static_cast<char>(kind)) == std::string_view::npos)
          return false;
        long long size = 0;
        for (Py_ssize_t k = 1; k < len; ++k) {
          Py_UCS4 ch = PyUnicode_READ_CHAR(t.ptr(), k);
          if (ch < '0' || ch > '9') return false;
          size = size * 10 + (ch - '0');  // 10 digits at most
        }
        return (kind == 'U' ? 4 : 1) * size <= INT_MAX;
      };
      if (a.size() < 1 || a.size() > 3 || !pickled_form(a[0]))
        refuse("refusing numpy.dtype other than of a type string as numpy pickles one");
      for (std::size_t i = 1; i < a.size(); ++i)
        if (!PyBool_Check(a[i].ptr())) refuse("refusing numpy.dtype with flags other than True or False");
      charge(2 * kObjectCost, "a dtype");
      return real(*a);
    });
  }
  if (module == "numpy" && name == "ndarray") return ndarray_token();
  if (name == "_reconstruct") {
    // numpy's pickle of an array always starts from an empty one,
    // _reconstruct(ndarray, (0,), b"b"), and gives it its items with the
    // state that follows. Any other shape would hand the receiver an array of
    // memory numpy never wrote.
    return py::cpp_function([real](py::object subtype, py::object shape, py::object code) {
      if (subtype.ptr() != ndarray_token().ptr()) refuse("refusing _reconstruct of a " + type_name(subtype));
      bool empty = PyTuple_Check(shape.ptr()) && PyTuple_GET_SIZE(shape.ptr()) == 1 &&
                   PyLong_CheckExact(PyTuple_GET_ITEM(shape.ptr(), 0)) &&
                   PyLong_AsLong(PyTuple_GET_ITEM(shape.ptr(), 0)) == 0;
      bool code_b = (PyBytes_Check(code.ptr()) && PyBytes_GET_SIZE(code.ptr()) == 1 && PyBytes_AS_STRING(code.ptr())[0] == 'b') ||
                    (PyUnicode_Check(code.ptr()) && PyUnicode_CompareWithASCIIString(code.ptr(), "b") == 0);
      if (!empty || !code_b) refuse("refusing _reconstruct other than of an empty array, as numpy pickles one");
      charge(kObjectCost, "an array");
      return real(numpy().ndarray_type, shape, code);
    });
  }
  if (name == "scalar") {
    // A plain C function (a reply may hold many scalars) whose self is numpy's own.
    PyObject* f = PyCFunction_New(&scalar_def, real.ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
  }
  if (name == "_frombuffer") {
    return py::cpp_function([real](py::object buf, py::object dt, py::object shape, py::object order) {
      if (!PyBytes_CheckExact(buf.ptr()) && !PyByteArray_CheckExact(buf.ptr()))
        refuse("refusing an array over a " + type_name(buf));
      if (!is_dtype(dt)) refuse("refusing an array of a " + type_name(dt));
      shape_items(shape);
      charge(kObjectCost, "an array");
      return real(buf, dt, shape, order);
    });
  }
  return py::object();
}

}  // namespace vx::wire

namespace vx::wire {

namespace {

// The most dimensions a message's array has for the shortcut below (numpy's
// own bound); one with more is left to the general loader and to numpy.
constexpr int kShortcutDims = 32;

// What the general loader may charge a plain array message (below) beyond
// its data: its opcodes, their memo slots, texts and calls, the dtype and
// the array made from them, its shape at kShortcutDims ints. Its data
// counts at most three times (the byte string, its one read, the array's
// items); a message's allowance covers that for any size, so the shortcut
// never meets a charge the general loader would refuse. Nor the bounds of
// keys, depth and expanded size: it holds no keys, nests three deep, and
// its largest value is its data.
constexpr long long kArrayMargin = 4096;
static_assert(kAllocFactor >= 4 && kAllocFloor >= 4 * kArrayMargin, "3 x size + margin within alloc_limit(size)");

// The opcodes of a message as the host's pickler writes a plain array,
// read one at a time; FRAME opcodes are passed over wherever an opcode may
// start, as the general loader passes over them. Each read consumes its
// opcode when it matches, else leaves the reader where it failed.
struct OpReader {
  const unsigned char* p;
  std::size_t n, i;

  void frames() {
    while (n - i >= 9 && p[i] == 0x95) i += 9;
  }
  bool op(unsigned char c) {
    frames();
    if (i >= n || p[i] != c) return false;
    ++i;
    return true;
  }
  // One opcode with its argument, given whole.
  bool exact(std::string_view ops) {
    frames();
    if (n - i < ops.size() || std::memcmp(p + i, ops.data(), ops.size()) != 0) return false;
    i += ops.size();
    return true;
  }
  bool memoized() { return op(0x94); }
  // SHORT_BINUNICODE, then MEMOIZE.
  bool text(std::string_view& v) {
    if (!op(0x8c) || i >= n || n - i - 1 < p[i]) return false;
    v = std::string_view(reinterpret_cast<const char*>(p) + i + 1, p[i]);
    i += 1 + std::size_t{p[i]};
    return memoized();
  }
  bool text_is(std::string_view want) {
    std::string_view v;
    return text(v) && v == want;
  }
  std::uint64_t le(std::size_t at, int bytes) const {
    std::uint64_t v = 0;
    for (int b = bytes - 1; b >= 0; --b) v = (v << 8) | p[at + b];
    return v;
  }
  // A count as the pickler writes one below 2**31: BININT1, BININT2, BININT.
  bool count(long long& v) {
    frames();
    if (i >= n) return false;
    const int width = p[i] == 'K' ? 1 : p[i] == 'M' ? 2 : p[i] == 'J' ? 4 : 0;
    if (width == 0 || n - i - 1 < static_cast<std::size_t>(width)) return false;
    v = static_cast<long long>(le(i + 1, width));
    if (width == 4) v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    if (v < 0) return false;
    i += 1 + static_cast<std::size_t>(width);
    return true;
  }
  // A byte string (or with `bytearray`, a bytearray too) of any length, then
  // MEMOIZE; `is_bytearray` says which it is.
  bool data(bool bytearray, const char*& at, std::size_t& len, bool& is_bytearray) {
    frames();
    if (i >= n) return false;
    const unsigned char o = p[i];
    const int width = o == 'C' ? 1 : o == 'B' ? 4 : (o == 0x8e || (o == 0x96 && bytearray)) ? 8 : 0;
    if (width == 0 || n - i - 1 < static_cast<std::size_t>(width)) return false;
    const std::uint64_t k = le(i + 1, width);
    if (k > n - i - 1 - static_cast<std::size_t>(width)) return false;
    at = reinterpret_cast<const char*>(p) + i + 1 + width;
    len = static_cast<std::size_t>(k);
    is_bytearray = o == 0x96;
    i += 1 + static_cast<std::size_t>(width) + len;
    return memoized();
  }
};

// What a plain array message describes.
struct PlainArray {
  std::string_view module;  // of the numpy function it calls
  std::string_view type;    // the dtype's kind and size, as "f8"
  char byteorder = 0;
  long long dims[kShortcutDims];
  int ndim = 0;
  bool frombuffer = false;  // the protocol-5 form
  bool fortran = false;
  const char* data = nullptr;
  std::size_t len = 0;
  bool bytearray = false;
};

// An array's shape as the pickler writes a tuple of counts: EMPTY_TUPLE;
// TUPLE1 to TUPLE3, then MEMOIZE; or MARK, more counts, TUPLE, MEMOIZE.
bool read_shape(OpReader& r, PlainArray& a) {
  if (r.op(')')) return true;
  const bool marked = r.op('(');
  long long d = 0;
  while (r.count(d)) {
    if (a.ndim == kShortcutDims) return false;
    a.dims[a.ndim++] = d;
  }
  if (marked ? a.ndim <= 3 || !r.op('t') : a.ndim == 0 || !r.op(static_cast<unsigned char>(0x84 + a.ndim))) return false;
  return r.memoized();
}

// numpy.dtype, already named, called as numpy's pickle of a plain dtype
// calls it, then given its state: (type, False, True) and
// (3, byte order, None, None, None, -1, -1, 0).
bool read_dtype(OpReader& r, PlainArray& a) {
  std::string_view order;
  if (!r.text(a.type) || !r.op(0x89) || !r.op(0x88) || !r.op(0x87) || !r.memoized() || !r.op('R') || !r.memoized() ||
      !r.op('(') || !r.exact("K\x03") || !r.text(order) || order.size() != 1 ||
      std::string_view("<>|").find(order[0]) == std::string_view::npos)
    return false;
  a.byteorder = order[0];
  for (std::string_view ops : {"N", "N", "N", "J\xff\xff\xff\xff", "J\xff\xff\xff\xff"})
    if (!r.exact(ops)) return false;
  return r.exact(std::string_view("K\x00", 2)) && r.op('t') && r.memoized() && r.op('b');
}

// The message of one array as the host's pickler writes numpy's pickle of
// it, in one of its two forms:
//   protocol 4 (and 5 for an array neither C- nor F-contiguous):
//     _reconstruct(ndarray, (0,), b"b") BUILT with (1, shape, dtype, fortran, bytes)
//   protocol 5, in band:
//     _frombuffer(bytearray or bytes, dtype, shape, "C" or "F")
// with MEMOIZE wherever the pickler puts one.
bool read_plain_array(std::string_view message, PlainArray& a) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(message.data());
  if (message.size() < 4 || p[0] != 0x80 || (p[1] != 4 && p[1] != 5)) return false;
  OpReader r{p, message.size(), 2};
  std::string_view name;
  if (!r.text(a.module) || !r.text(name) || !r.op(0x93) || !r.memoized()) return false;
  if ((a.module == "numpy.core.multiarray" || a.module == "numpy._core.multiarray") && name == "_reconstruct") {
    bool is_bytearray = false;
    if (!r.text_is("numpy") || !r.text_is("ndarray") || !r.op(0x93) || !r.memoized() || !r.exact(std::string_view("K\x00", 2)) ||
        !r.op(0x85) || !r.memoized() || !r.exact("C\x01" "b") || !r.memoized() || !r.op(0x87) || !r.memoized() ||
        !r.op('R') || !r.memoized() || !r.op('(') || !r.exact("K\x01") || !read_shape(r, a) ||
        // numpy's name, memoized as the fourth slot
        !r.exact("h\x03") || !r.text_is("dtype") || !r.op(0x93) || !r.memoized() || !read_dtype(r, a))
      return false;
    if (r.op(0x88)) a.fortran = true;
    else if (!r.op(0x89)) return false;
    if (!r.data(false, a.data, a.len, is_bytearray) || !r.op('t') || !r.memoized() || !r.op('b')) return false;
  } else if ((a.module == "numpy.core.numeric" || a.module == "numpy._core.numeric") && name == "_frombuffer") {
    std::string_view order;
    if (!r.op('(') || !r.data(true, a.data, a.len, a.bytearray) || !r.text_is("numpy") || !r.text_is("dtype") ||
        !r.op(0x93) || !r.memoized() || !read_dtype(r, a) || !read_shape(r, a) || !r.text(order) ||
        (order != "C" && order != "F") || !r.op('t') || !r.memoized() || !r.op('R') || !r.memoized())
      return false;
    a.frombuffer = true;
    a.fortran = order == "F";
  } else {
    return false;
  }
  return r.op('.') && r.i == r.n;
}

// The dtype a message describes by its kind and size ("f8") and byte order
// as the general loader would make it (equal, and of the same byte order),
// when it is a plain number type: bool, int, unsigned, float or complex,
// with its size in bytes in `itemsize`. Null for any other. The few there
// are are made once and shared, as numpy shares its own.
py::object plain_dtype(std::string_view type, char byteorder, long long& itemsize) {
  if (type.size() < 2 || type.size() > 3 || std::string_view("biufc").find(type[0]) == std::string_view::npos)
    return py::object();
  long long size = 0;
  for (char c : type.substr(1)) {
    if (c < '0' || c > '9') return py::object();
    size = size * 10 + (c - '0');
  }
  itemsize = size;
  std::string key = std::string(1, byteorder) + std::string(type);
  static auto* made = new std::vector<std::pair<std::string, py::object>>();
  for (const auto& [k, dt] : *made)
    if (k == key) return dt;
  PyObject* dt = nullptr;
  PyObject* text = PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
  if (text) {
    dt = PyObject_CallOneArg(numpy().dtype.ptr(), text);
    Py_DECREF(text);
  }
  if (!dt) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();  // not a type numpy knows by that name: the general loader says so
    return py::object();
  }
  py::object out = py::reinterpret_steal<py::object>(dt);
  DtypeFacts facts = read_facts(dt);
  if (facts.hasobject || facts.kind != type[0] || facts.itemsize != size) return py::object();
  made->emplace_back(std::move(key), out);  // kept for good: a few dozen at most
  return out;
}

// numpy's `name` in its module `module` as the general loader finds it,
// when that module is loaded; null otherwise.
py::object numpy_function(std::string_view module, const char* name) {
  struct Found {
    std::string module;
    const char* name;  // the literal its caller names it by, compared by address
    py::object function;
  };
  static auto* found = new std::vector<Found>();
  for (const Found& f : *found)
    if (f.name == name && f.module == module) return f.function;
  PyObject* mod = PyImport_GetModule(str_from_utf8(module).ptr());
  if (!mod) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  PyObject* f = PyObject_GetAttrString(mod, name);
  Py_DECREF(mod);
  if (!f) throw py::error_already_set();
  found->push_back({std::string(module), name, py::reinterpret_steal<py::object>(f)});
  return found->back().function;
}

// The array a plain array message describes, made by the calls numpy's
// pickle makes with the values it holds, as the general loader would make
// them after its checks.
py::object make_plain_array(const PlainArray& a, py::handle dtype) {
  PyObject* shape = PyTuple_New(a.ndim);
  if (!shape) throw py::error_already_set();
  py::object held_shape = py::reinterpret_steal<py::object>(shape);
  for (int k = 0; k < a.ndim; ++k) {
    PyObject* d = PyLong_FromLongLong(a.dims[k]);
    if (!d) throw py::error_already_set();
    PyTuple_SET_ITEM(shape, k, d);
  }
  const Py_ssize_t len = static_cast<Py_ssize_t>(a.len);
  if (a.frombuffer) {
    py::object frombuffer = numpy_function(a.module, "_frombuffer");
    if (!frombuffer) return py::object();
    PyObject* buf = a.bytearray ? PyByteArray_FromStringAndSize(a.data, len) : PyBytes_FromStringAndSize(a.data, len);
    if (!buf) throw py::error_already_set();
    py::object held_buf = py::reinterpret_steal<py::object>(buf);
    static PyObject* order_c = PyUnicode_InternFromString("C");
    static PyObject* order_f = PyUnicode_InternFromString("F");
    PyObject* args[] = {buf, dtype.ptr(), shape, a.fortran ? order_f : order_c};
    PyObject* r = PyObject_Vectorcall(frombuffer.ptr(), args, 4, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  py::object reconstruct = numpy_function(a.module, "_reconstruct");
  if (!reconstruct) return py::object();
  // _reconstruct(ndarray, (0,), b"b"): an empty array
  static PyObject* empty_args = Py_BuildValue("(O(i)y)", numpy().ndarray_type.ptr(), 0, "b");
  if (!empty_args) throw py::error_already_set();
  PyObject* arr = PyObject_Call(reconstruct.ptr(), empty_args, nullptr);
  if (!arr) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(arr);
  PyObject* data = PyBytes_FromStringAndSize(a.data, len);
  if (!data) throw py::error_already_set();
  static PyObject* version = PyLong_FromLong(1);
  py::object state = py::reinterpret_steal<py::object>(
      PyTuple_Pack(5, version, shape, dtype.ptr(), a.fortran ? Py_True : Py_False, data));
  Py_DECREF(data);
  if (!state) throw py::error_already_set();
  static PyObject* setstate = PyUnicode_InternFromString("__setstate__");
  PyObject* r = PyObject_CallMethodOneArg(arr, setstate, state.ptr());
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
  return out;
}

}  // namespace

py::object load_array_impl(std::string_view message) {
  PlainArray a;
  if (!read_plain_array(message, a)) return py::object();
  try {
    long long bytes = 0;
    py::object dtype = plain_dtype(a.type, a.byteorder, bytes);
    if (!dtype) return py::object();
    // Its data holds exactly the shape's items.
    for (int k = 0; k < a.ndim; ++k)
      if (__builtin_mul_overflow(bytes, a.dims[k], &bytes)) return py::object();
    if (bytes != static_cast<long long>(a.len)) return py::object();
    return make_plain_array(a, dtype);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();  // the general loader has the last word
  }
}

}  // namespace vx::wire
