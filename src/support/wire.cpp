#include "support/wire.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"

namespace vx::wire {

namespace {

// The largest rewritten pickle that is given a single frame.
constexpr std::size_t kOneFrame = 64 * 1024;

// What the host allocates for what a message builds (CPython on 64 bits,
// rounded up to its allocator's steps), as the scan and the guards charge it.
constexpr long long kObjectCost = 64;     // a call's result, a small object
constexpr long long kNumberCost = 32;     // an int or a float
constexpr long long kSlotCost = 11;       // one item of a list, with its spare room and its copy while the list grows
constexpr long long kStackCost = 17;      // a slot of the unpickler's stack, and of the list it hands a container
constexpr long long kMemoCost = 16;       // a memo slot, with its spare room
constexpr long long kListCost = 80;
constexpr long long kDictCost = 80;
constexpr long long kDictItemCost = 40;   // an entry with its share of the table, while it grows
constexpr long long kSetCost = 224;
constexpr long long kSetItemCost = 64;    // a set's table is kept at most 3/5 full and grows fourfold
constexpr long long kTupleCost = 56;      // plus a slot per item
constexpr long long kStringCost = 56;     // a text or byte string, plus its characters
constexpr long long kBuildCost = 160;     // a BUILD: its note in the scan and its rewriting, plus a slot per memo slot

// Where the scan holds an expanded size (see expand_limit): above any limit
// of a message of fewer than 2**32 bytes, which the scan takes.
constexpr std::uint64_t kExpandedCap = 0xffffffffu;

// The most the opcodes of a record (module, name, class, its object and their
// memo slots) may cost the general loader beyond its state alone.
constexpr long long kRecordMargin = 4096;
// A record state short enough to be decoded without a scan (kMaxDepth bytes)
// builds far less than the allowance of any message (some hundred bytes per
// opcode at most), and holds fewer keys than the bound.
static_assert(kMaxDepth * 256 + kRecordMargin <= kAllocSlack && kMaxDepth < kMaxHashedKeys);

// The module and name under which the rewritten pickle calls the checking
// function of its BUILD opcodes.
constexpr std::string_view kBuildModule = "vexil.wire";
constexpr std::string_view kBuildName = "BUILD";

[[noreturn]] void refuse(const std::string& why) {
  raise(py::module_::import("pickle").attr("UnpicklingError").ptr(), why);
}

std::string type_name(py::handle x) { return Py_TYPE(x.ptr())->tp_name; }

// What the values built while one message is loaded may still allocate, and
// that message's size. Kept per thread: a root and a server may load in two
// threads of one process, switching between Python calls.
thread_local long long t_budget = -1;
thread_local long long t_size = 0;
thread_local long long t_hashed = 0;  // keys that are not texts it may still hold

struct BudgetScope {
  long long budget, size;
  // `spent`: what the message's plain opcodes build, as its scan found.
  long long hashed;
  // `spent`, `keys`: what the message's plain opcodes build and their keys
  // that are not texts, as its scan found.
  BudgetScope(long long message_size, long long spent, long long keys)
      : budget(t_budget), size(t_size), hashed(t_hashed) {
    t_size = message_size;
    t_budget = alloc_limit(message_size) - spent;
    t_hashed = kMaxHashedKeys - keys;
  }
  ~BudgetScope() {
    t_hashed = hashed;
    t_budget = budget;
    t_size = size;
  }
};

// Count `n` (bytes or items) of what `what` allocates against the message's
// allowance; refuse the message when it is used up.
void charge(long long n, const std::string& what) {
  if (n < 0 || n > t_budget)
    refuse("refusing a message of " + std::to_string(t_size) + " bytes that would make its receiver build " +
           what + (n < 0 ? "" : " of " + std::to_string(n) + " bytes or items"));
  t_budget -= n;
}

[[noreturn]] void refuse_keys(long long size) {
  refuse("refusing a message of " + std::to_string(size) + " bytes with more than " + std::to_string(kMaxHashedKeys) +
         " dict keys or set items that are not texts");
}

// Count `n` keys of a dict or items of a set that are not texts.
void count_hashed(long long n) {
  if (n > t_hashed) refuse_keys(t_size);
  t_hashed -= n;
}

// What hashing `key` visits: 1, or for a tuple or frozenset 1 plus what its
// items' hashes visit (a frozenset's own hash is kept, but is first made
// from its items'). Counted up to just beyond `cap` only, so that a tuple
// holding one tuple many times over is weighed in at most `cap` steps.
long long hashed_size(PyObject* key, long long cap) {
  if (!PyTuple_Check(key) && !PyAnySet_Check(key)) return 1;
  long long size = 1;
  if (PyTuple_Check(key)) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(key) && size <= cap; ++k)
      size += hashed_size(PyTuple_GET_ITEM(key, k), cap - size);
  } else {
    Py_ssize_t pos = 0;
    PyObject* item;
    Py_hash_t hash;
    while (size <= cap && _PySet_NextEntry(key, &pos, &item, &hash)) size += hashed_size(item, cap - size);
  }
  return size;
}

// An exact int that fits a long long, or refuse naming `what`.
long long exact_int(py::handle x, const std::string& what) {
  if (!PyLong_Check(x.ptr())) refuse("refusing " + what + " given as a " + type_name(x));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) refuse("refusing " + what + " out of range");
  return v;
}

// The number of items of an array shape (a tuple of counts), refused when
// it is malformed or exceeds the message's allowance.
long long shape_items(py::handle shape) {
  if (!PyTuple_Check(shape.ptr())) refuse("refusing an array shape given as a " + type_name(shape));
  long long items = 1;
  for (py::handle dim : py::reinterpret_borrow<py::tuple>(shape)) {
    long long d = exact_int(dim, "an array dimension");
    if (d < 0) refuse("refusing a negative array dimension");
    if (d != 0 && items > (t_budget + 1) / d) items = t_budget + 1;  // only ever compared with the allowance
    else items *= d;
  }
  return items;
}

struct Numpy {
  py::object dtype_type, ndarray_type, dtype;
};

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

// The record classes of Vexil.Utils.common and the fields each accepts as state.
struct Record {
  const char* name;
  std::vector<const char*> fields;
};
const std::vector<Record>& records() {
  static const std::vector<Record> all = {
      {"OP", {"op", "d"}}, {"ERROR", {"e"}}, {"MSET", {"v"}}, {"SEL_ACT", {"flag", "v"}}};
  return all;
}

// The record that `cls` is, or null. The records survive a reload of their
// module unchanged, so the classes are looked up once.
const Record* record_of(py::handle cls) {
  static std::vector<std::pair<PyObject*, const Record*>>* classes = nullptr;
  if (!classes) {
    PyObject* common = PyImport_GetModule(py::str("Vexil.Utils.common").ptr());
    if (!common) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;  // no record exists yet
    }
    py::object mod = py::reinterpret_steal<py::object>(common);
    auto found = std::make_unique<std::vector<std::pair<PyObject*, const Record*>>>();
    for (const Record& r : records()) {
      PyObject* c = PyObject_GetAttrString(mod.ptr(), r.name);
      if (!c) throw py::error_already_set();
      found->emplace_back(c, &r);  // kept for good
    }
    classes = found.release();
  }
  for (const auto& [c, r] : *classes)
    if (c == cls.ptr()) return r;
  return nullptr;
}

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
    if (count > t_budget / kFieldCost) charge(-1, "a dtype's fields");
    charge(4 * kObjectCost + 3 * kDictCost + kFieldCost * count, "a dtype's fields");
    py::list formats, offsets, titles, name_list;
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
      exact_int(PyTuple_GET_ITEM(f, 1), "a field offset");
      if (PyTuple_GET_SIZE(f) == 3 && PyTuple_GET_ITEM(f, 2) != Py_None)
        charge(kDictItemCost + kTupleCost + 24, "a dtype's field title");
      name_list.append(name);
      formats.append(fd);
      offsets.append(PyTuple_GET_ITEM(f, 1));
      titles.append(PyTuple_GET_SIZE(f) == 3 ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f, 2))
                                             : py::object(py::none()));
    }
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
    if ((order == "<" || order == ">") && py::str(out.attr("byteorder")).cast<std::string>() != "|") {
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

// What the guards read of a dtype numpy made.
struct DtypeFacts {
  bool hasobject;
  long long itemsize;
  char kind;
};
DtypeFacts read_facts(PyObject* dt);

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
    if (facts.itemsize > 0 && items > t_budget / facts.itemsize) charge(-1, "an array");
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

// A record takes as state only a mapping of its own fields. Fields are set
// as they are checked: a refused state fails the whole message, so the
// record it was set on is never handed out.
void set_record_state(py::handle obj, const Record& rec, py::handle state) {
  if (!PyDict_Check(state.ptr()))
    refuse(std::string("refusing a state for a ") + rec.name + " record that is a " + type_name(state));
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(state.ptr(), &pos, &key, &value)) {
    bool known = false;
    if (PyUnicode_CheckExact(key))
      for (const char* f : rec.fields) known = known || PyUnicode_CompareWithASCIIString(key, f) == 0;
    if (!known)
      refuse(std::string("refusing a state for a ") + rec.name + " record with a field that is not its own");
    if (PyObject_SetAttr(obj.ptr(), key, value) < 0) throw py::error_already_set();
  }
}

