#include "support/wire_internal.hpp"

#include <algorithm>
#include <climits>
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
