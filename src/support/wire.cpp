#include "support/wire.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"

#include "support/wire_internal.hpp"

namespace vx::wire {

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
  long long budget, size, hashed;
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

long long budget_left() { return t_budget; }

// An exact int that fits a long long, or refuse naming `what`.
long long exact_int(py::handle x, const std::string& what) {
  if (!PyLong_Check(x.ptr())) refuse("refusing " + what + " given as a " + type_name(x));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) refuse("refusing " + what + " out of range");
  return v;
}


namespace {


// The most the opcodes of a record (module, name, class, its object and their
// memo slots) may cost the general loader beyond its state alone.
constexpr long long kRecordMargin = 4096;
// A record state short enough to be decoded without a scan (kMaxDepth bytes)
// builds far less than the allowance of any message (some hundred bytes per
// opcode at most), and holds fewer keys than the bound.
static_assert(kMaxDepth * 256 + kRecordMargin <= kAllocFloor && kMaxDepth < kMaxHashedKeys);

// The module and name under which the rewritten pickle calls the checking
// function of its BUILD opcodes.
constexpr std::string_view kBuildModule = "vexil.wire";
constexpr std::string_view kBuildName = "BUILD";

// What `key` weighs as a dict key or set item (see kMaxHashedKeys), as the
// scan weighs it: a text or byte string, or a tuple or frozenset of only
// such values at any depth, what hashing it visits with its texts counted as
// nothing; any other value its expanded size, 1 a value, a text its length
// (a frozenset's own hash is kept, but is first made from its items').
// Counted up to just beyond `cap` only, so that a tuple holding one tuple
// many times over is weighed in at most `cap` steps.
struct KeyWeight {
  long long weight, size;  // weight < size: texts only
};
KeyWeight key_weight(PyObject* key, long long cap) {
  if (PyUnicode_Check(key)) return {0, std::max<long long>(PyUnicode_GET_LENGTH(key), 1)};
  if (PyBytes_Check(key)) return {0, std::max<long long>(PyBytes_GET_SIZE(key), 1)};
  if (!PyTuple_Check(key) && !PyAnySet_Check(key)) return {1, 1};
  long long weight = 1, size = 1;
  bool texts = true;
  auto add = [&](PyObject* item) {
    KeyWeight w = key_weight(item, cap - (texts ? weight : size));
    weight += w.weight;
    size += w.size;
    texts = texts && w.weight < w.size;
  };
  if (PyTuple_Check(key)) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(key) && (texts ? weight : size) <= cap; ++k) add(PyTuple_GET_ITEM(key, k));
  } else {
    Py_ssize_t pos = 0;
    PyObject* item;
    Py_hash_t hash;
    while ((texts ? weight : size) <= cap && _PySet_NextEntry(key, &pos, &item, &hash)) add(item);
  }
  return {texts ? weight : size, size};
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
          charge(size < 0 ? size : string_cost(size), what);
          return real(*a);
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
      }
      if (a.size() > 0 && PyUnicode_Check(a[0].ptr())) {
        std::string enc = a.size() == 2 && PyUnicode_Check(a[1].ptr()) ? Utf8(a[1]).str() : std::string();
        if (enc != "latin1" && enc != "latin-1" && enc != "latin_1")
          refuse("refusing " + what + " of a text other than encoded to Latin-1");
        charge(string_cost(PyUnicode_GET_LENGTH(a[0].ptr())), what);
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
        charge(string_cost(len), what);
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
          count_hashed(key_weight(key, t_hashed).weight);
        }
        if (count > budget_left() / per_item) charge(-1, what);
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
      charge(string_cost(PyUnicode_GET_LENGTH(a[0].ptr())), "a byte string");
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
  if (py::object g = numpy_guard(module, name, real)) return g;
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

// The pickle as the unpickler reads it: pieces of the message, between
// opcodes the loader puts in. Every BUILD opcode becomes a call of the
// checking function: "obj state BUILD" becomes "check obj state TUPLE2
// REDUCE", and the memo slots that held obj are filled again with what the
// call returned. FRAME opcodes are left out (their lengths no longer hold;
// they are optional). The message itself is never copied: the unpickler
// reads the pieces in place, as pickle.loads reads its bytes.
struct Pieces {
  struct Piece {
    bool own;  // in `added`, else in the message
    std::size_t at, len;
  };
  std::vector<Piece> pieces;
  std::string added;
};