// What every BUILD opcode of a message turns into: a call with the object
// and its state, returning the object as built.
py::object build(py::handle obj, py::handle state) {
  if (PyType_Check(obj.ptr()))
    refuse("refusing a state for the class " + std::string(reinterpret_cast<PyTypeObject*>(obj.ptr())->tp_name));
  if (const Record* rec = record_of(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())))) {
    set_record_state(obj, *rec, state);
    return py::reinterpret_borrow<py::object>(obj);
  }
  if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(numpy().ndarray_type.ptr())) {
    set_array_state(obj, state);
    return py::reinterpret_borrow<py::object>(obj);
  }
  if (is_dtype(obj)) return rebuild_dtype(obj, state);
  refuse("refusing a state for a " + type_name(obj));
}

PyObject* build_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return vx::guarded([&]() -> PyObject* {
    if (nargs != 2) refuse("refusing a state without its object");
    return build(args[0], args[1]).release().ptr();
  });
}
PyMethodDef build_def = {"BUILD", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&build_raw)),
                         METH_FASTCALL, nullptr};

py::object admitted_global(const std::string& module, const std::string& name);

// find_class of the restricted unpickler: the checking function of the
// rewritten BUILD opcodes, or an admitted global with its guard.
PyObject* find_class_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return vx::guarded([&]() -> PyObject* {
    static PyObject* checker = PyCFunction_New(&build_def, nullptr);
    if (nargs != 2 || !PyUnicode_Check(args[0]) || !PyUnicode_Check(args[1]))
      refuse("refusing a global not named by two texts");
    if (PyUnicode_CompareWithASCIIString(args[0], kBuildModule.data()) == 0 &&
        PyUnicode_CompareWithASCIIString(args[1], kBuildName.data()) == 0)
      return Py_NewRef(checker);
    std::string m = Utf8(args[0]).str(), n = Utf8(args[1]).str();
    // Pickles of protocols 0 to 2 name the modules of the older host.
    if (m == "__builtin__") m = "builtins";
    if (m == "copy_reg") m = "copyreg";
    if (!admitted(m, n))
      refuse("refusing to unpickle '" + m + "." + n +
             "': messages may hold only plain data, numpy arrays and the common records");
    return admitted_global(m, n).release().ptr();
  });
}
PyMethodDef find_class_def = {"find_class",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&find_class_raw)),
                              METH_FASTCALL, nullptr};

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
      charge(kObjectCost + dt.itemsize, "a numpy scalar");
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

// The admitted global module.name as a message may use it: the object
// itself when calling it with any arguments builds no more than the message
// holds, else a function that checks the arguments first.
py::object guard_of(const std::string& module, const std::string& name, py::object real) {
  using Args = py::args;
  if (module == "builtins" && (name == "bytes" || name == "bytearray")) {
    // Protocols 0 to 2 write an empty byte string as bytes(); a count makes
    // a byte string of that many zeros.
    // Protocols 0 to 2 write a bytearray as its text and "latin-1"; later
    // ones as its bytes. Each is charged by what it makes before it is made.
    std::string what = "a " + name;
    return py::cpp_function([real, what](Args a) {
      if (a.size() > 0 && PyIndex_Check(a[0].ptr())) {  // anything with __index__ is taken as a count
        PyObject* count = PyNumber_Index(a[0].ptr());
        if (count) {
          long long size = exact_int(py::reinterpret_steal<py::object>(count), what + " size");
          charge(size < 0 ? size : kStringCost + size, what);
          return real(*a);
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
      }
      if (a.size() > 0 && PyUnicode_Check(a[0].ptr())) {
        std::string enc = a.size() == 2 && PyUnicode_Check(a[1].ptr()) ? Utf8(a[1]).str() : std::string();
        if (enc != "latin1" && enc != "latin-1" && enc != "latin_1")
          refuse("refusing " + what + " of a text other than encoded to Latin-1");
        charge(kStringCost + PyUnicode_GET_LENGTH(a[0].ptr()), what);
        return real(*a);
      }
      if (a.size() > 1) refuse("refusing " + what + " of more than its items");
      if (a.size() == 1) {
        // A bytes-like value (an array among them) gives its bytes, a list
        // one byte an item.
        Py_ssize_t len = -1;
        if (PyObject_CheckBuffer(a[0].ptr())) {
          Py_buffer view;
          if (PyObject_GetBuffer(a[0].ptr(), &view, PyBUF_FULL_RO) < 0) throw py::error_already_set();
          len = view.len;
          PyBuffer_Release(&view);
        } else {
          len = PyObject_Length(a[0].ptr());
          if (len < 0) {
            PyErr_Clear();
            refuse("refusing " + what + " made from a " + type_name(a[0]));
          }
        }
        charge(kStringCost + len, what);
      }
      return real(*a);
    });
  }
  if ((module == "builtins" && (name == "set" || name == "frozenset")) ||
      (module == "collections" && name == "OrderedDict")) {
    // Pickles hold these as a call with nothing or a list (or tuple) of the
    // items, or of the key-value pairs: charged by the table they make, and
    // each item (key) that is not a text counted as a key that may collide.
    bool pairs = name == "OrderedDict";
    long long per_item = pairs ? kDictItemCost : kSetItemCost;
    long long fixed = pairs ? kDictCost : kSetCost;
    std::string what = "a " + name;
    return py::cpp_function([real, what, pairs, per_item, fixed](Args a) {
      if (a.size() > 1 || (a.size() == 1 && !PyList_Check(a[0].ptr()) && !PyTuple_Check(a[0].ptr())))
        refuse("refusing " + what + " made other than from a list of its items");
      if (a.size() == 1) {
        PyObject* items = a[0].ptr();
        Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
        PyObject** item = PySequence_Fast_ITEMS(items);
        for (Py_ssize_t k = 0; k < count; ++k) {
          PyObject* key = item[k];
          if (pairs && PyTuple_Check(key) && PyTuple_GET_SIZE(key) > 0) key = PyTuple_GET_ITEM(key, 0);
          else if (pairs && PyList_Check(key) && PyList_GET_SIZE(key) > 0) key = PyList_GET_ITEM(key, 0);
          if (!PyUnicode_Check(key) && !PyBytes_Check(key)) count_hashed(hashed_size(key, t_hashed));
        }
        if (count > t_budget / per_item) charge(-1, what);
        charge(fixed + per_item * count, what);
      } else {
        charge(fixed, what);
      }
      return real(*a);
    });
  }
  if (module == "_codecs" && name == "encode") {
    // Protocols 0 to 2 write bytes as text to be encoded as Latin-1.
    return py::cpp_function([real](Args a) {
      if (a.size() != 2 || !PyUnicode_Check(a[0].ptr()) || !PyUnicode_Check(a[1].ptr()))
        refuse("refusing _codecs.encode other than of a text to Latin-1");
      std::string enc = Utf8(a[1]).str();
      if (enc != "latin1" && enc != "latin-1" && enc != "latin_1")
        refuse("refusing _codecs.encode other than of a text to Latin-1");
      charge(kStringCost + PyUnicode_GET_LENGTH(a[0].ptr()), "a byte string");
      return real(*a);
    });
  }
  if (module == "copyreg" && name == "_reconstructor") {
    // Protocols 0 and 1 make an instance of a record this way, then BUILD it.
    return py::cpp_function([](py::object cls, py::object base, py::object state) {
      if (base.ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type) || !state.is_none() || !PyType_Check(cls.ptr()) ||
          !record_of(cls))
        refuse("refusing copyreg._reconstructor other than of a record");
      PyObject* r = PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::tuple().ptr(), nullptr);
      if (!r) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(r);
    });
  }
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
  // - _frombuffer(buffer, dtype, shape, order): numpy checks that the buffer
  //   holds the shape's items and refuses dtypes holding objects; the dtype
  //   is one numpy made. A view keeps its buffer alive; a message's array
  //   under it takes no new state, a bytearray under it cannot be resized.
  if (module == "numpy" && name == "dtype") {
    // numpy's pickle of any dtype calls dtype(kind and size, False, True),
    // the kind one letter of "biufcSUVOMm" and the size in digits ("f8",
    // "U5", "V16" for a structured or sub-array dtype, "M8" for a date);
    // the rest comes in the state. numpy parses any other text into as many
    // fields or dimensions as it names, which the message would not pay for.
    return py::cpp_function([real](Args a) {
      auto pickled_form = [](py::handle t) {
        if (!PyUnicode_Check(t.ptr())) return false;
        Py_ssize_t len = PyUnicode_GET_LENGTH(t.ptr());
        if (len < 2 || len > 11) return false;
        Py_UCS4 kind = PyUnicode_READ_CHAR(t.ptr(), 0);
        if (kind >= 0x80 || std::string_view("biufcSUVOMm").find(static_cast<char>(kind)) == std::string_view::npos)
          return false;
        for (Py_ssize_t k = 1; k < len; ++k) {
          Py_UCS4 ch = PyUnicode_READ_CHAR(t.ptr(), k);
          if (ch < '0' || ch > '9') return false;
        }
        return true;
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
      if (!is_dtype(dt)) refuse("refusing an array of a " + type_name(dt));
      shape_items(shape);
      charge(kObjectCost, "an array");
      return real(buf, dt, shape, order);
    });
  }
  return real;  // complex, slice, object and the records: charged as one object by the scan
}

// The admitted global, looked up once and kept with its guard.
py::object admitted_global(const std::string& module, const std::string& name) {
  static auto* cache = new std::unordered_map<std::string, py::object>();
  std::string key = module + "." + name;
  auto it = cache->find(key);
  if (it != cache->end()) return it->second;
  // Modules already loaded are taken from sys.modules.
  py::str mod_name = str_from_utf8(module);
  PyObject* loaded = PyImport_GetModule(mod_name.ptr());
  py::object mod;
  if (loaded) mod = py::reinterpret_steal<py::object>(loaded);
  else if (PyErr_Occurred()) throw py::error_already_set();
  else mod = py::module_::import("importlib").attr("import_module")(mod_name);
  py::object g = guard_of(module, name, mod.attr(str_from_utf8(name)));
  // The records survive a reload of their module unchanged, numpy is never
  // reloaded: what was found stays valid.
  (*cache)[key] = g;
  return g;
}

// The restricted Unpickler subclass, made on first use.
py::object& unpickler_class() {
  static py::object* cls = nullptr;
  if (!cls) {
    py::module_ pickle = py::module_::import("pickle");
    py::dict ns;
    ns["__module__"] = "vexil.wire";
    ns["__qualname__"] = "RestrictedUnpickler";
    py::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object c = type_type("RestrictedUnpickler", py::make_tuple(pickle.attr("Unpickler")), ns);
    PyObject* method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(c.ptr()), &find_class_def);
    if (!method) throw py::error_already_set();
    c.attr("find_class") = py::reinterpret_steal<py::object>(method);
    cls = new py::object(c);
  }
  return *cls;
}

// The pickle with every BUILD opcode made a call of the checking function:
// "obj state BUILD" becomes "check obj state TUPLE2 REDUCE", and the memo
// slots that held obj are filled again with what the call returned. FRAME
// opcodes are left out (their lengths no longer hold; they are optional).
// A small pickle of protocol 4 or later gets one frame around all its
// opcodes instead, so that the unpickler reads it from its input in one go
// rather than opcode by opcode.
std::string rewrite(std::string_view data, const Scan& scan) {
  struct Edit {
    std::size_t at;
    int kind;  // 0: insert the checker before `at`, 1: replace the BUILD at `at`, 2: drop the FRAME at `at`
    std::size_t order;
    const Build* build;
  };
  std::vector<Edit> edits;
  edits.reserve(scan.builds.size() * 2 + scan.frames.size());
  for (std::size_t k = 0; k < scan.builds.size(); ++k) {
    edits.push_back({scan.builds[k].target, 0, k, &scan.builds[k]});
    edits.push_back({scan.builds[k].at, 1, k, &scan.builds[k]});
  }
  for (std::size_t f : scan.frames) edits.push_back({f, 2, 0, nullptr});
  // At one offset the checkers of later BUILDs (of values that enclose the
  // earlier ones) come first.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    if (a.at != b.at) return a.at < b.at;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.order > b.order;
  });
  const std::string global = "c" + std::string(kBuildModule) + "\n" + std::string(kBuildName) + "\n";
  std::string out;
  out.reserve(data.size() + scan.builds.size() * (global.size() + 8) + 9);
  std::size_t copied = 0;
  const bool framed = data.size() <= kOneFrame && data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x80 &&
                      static_cast<unsigned char>(data[1]) >= 4;
  if (framed) {
    out.append(data.substr(0, 2));  // PROTO
    out.append("\x95", 1);
    out.append(8, '\0');  // the frame's length, filled in below
    copied = 2;
  }
  for (const Edit& e : edits) {
    out.append(data.substr(copied, e.at - copied));
    copied = e.at;
    if (e.kind == 0) {
      out += global;
    } else if (e.kind == 1) {
      out += "\x86R";  // TUPLE2 REDUCE
      for (std::uint64_t slot : e.build->memo) {
        out += 'r';  // LONG_BINPUT
        for (int b = 0; b < 4; ++b) out += static_cast<char>((slot >> (8 * b)) & 0xff);
      }
      copied += 1;
    } else {
      copied += 9;
    }
  }
  out.append(data.substr(copied));
  if (framed) {
    std::uint64_t len = out.size() - 11;
    for (int b = 0; b < 8; ++b) out[3 + b] = static_cast<char>((len >> (8 * b)) & 0xff);
  }
  return out;
}