Pieces rewrite(std::string_view data, const Scan& scan) {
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
  // SHORT_BINUNICODE module, SHORT_BINUNICODE name, STACK_GLOBAL.
  const std::string global = "\x8c" + std::string(1, static_cast<char>(kBuildModule.size())) + std::string(kBuildModule) +
                             "\x8c" + std::string(1, static_cast<char>(kBuildName.size())) + std::string(kBuildName) + "\x93";
  Pieces out;
  out.pieces.reserve(edits.size() * 2 + 1);
  std::size_t copied = 0;
  auto add = [&](std::string_view ops) {
    if (!out.pieces.empty() && out.pieces.back().own && out.pieces.back().at + out.pieces.back().len == out.added.size())
      out.pieces.back().len += ops.size();
    else
      out.pieces.push_back({true, out.added.size(), ops.size()});
    out.added += ops;
  };
  // A short span of the message is copied beside the opcodes put in: each
  // piece costs the unpickler two calls of the reader.
  constexpr std::size_t kShortSpan = 512;
  auto keep = [&](std::size_t to) {
    if (to > copied && to - copied <= kShortSpan) add(data.substr(copied, to - copied));
    else if (to > copied) out.pieces.push_back({false, copied, to - copied});
    copied = to;
  };
  for (const Edit& e : edits) {
    keep(e.at);
    if (e.kind == 0) {
      add(global);
    } else if (e.kind == 1) {
      std::string ops = "\x86R";  // TUPLE2 REDUCE
      for (std::uint64_t slot : e.build->memo) {
        ops += 'r';  // LONG_BINPUT
        for (int b = 0; b < 4; ++b) ops += static_cast<char>((slot >> (8 * b)) & 0xff);
      }
      add(ops);
      copied += 1;
    } else {
      copied += 9;
    }
  }
  keep(data.size());
  return out;
}

// The file the restricted unpickler reads: the pieces of a message, handed
// out in place. peek() gives the rest of the piece in hand, which the
// unpickler then reads from directly; a read across pieces (an opcode's
// argument never spans one, a frame may) is joined; readinto() copies (the
// data of a byte string, once, as pickle.loads copies it).
struct PieceReader {
  PyObject_HEAD
  PyObject* message;  // the bytes the pieces lie in
  Pieces* pieces;
  const char* base;
  std::size_t piece;  // the piece in hand
  std::size_t off;    // read so far of it
};

const char* piece_data(const PieceReader* r, const Pieces::Piece& p) {
  return p.own ? r->pieces->added.data() + p.at : r->base + p.at;
}

// Skip pieces read to their end.
void settle(PieceReader* r) {
  while (r->piece < r->pieces->pieces.size() && r->off >= r->pieces->pieces[r->piece].len) {
    ++r->piece;
    r->off = 0;
  }
}

// Copy up to `n` bytes into `to` (when not null), advancing; the count read.
std::size_t take(PieceReader* r, char* to, std::size_t n) {
  std::size_t done = 0;
  for (settle(r); done < n && r->piece < r->pieces->pieces.size(); settle(r)) {
    const Pieces::Piece& p = r->pieces->pieces[r->piece];
    std::size_t k = std::min(n - done, p.len - r->off);
    if (to) std::memcpy(to + done, piece_data(r, p) + r->off, k);
    r->off += k;
    done += k;
  }
  return done;
}

PyObject* reader_peek(PyObject* self, PyObject* const*, Py_ssize_t) {
  auto* r = reinterpret_cast<PieceReader*>(self);
  settle(r);
  if (r->piece >= r->pieces->pieces.size()) return PyBytes_FromStringAndSize(nullptr, 0);
  const Pieces::Piece& p = r->pieces->pieces[r->piece];
  return PyMemoryView_FromMemory(const_cast<char*>(piece_data(r, p)) + r->off,
                                 static_cast<Py_ssize_t>(p.len - r->off), PyBUF_READ);
}