// The working tables of scan_pickle, kept per thread between messages. Kept
// small per entry: they count against what the message may cost.
struct ScanScratch {
  static constexpr std::uint32_t kNoId = ~std::uint32_t{0};
  struct Entry {
    std::int32_t depth;
    std::uint32_t start;  // offset of the first opcode that made this value
    std::uint32_t id;     // given when first put or duplicated; the same value pushed again keeps it
    // The value's expanded size: what a walk of it visits (hashing, str(),
    // comparison), a value fetched from the memo counted again each time it
    // is held. 1 for a leaf; 1 plus its items' sizes for a container or a
    // call; held at kExpandedCap.
    std::uint32_t size;
    bool text;            // a text or byte string, whose hash the host randomises
    // Built in place: a copy assembled field by field and then moved whole
    // stalls the processor on every push.
    Entry() = default;
    Entry(std::int32_t d, std::uint32_t s, std::uint32_t i, bool t, std::uint32_t z = 1)
        : depth(d), start(s), id(i), size(z), text(t) {}
  };
  struct Slot {
    std::int32_t depth;
    std::uint32_t id;
    std::uint32_t at;  // offset of the opcode that put it
    std::uint32_t size;
    bool text;
  };
  struct Put {
    std::uint32_t slot, prev;  // prev: the value's put before this one
    Put() = default;
    Put(std::uint32_t s, std::uint32_t p) : slot(s), prev(p) {}
  };
  std::vector<Entry> stack;
  std::vector<Slot> memo;
  std::vector<Put> puts;
  std::vector<std::uint32_t> last_put;  // by value id
  std::vector<std::uint64_t> slots;
  // Bytes the tables hold, counting a copy while a table grows.
  long long footprint() const {
    return 2 * static_cast<long long>(stack.size() * sizeof(Entry) + memo.size() * sizeof(Slot) +
                                      puts.size() * sizeof(Put) + last_put.size() * sizeof(std::uint32_t));
  }
};

ScanScratch& scan_scratch() {
  static thread_local ScanScratch scratch;
  return scratch;
}

// Empties the tables before a scan; after it, tables grown by a large
// message are given back rather than kept for the thread's lifetime.
struct ScratchLease {
  ScanScratch& s;
  explicit ScratchLease(ScanScratch& scratch) : s(scratch) { clear(); }
  ~ScratchLease() {
    constexpr std::size_t kKeep = 4096;
    if (s.stack.capacity() > kKeep || s.memo.capacity() > kKeep || s.puts.capacity() > kKeep ||
        s.last_put.capacity() > kKeep || s.slots.capacity() > kKeep)
      s = ScanScratch();
    else
      clear();
  }
  void clear() {
    s.stack.clear();
    s.memo.clear();
    s.puts.clear();
    s.last_put.clear();
    s.slots.clear();
  }
};

// The bytes per character of a text decoded from UTF-8 `s`, as the host
// stores it: 1, 2 or 4 by its widest character.
int text_width(const unsigned char* s, std::size_t len) {
  unsigned char top = 0;
  for (std::size_t k = 0; k < len; ++k) top |= s[k];
  if (top < 0x80) return 1;
  unsigned char lead = 0;
  for (std::size_t k = 0; k < len; ++k)
    if (s[k] >= 0xc0 && s[k] > lead) lead = s[k];
  return lead >= 0xf0 ? 4 : 2;
}

}  // namespace

// One pass over the opcodes of a pickle, simulating its stack with the
// nesting depth of each value, so that a message is judged before any of it
// is built: whether it holds only plain-data opcodes (no global, no call),
// how deep its containers nest, what building it would allocate and how many
// of its dict keys and set items are not texts. The host's unpickler builds
// nesting iteratively, but hashing or printing a value nested hundreds of
// thousands of levels deep crashes the process; such messages are refused.
// The pass also notes where each value on the stack begins and which memo
// slots hold it, so that its BUILD opcodes can be rewritten.
Scan scan_pickle(std::string_view data, long long limit) {
  Scan out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  if (n >= ScanScratch::kNoId) return out;  // offsets are kept in 32 bits
  std::size_t i = 0;
  std::size_t pos = 0;  // offset of the opcode in hand
  constexpr int kMark = -1;
  constexpr std::uint32_t kNone = ScanScratch::kNoId;
  // The tables live in per-thread scratch space, so a small message is
  // judged without allocating (every message of a request loop is).
  ScanScratch& scratch = scan_scratch();
  ScratchLease lease(scratch);
  using Entry = ScanScratch::Entry;
  using Slot = ScanScratch::Slot;
  std::vector<Entry>& stack = scratch.stack;
  // Slots are numbered densely (a put far beyond those in use ends the
  // scan), so the memo is a table indexed by slot.
  std::vector<Slot>& memo = scratch.memo;
  // The slots put for each value (some may have been put again since): a
  // chain through the log of puts, starting at the value's last put.
  std::vector<ScanScratch::Put>& puts = scratch.puts;
  std::vector<std::uint32_t>& last_put = scratch.last_put;  // by value id
  auto new_id = [&]() {
    last_put.push_back(kNone);
    return static_cast<std::uint32_t>(last_put.size() - 1);
  };
  std::size_t high_stack = 0;   // the stack's greatest height so far
  long long longest_read = 0;   // the longest single read of the unpickler so far
  auto charge = [&](long long bytes) { out.cost += bytes; };
  auto read = [&](long long bytes) {  // a read the unpickler makes as one copy
    if (bytes > longest_read) {
      out.cost += bytes - longest_read;
      longest_read = bytes;
    }
  };

  auto le = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int b = bytes - 1; b >= 0; --b) v = (v << 8) | p[at + b];
    return v;
  };
  auto skip = [&](std::uint64_t k) {
    if (k > n - i) return false;
    i += static_cast<std::size_t>(k);
    return true;
  };
  auto line = [&]() -> std::string_view {  // text argument up to a line end
    std::size_t e = i;
    while (e < n && p[e] != '\n') ++e;
    if (e >= n) return std::string_view();
    std::string_view v(data.data() + i, e - i);
    i = e + 1;
    return v;
  };
  // Expanded sizes add up to kExpandedCap at most; the largest so far is
  // kept in out.expanded.
  auto add_sizes = [&](std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = std::min<std::uint64_t>(a + b, kExpandedCap);
    if (static_cast<long long>(sum) > out.expanded) out.expanded = static_cast<long long>(sum);
    return static_cast<std::uint32_t>(sum);
  };
  auto push_at = [&](int d, std::size_t start, bool text = false, std::uint64_t size = 1) {
    if (d > out.depth) out.depth = d;
    stack.emplace_back(d, static_cast<std::uint32_t>(start), kNone, text, add_sizes(size, 0));
  };
  auto push = [&](int d) { push_at(d, pos); };
  auto push_same = [&](const Slot& s) {
    stack.emplace_back(s.depth, static_cast<std::uint32_t>(pos), s.id, s.text, s.size);
  };
  // A text or byte string of `len` bytes at `at`, `width` bytes per byte as built.
  auto push_string = [&](std::size_t at, std::size_t len, int width) {
    charge(kStringCost + static_cast<long long>(width) * static_cast<long long>(len));
    read(static_cast<long long>(len));
    push_at(0, pos, true);
    (void)at;
  };
  Entry popped{0, 0, kNone, false};
  auto pop = [&](int& d) {
    if (stack.empty() || stack.back().depth == kMark) return false;
    popped = stack.back();
    d = popped.depth;
    stack.pop_back();
    return true;
  };
  std::size_t mark_start = 0;
  long long mark_items = 0;
  std::uint64_t mark_size = 0;
  // Pop to the mark: the deepest item's depth; the items' count in
  // mark_items and their expanded sizes' sum in mark_size; with `keys`,
  // counts the items that are not texts (every one, or with `pairs` every
  // other one from the first) as hashed keys, by their expanded sizes.
  auto pop_mark = [&](int& deepest, bool keys = false, bool pairs = false) {
    deepest = 0;
    mark_size = 0;
    std::size_t m = stack.size();
    while (m > 0 && stack[m - 1].depth != kMark) --m;
    if (m == 0) return false;
    for (std::size_t k = m; k < stack.size(); ++k) {
      deepest = std::max(deepest, static_cast<int>(stack[k].depth));
      mark_size += stack[k].size;  // below 2**32 items of below 2**32 each
      if (keys && !stack[k].text && (!pairs || (k - m) % 2 == 0)) out.hashed += stack[k].size;
    }
    mark_items = static_cast<long long>(stack.size() - m);
    mark_start = stack[m - 1].start;
    stack.resize(m - 1);
    return true;
  };
  // A container on top gains items of depth d and expanded size `size`.
  auto raise_top = [&](int d, std::uint64_t size) {
    if (stack.empty() || stack.back().depth == kMark) return false;
    stack.back().size = add_sizes(stack.back().size, size);
    if (d + 1 > stack.back().depth) stack.back().depth = d + 1;
    if (stack.back().depth > out.depth) out.depth = stack.back().depth;
    return true;
  };
  auto memo_get = [&](std::uint64_t idx) {
    if (idx >= memo.size()) {
      push(0);
      return;
    }
    push_same(memo[idx]);
    if (memo[idx].at < out.first_put_got) out.first_put_got = memo[idx].at;
  };
  // Slots are numbered as the host's pickler numbers them, each new one next
  // to those in use; the unpickler's table grows to the largest number.
  auto memo_put = [&](std::uint64_t idx) {
    if (stack.empty() || stack.back().depth == kMark) return false;
    if (idx > memo.size()) {
      out.dense_memo = false;
      return false;
    }
    Entry& top = stack.back();
    if (top.id == kNone) top.id = new_id();
    if (idx == memo.size()) {
      memo.emplace_back();
      charge(kMemoCost);
    }
    Slot& slot = memo[idx];  // filled in place (see Entry)
    slot.depth = top.depth;
    slot.id = top.id;
    slot.at = static_cast<std::uint32_t>(pos);
    slot.size = top.size;
    slot.text = top.text;
    puts.emplace_back(static_cast<std::uint32_t>(idx), last_put[top.id]);
    last_put[top.id] = static_cast<std::uint32_t>(puts.size() - 1);
    return true;
  };

  out.plain = true;
  // The tables grow by some tens of bytes per opcode at most: weighed every
  // so many opcodes, they overshoot their bound by a few KiB at most. They
  // may take half the limit, which leaves room for the copies of the message.
  constexpr unsigned kWeighEvery = 64;
  unsigned until_weighed = kWeighEvery;
  const long long expand_bound = std::min<long long>(limit, kExpandedCap - 1);
  while (i < n) {
    if (stack.size() > high_stack) {
      charge(kStackCost * static_cast<long long>(stack.size() - high_stack));
      high_stack = stack.size();
    }
    if (out.cost > limit || out.hashed > kMaxHashedKeys || out.expanded > expand_bound || (--until_weighed == 0 && scratch.footprint() > limit / 2)) {
      out.over = true;
      return out;
    }
    if (until_weighed == 0) until_weighed = kWeighEvery;
    pos = i;
    unsigned char op = p[i++];
    int a = 0, b = 0, c = 0;
    switch (op) {
      case '.':  // STOP
        out.parsed = i == n && stack.size() == 1;
        return out;
      case 0x80: if (!skip(1)) return out; break;  // PROTO
      case 0x95:  // FRAME
        if (!skip(8)) return out;
        read(static_cast<long long>(std::min<std::uint64_t>(le(i - 8, 8), n)));
        out.frames.push_back(pos);
        break;
      case 'N': case 0x88: case 0x89: push(0); break;
      case 'J': if (!skip(4)) return out; charge(kNumberCost); push(0); break;
      case 'K': if (!skip(1)) return out; push(0); break;  // the host keeps these ints ready made
      case 'h': if (!skip(1)) return out; memo_get(p[i - 1]); break;
      case 'M': if (!skip(2)) return out; charge(kNumberCost); push(0); break;
      case 'G': if (!skip(8)) return out; charge(kNumberCost); push(0); break;
      case 0x8a:  // LONG1
        if (i + 1 > n || !skip(1 + static_cast<std::uint64_t>(p[i]))) return out;
        charge(kNumberCost + p[pos + 1]);
        push(0);
        break;
      case 0x8b:  // LONG4
        if (i + 4 > n || !skip(4 + le(i, 4))) return out;
        charge(kNumberCost + static_cast<long long>(le(pos + 1, 4)));
        push(0);
        break;
      case 'U': case 'C':  // SHORT_BINSTRING SHORT_BINBYTES
        if (i + 1 > n || !skip(1 + static_cast<std::uint64_t>(p[i]))) return out;
        push_string(pos + 2, p[pos + 1], 1);
        break;
      case 0x8c:  // SHORT_BINUNICODE
        if (i + 1 > n || !skip(1 + static_cast<std::uint64_t>(p[i]))) return out;
        push_string(pos + 2, p[pos + 1], text_width(p + pos + 2, p[pos + 1]));
        break;
      case 'T': case 'B':  // BINSTRING BINBYTES
        if (i + 4 > n || !skip(4 + le(i, 4))) return out;
        push_string(pos + 5, le(pos + 1, 4), 1);
        break;
      case 'X':  // BINUNICODE
        if (i + 4 > n || !skip(4 + le(i, 4))) return out;
        push_string(pos + 5, le(pos + 1, 4), text_width(p + pos + 5, le(pos + 1, 4)));
        break;
      case 0x8e: case 0x96:  // BINBYTES8 BYTEARRAY8
        if (i + 8 > n || !skip(8 + le(i, 8))) return out;
        push_string(pos + 9, le(pos + 1, 8), 1);
        if (op == 0x96) stack.back().text = false;  // mutable: never a key
        break;
      case 0x8d:  // BINUNICODE8
        if (i + 8 > n || !skip(8 + le(i, 8))) return out;
        push_string(pos + 9, le(pos + 1, 8), text_width(p + pos + 9, le(pos + 1, 8)));
        break;
      case 'I': case 'L': case 'F': {  // protocol 0 numbers
        std::string_view v = line();
        if (v.data() == nullptr) return out;
        charge(kNumberCost + static_cast<long long>(v.size()));
        push(0);
        break;
      }
      case 'S': case 'V': {  // protocol 0 strings, escaped
        std::string_view v = line();
        if (v.data() == nullptr) return out;
        push_string(0, v.size(), 4);
        break;
      }
      case ']': charge(kListCost); push(1); break;
      case '}': charge(kDictCost); push(1); break;
      case ')': push(1); break;  // the host's one empty tuple
      case 0x8f: charge(kSetCost); push(1); break;
      case '(': stack.emplace_back(kMark, static_cast<std::uint32_t>(pos), kNone, false); break;
      case 'l':  // LIST
        if (!pop_mark(a)) return out;
        charge(kListCost + kSlotCost * mark_items);
        push_at(a + 1, mark_start, false, 1 + mark_size);
        break;
      case 't':  // TUPLE
        if (!pop_mark(a)) return out;
        if (mark_items > 0) charge(kTupleCost + 8 * mark_items);
        push_at(a + 1, mark_start, false, 1 + mark_size);
        break;
      case 'd':  // DICT
        if (!pop_mark(a, true, true)) return out;
        charge(kDictCost + kDictItemCost * (mark_items / 2));
        push_at(a + 1, mark_start, false, 1 + mark_size);
        break;
      case 0x91:  // FROZENSET
        if (!pop_mark(a, true)) return out;
        charge(kSetCost + kSetItemCost * mark_items);
        push_at(a + 1, mark_start, false, 1 + mark_size);
        break;
      case 'a': if (!pop(a) || !raise_top(a, popped.size)) return out; charge(kSlotCost); break;
      case 'e':  // APPENDS
        if (!pop_mark(a) || !raise_top(a, mark_size)) return out;
        charge(kSlotCost * mark_items);
        break;
      case 'u':  // SETITEMS
        if (!pop_mark(a, true, true) || !raise_top(a, mark_size)) return out;
        charge(kDictItemCost * (mark_items / 2));
        break;
      case 0x90:  // ADDITEMS
        if (!pop_mark(a, true) || !raise_top(a, mark_size)) return out;
        charge(kSetItemCost * mark_items);
        break;
      case 's': {  // SETITEM
        if (!pop(a)) return out;
        std::uint64_t value_size = popped.size;
        if (!pop(b) || !raise_top(std::max(a, b), value_size + popped.size)) return out;
        if (!popped.text) out.hashed += popped.size;
        charge(kDictItemCost);
        break;
      }
      case 0x85: if (!pop(a)) return out; charge(kTupleCost + 8); push_at(a + 1, popped.start, false, 1 + popped.size); break;
      case 0x86: {
        if (!pop(a)) return out;
        std::uint64_t size = popped.size;
        if (!pop(b)) return out;
        charge(kTupleCost + 16);
        push_at(std::max(a, b) + 1, popped.start, false, 1 + size + popped.size);
        break;
      }
      case 0x87: {
        if (!pop(a)) return out;
        std::uint64_t size = popped.size;
        if (!pop(b)) return out;
        size += popped.size;
        if (!pop(c)) return out;
        charge(kTupleCost + 24);
        push_at(std::max({a, b, c}) + 1, popped.start, false, 1 + size + popped.size);
        break;
      }
      case '0':
        if (stack.empty()) return out;
        stack.pop_back();
        break;
      case '1': if (!pop_mark(a)) return out; break;
      case '2': {
        if (stack.empty() || stack.back().depth == kMark) return out;
        Entry& top = stack.back();
        if (top.id == kNone) top.id = new_id();  // both copies are one value
        Entry copy = top;
        copy.start = static_cast<std::uint32_t>(pos);
        stack.push_back(copy);
        break;
      }
      case 'j': if (!skip(4)) return out; memo_get(le(i - 4, 4)); break;
      case 'g': {
        std::string_view v = line();
        if (v.data() == nullptr) return out;
        memo_get(std::strtoull(std::string(v).c_str(), nullptr, 10));
        break;
      }
      case 'q': if (!skip(1) || !memo_put(p[i - 1])) return out; break;
      case 'r': if (!skip(4) || !memo_put(le(i - 4, 4))) return out; break;
      case 'p': {
        std::string_view v = line();
        if (v.data() == nullptr || v.empty() || v.size() > 19 ||
            !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          return out;
        if (!memo_put(std::strtoull(std::string(v).c_str(), nullptr, 10))) return out;
        break;
      }
      case 0x94:  // MEMOIZE: the next free slot
        if (!memo_put(memo.size())) return out;
        break;
      // Opcodes that name globals or call them: never plain.
      case 'c':  // GLOBAL
        out.plain = false;
        if (line().data() == nullptr || line().data() == nullptr) return out;
        push(0);
        break;
      case 0x93:  // STACK_GLOBAL
        out.plain = false;
        if (!pop(a) || !pop(b)) return out;
        push_at(0, popped.start);
        break;
      case 'R': case 0x81: {  // REDUCE NEWOBJ: what a call makes may hold its arguments
        out.plain = false;
        if (!pop(a)) return out;
        std::uint64_t size = popped.size;
        if (!pop(b)) return out;
        charge(kObjectCost);
        push_at(std::max(a, b) + 1, popped.start, false, 1 + size + popped.size);
        break;
      }
      case 0x92: {  // NEWOBJ_EX
        out.plain = false;
        if (!pop(a)) return out;
        std::uint64_t size = popped.size;
        if (!pop(b)) return out;
        size += popped.size;
        if (!pop(c)) return out;
        charge(kObjectCost);
        push_at(std::max({a, b, c}) + 1, popped.start, false, 1 + size + popped.size);
        break;
      }
      case 'b': {  // BUILD
        out.plain = false;
        if (!pop(a) || !raise_top(a, popped.size)) return out;
        Entry& target = stack.back();
        Build bld;
        bld.target = target.start;
        bld.at = pos;
        std::vector<std::uint64_t>& slots = scratch.slots;
        slots.clear();
        if (target.id != kNone) {
          for (std::uint32_t k = last_put[target.id]; k != kNone; k = puts[k].prev) slots.push_back(puts[k].slot);
          last_put[target.id] = kNone;
        }
        std::sort(slots.begin(), slots.end());
        slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
        std::uint32_t built = kNone;
        for (std::uint64_t slot : slots) {
          Slot& s = memo[slot];
          if (s.id != target.id) continue;  // put again for another value since
          if (built == kNone) built = new_id();
          s.id = built;
          bld.memo.push_back(slot);
          puts.emplace_back(static_cast<std::uint32_t>(slot), last_put[built]);
          last_put[built] = static_cast<std::uint32_t>(puts.size() - 1);
        }
        target.id = built;
        target.text = false;
        charge(kBuildCost + 8 * static_cast<long long>(bld.memo.size()));
        out.builds.push_back(std::move(bld));
        break;
      }
      case 'o':  // OBJ
        out.plain = false;
        if (!pop_mark(a)) return out;
        charge(kObjectCost);
        push_at(a + 1, mark_start, false, 1 + mark_size);
        break;
      case 'i':  // INST
        out.plain = false;
        if (line().data() == nullptr || line().data() == nullptr || !pop_mark(a)) return out;
        charge(kObjectCost);
        push_at(a + 1, mark_start, false, 1 + mark_size);
        break;
      case 0x82: case 0x83: case 0x84:  // EXT1 EXT2 EXT4
        out.plain = false;
        if (!skip(op == 0x82 ? 1 : op == 0x83 ? 2 : 4)) return out;
        push(0);
        break;
      default:  // persistent ids, out-of-band buffers, anything unknown
        out.plain = false;
        return out;
    }
  }
  return out;  // no STOP: not parsed
}