PyObject* reader_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  auto* r = reinterpret_cast<PieceReader*>(self);
  Py_ssize_t n = nargs > 0 ? PyLong_AsSsize_t(args[0]) : -1;
  if (n == -1 && PyErr_Occurred()) return nullptr;
  std::size_t want = n < 0 ? SIZE_MAX : static_cast<std::size_t>(n);
  settle(r);
  if (r->piece < r->pieces->pieces.size()) {
    const Pieces::Piece& p = r->pieces->pieces[r->piece];
    if (want <= p.len - r->off) {  // within the piece in hand: lent, not copied
      PyObject* v = PyMemoryView_FromMemory(const_cast<char*>(piece_data(r, p)) + r->off,
                                            static_cast<Py_ssize_t>(want), PyBUF_READ);
      if (v) r->off += want;
      return v;
    }
  }
  std::size_t left = 0;
  for (std::size_t k = r->piece; k < r->pieces->pieces.size(); ++k)
    left += r->pieces->pieces[k].len - (k == r->piece ? r->off : 0);
  std::size_t len = std::min(want, left);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len));
  if (out) take(r, PyBytes_AS_STRING(out), len);
  return out;
}

PyObject* reader_readinto(PyObject* self, PyObject* buf) {
  auto* r = reinterpret_cast<PieceReader*>(self);
  Py_buffer view;
  if (PyObject_GetBuffer(buf, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  std::size_t done = take(r, static_cast<char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  return PyLong_FromSize_t(done);
}

PyObject* reader_readline(PyObject* self, PyObject*) {
  auto* r = reinterpret_cast<PieceReader*>(self);
  std::string line;
  for (settle(r); r->piece < r->pieces->pieces.size(); settle(r)) {
    const Pieces::Piece& p = r->pieces->pieces[r->piece];
    const char* s = piece_data(r, p) + r->off;
    std::size_t left = p.len - r->off;
    const void* nl = std::memchr(s, '\n', left);
    std::size_t k = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s) + 1 : left;
    line.append(s, k);
    r->off += k;
    if (nl) break;
  }
  return PyBytes_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
}

void reader_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<PieceReader*>(self);
  delete r->pieces;
  Py_XDECREF(r->message);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef reader_methods[] = {
    {"peek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&reader_peek)), METH_FASTCALL, nullptr},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&reader_read)), METH_FASTCALL, nullptr},
    {"readinto", reader_readinto, METH_O, nullptr},
    {"readline", reader_readline, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject* reader_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&reader_dealloc)},
                           {Py_tp_methods, reader_methods},
                           {0, nullptr}};
    PyType_Spec spec = {"vexil.wire.PieceReader", sizeof(PieceReader), 0, Py_TPFLAGS_DEFAULT, slots};
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type) throw py::error_already_set();
  }
  return type;
}

// A reader of `pieces` of `message` (bytes, which it keeps).
py::object piece_reader(py::handle message, Pieces&& pieces) {
  PyTypeObject* type = reader_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw py::error_already_set();
  auto* r = reinterpret_cast<PieceReader*>(obj);
  r->message = Py_NewRef(message.ptr());
  r->pieces = new Pieces(std::move(pieces));
  r->base = PyBytes_AS_STRING(message.ptr());
  r->piece = 0;
  r->off = 0;
  return py::reinterpret_steal<py::object>(obj);
}

}  // namespace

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
      Scan scan = scan_pickle(plain, alloc_limit(static_cast<long long>(n)) - kRecordMargin,
                              expand_limit(static_cast<long long>(n)));
      if (!scan.parsed || scan.over || !scan.plain || !scan.dense_memo || !scan.frames.empty() || scan.depth + 1 > kMaxDepth ||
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
  const long long size = static_cast<long long>(view.size());
  const long long limit = alloc_limit(size), expand = expand_limit(size);
  Scan scan = scan_pickle(view, limit, expand);
  if (!scan.dense_memo) refuse("refusing a message that numbers its memo slots far beyond those in use");
  if (scan.refused) refuse("refusing a message of " + std::to_string(size) + " bytes that " + scan.refused);
  if (scan.over) {
    if (scan.hashed > kMaxHashedKeys) refuse_keys(size);
    if (scan.expanded > std::min<long long>(expand, kExpandedCap - 1))
      refuse("refusing a message of " + std::to_string(size) + " bytes with a value that expands to more than " +
             std::to_string(expand) + " items");
    refuse("refusing a message of " + std::to_string(size) + " bytes that would make its receiver build " +
           "more than " + std::to_string(limit) + " bytes");
  }
  if (!scan.parsed) refuse("refusing a message that is not a complete pickle of supported opcodes");
  if (scan.depth > kMaxDepth)
    refuse("refusing a message whose values nest deeper than " + std::to_string(kMaxDepth) + " levels");
  if (scan.plain) return plain_loads()(data);
  Pieces pieces;
  if (!scan.builds.empty()) pieces = rewrite(view, scan);
  else pieces.pieces.push_back({false, 0, view.size()});
  static PyObject* load_name = PyUnicode_InternFromString("load");
  BudgetScope budget(size, scan.cost, scan.hashed);
  py::object unpickler = unpickler_class()(piece_reader(data, std::move(pieces)));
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
  if (fast) {
    if (py::object r = load_record_impl(view)) return r;
    if (py::object r = load_array_impl(view)) return r;
  }
  return load_general(view, data);
}