bool plain_pickle(std::string_view data) {
  Scan s = scan_pickle(data, alloc_limit(static_cast<long long>(data.size())));
  return s.parsed && s.plain;
}

bool admitted(std::string_view module, std::string_view name) {
  if (module == "builtins")
    return name == "complex" || name == "bytes" || name == "bytearray" || name == "set" || name == "frozenset" ||
           name == "slice" || name == "object";
  if (module == "Vexil.Utils.common") return name == "OP" || name == "ERROR" || name == "MSET" || name == "SEL_ACT";
  if (module == "numpy") return name == "ndarray" || name == "dtype";
  for (std::string_view core : {"numpy.core.multiarray", "numpy._core.multiarray"})
    if (module == core) return name == "_reconstruct" || name == "scalar";
  for (std::string_view core : {"numpy.core.numeric", "numpy._core.numeric"})
    if (module == core) return name == "_frombuffer";
  if (module == "collections") return name == "OrderedDict";
  // Protocols 0 and 1 rebuild plain objects through it; the class it is given
  // must itself have been admitted.
  if (module == "copyreg") return name == "_reconstructor";
  // Protocols 0 to 2 write bytes as a text encoded back by codecs.
  if (module == "_codecs") return name == "encode";
  return false;
}

py::bytes dumps(py::handle obj) {
  static py::object* dump = nullptr;
  static py::object* protocol = nullptr;
  if (!dump) {
    py::module_ pickle = py::module_::import("pickle");
    dump = new py::object(pickle.attr("dumps"));
    protocol = new py::object(pickle.attr("DEFAULT_PROTOCOL"));
  }
  static const long level = PyLong_AsLong(protocol->ptr());
  if (PyFloat_CheckExact(obj.ptr()) && (level == 4 || level == 5)) {
    // What the host's pickler writes for a float: PROTO, one FRAME, BINFLOAT, STOP.
    char out[21] = {'\x80', static_cast<char>(level), '\x95', 10, 0, 0, 0, 0, 0, 0, 0, 'G'};
    if (PyFloat_Pack8(PyFloat_AS_DOUBLE(obj.ptr()), out + 12, 0) < 0) throw py::error_already_set();
    out[20] = '.';
    return py::bytes(out, sizeof out);
  }
  PyObject* args[] = {obj.ptr(), protocol->ptr()};
  PyObject* r = PyObject_Vectorcall(dump->ptr(), args, 2, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(r);
}

namespace {

py::object& plain_loads() {
  static py::object* f = new py::object(py::module_::import("pickle").attr("loads"));
  return *f;
}

py::object decode_small_plain(std::string_view data, std::size_t own_at);

// The working tables of decode_small_plain and the state text of
// load_record_impl, kept between messages and used with the GIL held. A use
// while they are in use gets its own: the collector may run a finalizer that
// loads a message (or lets another thread load one) while one is decoded.
struct DecodeScratch {
  std::vector<py::object> stack, memo;
  std::vector<char> early;
  std::vector<std::size_t> marks;
  bool busy = false;
};
DecodeScratch t_decode;

struct DecodeLease {
  DecodeScratch& s;
  explicit DecodeLease(DecodeScratch& scratch) : s(scratch) { s.busy = true; }
  ~DecodeLease() {
    constexpr std::size_t kKeep = 256;
    s.stack.clear();  // references dropped while the thread holds the GIL
    s.memo.clear();
    s.early.clear();
    s.marks.clear();
    if (s.stack.capacity() > kKeep || s.memo.capacity() > kKeep || s.marks.capacity() > kKeep) {
      std::vector<py::object>().swap(s.stack);
      std::vector<py::object>().swap(s.memo);
      std::vector<char>().swap(s.early);
      std::vector<std::size_t>().swap(s.marks);
    }
    s.busy = false;
  }
};

struct StateText {
  std::string text;
  bool busy = false;
};
StateText t_state_text;

// pickle.loads of a plain pickle held in `data`.
py::object plain_load(std::string_view data) {
  PyObject* b = PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
  if (!b) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(b);
  PyObject* r = PyObject_Vectorcall(plain_loads().ptr(), &b, 1, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A plain pickle of the few opcodes the host's pickler writes for small
// containers of numbers and texts, built as the host's unpickler builds it;
// null on any other opcode or form, which is then left to the scan and the
// host's unpickler: a pickle that is incomplete, reaches below its first
// value on the stack, puts a memo slot beyond those in use, reads a slot
// last put before `own_at`, reads a container from the memo or makes a
// tuple a dict key.
py::object decode_small_plain(std::string_view data, std::size_t own_at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  DecodeScratch own;
  DecodeLease lease(t_decode.busy ? own : t_decode);
  std::vector<py::object>& stack = lease.s.stack;
  std::vector<py::object>& memo = lease.s.memo;
  std::vector<char>& early = lease.s.early;  // by slot: last put before own_at
  std::vector<std::size_t>& marks = lease.s.marks;
  std::size_t pos = 0;
  std::size_t i = 0;
  auto le = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int b = bytes - 1; b >= 0; --b) v = (v << 8) | p[at + b];
    return v;
  };
  auto have = [&](std::size_t k) { return k <= n - i; };
  auto push = [&](PyObject* o) {
    if (!o) throw py::error_already_set();
    stack.push_back(py::reinterpret_steal<py::object>(o));
  };
  auto floor = [&]() { return marks.empty() ? std::size_t{0} : marks.back(); };
  auto put = [&](std::uint64_t idx) {
    if (stack.size() <= floor() || idx > memo.size()) return false;
    if (idx == memo.size()) {
      memo.push_back(stack.back());
      early.push_back(pos < own_at);
    } else {
      memo[idx] = stack.back();
      early[idx] = pos < own_at;
    }
    return true;
  };
  auto text = [&](std::size_t len) {
    push(PyUnicode_DecodeUTF8(data.data() + i, static_cast<Py_ssize_t>(len), "surrogatepass"));
    i += len;
  };
  auto tuple_of = [&](std::size_t from) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(stack.size() - from));
    if (!t) throw py::error_already_set();
    for (std::size_t k = from; k < stack.size(); ++k)
      PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(k - from), stack[k].release().ptr());
    stack.resize(from);
    push(t);
  };
  // Where the items of a container opcode start on the stack, the container
  // itself lying just below them: the top `single` values, or with `marked`
  // all those above the last mark; 0 when the stack does not hold them so.
  auto items_from = [&](bool marked, std::size_t single) -> std::size_t {
    if (!marked) return stack.size() < floor() + single + 1 ? 0 : stack.size() - single;
    if (marks.empty() || marks.back() < 1) return 0;
    std::size_t from = marks.back();
    if (marks.size() > 1 && marks[marks.size() - 2] >= from) return 0;
    return from;
  };
  while (i < n) {
    pos = i;
    unsigned char op = p[i++];
    switch (op) {
      case 0x80:
        if (!have(1) || p[i] > 5) return py::object();
        ++i;
        break;
      case '.':
        if (i != n || stack.size() != 1 || !marks.empty()) return py::object();
        return std::move(stack.back());
      case 'N': push(Py_NewRef(Py_None)); break;
      case 0x88: push(Py_NewRef(Py_True)); break;
      case 0x89: push(Py_NewRef(Py_False)); break;
      case 'K':
        if (!have(1)) return py::object();
        push(PyLong_FromLong(p[i]));
        i += 1;
        break;
      case 'M':
        if (!have(2)) return py::object();
        push(PyLong_FromLong(static_cast<long>(le(i, 2))));
        i += 2;
        break;
      case 'J':
        if (!have(4)) return py::object();
        push(PyLong_FromLong(static_cast<std::int32_t>(static_cast<std::uint32_t>(le(i, 4)))));
        i += 4;
        break;
      case 'G':
        if (!have(8)) return py::object();
        {
          double v = PyFloat_Unpack8(data.data() + i, 0);
          if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
          push(PyFloat_FromDouble(v));
        }
        i += 8;
        break;
      case 0x8c:
        if (!have(1) || !have(1 + std::size_t{p[i]})) return py::object();
        i += 1;
        text(p[i - 1]);
        break;
      case 'X':
        if (!have(4) || !have(4 + le(i, 4))) return py::object();
        i += 4;
        text(le(i - 4, 4));
        break;
      case ']': push(PyList_New(0)); break;
      case '}': push(PyDict_New()); break;
      case ')': push(PyTuple_New(0)); break;
      case '(': marks.push_back(stack.size()); break;
      case 0x85: case 0x86: case 0x87: {
        std::size_t k = op - 0x84;
        if (stack.size() < floor() + k) return py::object();
        tuple_of(stack.size() - k);
        break;
      }
      case 't':
        if (marks.empty()) return py::object();
        {
          std::size_t from = marks.back();
          marks.pop_back();
          tuple_of(from);
        }
        break;
      case 'a': case 'e': {
        std::size_t from = items_from(op == 'e', 1);
        if (from == 0) return py::object();
        PyObject* list = stack[from - 1].ptr();
        if (!PyList_CheckExact(list)) return py::object();
        for (std::size_t k = from; k < stack.size(); ++k)
          if (PyList_Append(list, stack[k].ptr()) < 0) throw py::error_already_set();
        stack.resize(from);
        if (op == 'e') marks.pop_back();
        break;
      }
      case 's': case 'u': {
        std::size_t from = items_from(op == 'u', 2);
        if (from == 0) return py::object();
        if ((stack.size() - from) % 2 != 0) return py::object();
        PyObject* dict = stack[from - 1].ptr();
        if (!PyDict_CheckExact(dict)) return py::object();
        for (std::size_t k = from; k < stack.size(); k += 2)
          if (PyTuple_Check(stack[k].ptr())) return py::object();  // its hash walks it: left to the scan
        for (std::size_t k = from; k < stack.size(); k += 2)
          if (PyDict_SetItem(dict, stack[k].ptr(), stack[k + 1].ptr()) < 0) throw py::error_already_set();
        stack.resize(from);
        if (op == 'u') marks.pop_back();
        break;
      }
      case 0x94:
        if (!put(memo.size())) return py::object();
        break;
      case 'q':
        if (!have(1) || !put(p[i])) return py::object();
        i += 1;
        break;
      case 'r':
        if (!have(4) || !put(le(i, 4))) return py::object();
        i += 4;
        break;
      case 'h': case 'j': {
        int w = op == 'h' ? 1 : 4;
        if (!have(static_cast<std::size_t>(w))) return py::object();
        std::uint64_t idx = le(i, w);
        i += static_cast<std::size_t>(w);
        if (idx >= memo.size() || !memo[idx] || early[idx]) return py::object();
        // A container held twice may expand far beyond the message: left
        // to the scan, which counts it each time it is held.
        PyObject* got = memo[idx].ptr();
        if (PyTuple_Check(got) || PyList_Check(got) || PyDict_Check(got)) return py::object();
        stack.push_back(memo[idx]);
        break;
      }
      case '0':
        if (stack.size() <= floor()) return py::object();
        stack.pop_back();
        break;
      default:
        return py::object();
    }
  }
  return py::object();
}

// The class a message names as Vexil.Utils.common.`name` when it is a
// record, as the general loader finds it; null for any other name.
py::object record_class(std::string_view name) {
  static std::vector<std::pair<std::string, py::object>>* found = new std::vector<std::pair<std::string, py::object>>();
  for (const auto& [n, c] : *found)
    if (n == name) return c;
  if (!admitted("Vexil.Utils.common", name)) return py::object();
  py::object cls = admitted_global("Vexil.Utils.common", std::string(name));
  if (!PyType_Check(cls.ptr()) || !record_of(cls)) return py::object();
  found->emplace_back(std::string(name), cls);  // as admitted_global, kept for good
  return cls;
}

// A message that is one record with a dict of plain data as its state, as
// the host's pickler writes it (protocol 4 or later):
//   PROTO [FRAME] module name STACK_GLOBAL () NEWOBJ state BUILD STOP
// with memo puts after any of the first five. Such a message (every request
// a root sends) is built here without the general loader: the state is
// loaded as plain data on its own, then handed to the record as the
// rewritten BUILD would hand it. The state's opcodes are scanned again by
// themselves, after puts of one None into the slots the record's opcodes
// filled, so that its memo slots keep their numbers (or decoded so, when
// short); the state may read none of those slots, nor reach below its own
// values on the stack. Null
// when the message has another form, or when anything fails: the general
// loader then has the last word.
py::object load_record_impl(std::string_view data) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  if (n < 4 || p[0] != 0x80 || p[1] < 4 || p[n - 2] != 'b' || p[n - 1] != '.') return py::object();
  const std::size_t end = n - 2;  // the BUILD
  std::size_t i = 2;
  std::string puts;  // the memo puts among the record's opcodes, in order
  auto take_puts = [&]() {
    for (;;) {
      if (i < end && p[i] == 0x94) {
        puts.append(data.substr(i, 1));
        i += 1;
      } else if (i + 2 <= end && p[i] == 'q') {
        puts.append(data.substr(i, 2));
        i += 2;
      } else if (i + 5 <= end && p[i] == 'r') {
        puts.append(data.substr(i, 5));
        i += 5;
      } else {
        return;
      }
    }
  };
  auto take_text = [&](std::string_view& v) {
    if (i + 2 > end || p[i] != 0x8c || i + 2 + p[i + 1] > end) return false;
    v = data.substr(i + 2, p[i + 1]);
    i += 2 + p[i + 1];
    take_puts();
    return true;
  };
  auto take_op = [&](unsigned char op) {
    if (i >= end || p[i] != op) return false;
    ++i;
    take_puts();
    return true;
  };
  if (i + 9 <= end && p[i] == 0x95) i += 9;  // FRAME
  std::string_view module, name;
  if (!take_text(module) || !take_text(name) || !take_op(0x93) || !take_op(')') || !take_op(0x81)) return py::object();
  if (module != "Vexil.Utils.common") return py::object();
  const std::size_t state_at = i;

  StateText own_text;
  StateText& held = t_state_text.busy ? own_text : t_state_text;
  struct Hold {
    StateText& t;
    ~Hold() {
      if (t.text.capacity() > 4096) std::string().swap(t.text);
      t.busy = false;
    }
  } hold{held};
  held.busy = true;
  std::string& plain = held.text;
  plain.clear();
  plain.reserve(2 + puts.size() + 2 + (end - state_at) + 1);
  plain.append(data.substr(0, 2));  // PROTO
  if (!puts.empty()) {
    plain += 'N';
    plain += puts;
    plain += '0';  // POP
  }
  const std::size_t own_at = plain.size();
  plain.append(data.substr(state_at, end - state_at));
  plain += '.';
  try {
    py::object cls = record_class(name);
    if (!cls) return py::object();
    // A state of the decoder's opcodes, too short to nest too deep, is
    // judged as it is decoded; any other is scanned first.
    const bool short_state = plain.size() <= static_cast<std::size_t>(kMaxDepth);
    py::object state;
    if (short_state) state = decode_small_plain(plain, own_at);
    if (!state) {
      // Within what the general loader allows the whole message, less what
      // the record's own opcodes may cost there: a state near the bound is
      // left to the general loader.
      Scan scan = scan_pickle(plain, alloc_limit(static_cast<long long>(n)) - kRecordMargin);
      if (!scan.parsed || !scan.plain || !scan.dense_memo || !scan.frames.empty() || scan.depth + 1 > kMaxDepth ||
          scan.first_put_got < own_at)
        return py::object();
      if (!short_state) state = decode_small_plain(plain, own_at);
      if (!state) state = plain_load(plain);
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!type->tp_new) return py::object();
    static PyObject* no_args = PyTuple_New(0);
    PyObject* obj = type->tp_new(type, no_args, nullptr);
    if (!obj) throw py::error_already_set();
    return build(py::reinterpret_steal<py::object>(obj), state);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
}