py::object loads(py::handle data) { return loads(data, true); }

py::object load_record(std::string_view data) { return load_record_impl(data); }

py::object load_array(std::string_view data) { return load_array_impl(data); }

namespace {

// The width the run's writer stores a text at: the item size of the type
// that hdfio's table `type_shoot` gives str, looked up at each use as the
// writer looks it up; kStoredTextWidth where the writer is not loaded or
// its entry makes no type.
long long stored_text_width() {
  PyObject* hdfio = PyImport_GetModule(py::str("Vexil.Utils.hdfio").ptr());
  if (!hdfio) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return kStoredTextWidth;
  }
  py::object writer = py::reinterpret_steal<py::object>(hdfio);
  try {
    py::object table = writer.attr("type_shoot");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    return py::cast<long long>(numpy().dtype(table[str_type]).attr("itemsize"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return kStoredTextWidth;
  }
}

}  // namespace

long long written_bytes(py::handle value, long long bound) {
  long long leaves = 0, widest = 1, text_width = -1;
  const Numpy& np = numpy();
  auto over = [&]() { return widest > 0 && leaves > bound / widest; };
  // numpy makes nested sequences deeper than its dimensions allow into
  // objects; counted so, a level is never walked twice.
  constexpr int kDeepest = 64;
  auto walk = [&](auto&& self, PyObject* v, int depth) -> void {
    if (over()) return;
    if ((PyList_Check(v) || PyTuple_Check(v)) && depth < kDeepest) {
      PyObject* seq = v;
      Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
      for (Py_ssize_t k = 0; k < n && !over(); ++k) self(self, PySequence_Fast_ITEMS(seq)[k], depth + 1);
      return;
    }
    long long items = 1, size = 16;
    if (PyUnicode_Check(v)) {
      if (text_width < 0) text_width = stored_text_width();
      size = std::max(text_width, 4 * static_cast<long long>(PyUnicode_GET_LENGTH(v)));
    } else if (PyBytes_Check(v)) {
      size = static_cast<long long>(PyBytes_GET_SIZE(v));
    } else if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(np.ndarray_type.ptr())) {
      py::handle a(v);
      if (depth < kDeepest && py::cast<std::string>(a.attr("dtype").attr("kind")) == "O") {
        // An array of objects: each item as the writer converts it.
        py::iterator it = py::iter(a.attr("flat"));
        for (; it != py::iterator::sentinel() && !over(); ++it) self(self, (*it).ptr(), depth + 1);
        return;
      }
      items = py::cast<long long>(a.attr("size"));
      size = py::cast<long long>(a.attr("itemsize"));
    }
    leaves += items;
    widest = std::max(widest, std::max<long long>(size, 1));
  };
  walk(walk, value.ptr(), 0);
  return over() ? bound + 1 : leaves * widest;
}

py::object loads(std::string_view data) {
  if (py::object r = load_record_impl(data)) return r;
  if (py::object r = load_array_impl(data)) return r;
  py::bytes copy(data.data(), data.size());
  return load_general(data, copy);
}

}  // namespace vx::wire