py::object load_general(std::string_view view, py::handle data) {
  Scan scan = scan_pickle(view, alloc_limit(static_cast<long long>(view.size())));
  if (!scan.dense_memo) refuse("refusing a message that numbers its memo slots far beyond those in use");
  if (scan.over) {
    if (scan.hashed > kMaxHashedKeys) refuse_keys(static_cast<long long>(view.size()));
    if (scan.expanded > std::min<long long>(expand_limit(static_cast<long long>(view.size())), kExpandedCap - 1))
      refuse("refusing a message of " + std::to_string(view.size()) + " bytes with a value that expands to more than " +
             std::to_string(expand_limit(static_cast<long long>(view.size()))) + " items");
    refuse("refusing a message of " + std::to_string(view.size()) + " bytes that would make its receiver build " +
           "more than " + std::to_string(alloc_limit(static_cast<long long>(view.size()))) + " bytes");
  }
  if (!scan.parsed) refuse("refusing a message that is not a complete pickle of supported opcodes");
  if (scan.depth > kMaxDepth)
    refuse("refusing a message whose values nest deeper than " + std::to_string(kMaxDepth) + " levels");
  if (scan.plain) return plain_loads()(data);
  py::object source = py::reinterpret_borrow<py::object>(data);
  if (!scan.builds.empty()) {
    std::string rewritten = rewrite(view, scan);
    source = py::bytes(rewritten.data(), rewritten.size());
  }
  static py::object* bytes_io = nullptr;
  if (!bytes_io) bytes_io = new py::object(py::module_::import("io").attr("BytesIO"));
  static PyObject* load_name = PyUnicode_InternFromString("load");
  BudgetScope budget(static_cast<long long>(view.size()), scan.cost, scan.hashed);
  py::object unpickler = unpickler_class()((*bytes_io)(source));
  PyObject* r = PyObject_CallMethodNoArgs(unpickler.ptr(), load_name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object loads(py::handle data, bool fast) {
  char* buf = nullptr;
  Py_ssize_t len = 0;
  py::bytes owned;
  if (!PyBytes_Check(data.ptr())) {
    owned = py::bytes(py::reinterpret_borrow<py::object>(data));
    data = owned;
  }
  if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) < 0) throw py::error_already_set();
  std::string_view view(buf, static_cast<std::size_t>(len));
  if (fast)
    if (py::object r = load_record_impl(view)) return r;
  return load_general(view, data);
}

py::object loads(py::handle data) { return loads(data, true); }

py::object load_record(std::string_view data) { return load_record_impl(data); }

py::object loads(std::string_view data) {
  if (py::object r = load_record_impl(data)) return r;
  py::bytes copy(data.data(), data.size());
  return load_general(data, copy);
}

}  // namespace vx::wire
