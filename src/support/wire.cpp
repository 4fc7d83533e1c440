#include "support/wire.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>
#include <string>

#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"

namespace vx::wire {

namespace {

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
    vx::add_method(c, "find_class", [](py::object self, py::str module, py::str name) -> py::object {
      std::string m = Utf8(module).str(), n = Utf8(name).str();
      // Pickles of protocols 0 to 2 name the modules of the older host.
      if (m == "__builtin__") m = "builtins";
      if (m == "copy_reg") m = "copyreg";
      if (!admitted(m, n)) {
        py::object err = py::module_::import("pickle").attr("UnpicklingError");
        std::string msg = "refusing to unpickle '" + m + "." + n +
                          "': messages may hold only plain data, numpy arrays and the common records";
        raise(err.ptr(), msg);
      }
      // Modules already loaded are taken from sys.modules.
      py::str mod_name = str_from_utf8(m);
      PyObject* loaded = PyImport_GetModule(mod_name.ptr());
      if (loaded) return py::reinterpret_steal<py::object>(loaded).attr(name);
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::module_::import("importlib").attr("import_module")(mod_name).attr(name);
    });
    cls = new py::object(c);
  }
  return *cls;
}

}  // namespace

// One pass over the opcodes of a pickle, simulating its stack with the
// nesting depth of each value, so that a message is judged before any of it
// is built: whether it holds only plain-data opcodes (no global, no call),
// and how deep its containers nest. The host's unpickler builds nesting
// iteratively, but hashing or printing a value nested hundreds of thousands
// of levels deep crashes the process; such messages are refused.
Scan scan_pickle(std::string_view data) {
  Scan out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  constexpr int kMark = -1;
  std::vector<int> stack;
  std::unordered_map<std::uint64_t, int> memo;
  std::uint64_t memo_next = 0;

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
  auto push = [&](int d) {
    if (d > out.depth) out.depth = d;
    stack.push_back(d);
  };
  auto pop = [&](int& d) {
    if (stack.empty() || stack.back() == kMark) return false;
    d = stack.back();
    stack.pop_back();
    return true;
  };
  auto pop_mark = [&](int& deepest) {  // pop to the mark; deepest item depth
    deepest = 0;
    while (!stack.empty() && stack.back() != kMark) {
      deepest = std::max(deepest, stack.back());
      stack.pop_back();
    }
    if (stack.empty()) return false;
    stack.pop_back();
    return true;
  };
  auto raise_top = [&](int d) {  // a container on top gains an item of depth d
    if (stack.empty() || stack.back() == kMark) return false;
    if (d + 1 > stack.back()) stack.back() = d + 1;
    if (stack.back() > out.depth) out.depth = stack.back();
    return true;
  };

  out.plain = true;
  while (i < n) {
    unsigned char op = p[i++];
    int a = 0, b = 0, c = 0;
    switch (op) {
      case '.':  // STOP
        out.parsed = i == n && stack.size() == 1;
        return out;
      case 0x80: if (!skip(1)) return out; break;  // PROTO
      case 0x95: if (!skip(8)) return out; break;  // FRAME
      case 'N': case 0x88: case 0x89: push(0); break;
      case 'J': if (!skip(4)) return out; push(0); break;
      case 'K': case 'h': {
        if (!skip(1)) return out;
        if (op == 'K') { push(0); break; }
        auto it = memo.find(p[i - 1]);
        push(it == memo.end() ? 0 : it->second);
        break;
      }
      case 'M': if (!skip(2)) return out; push(0); break;
      case 'G': if (!skip(8)) return out; push(0); break;
      case 0x8a: case 'U': case 'C': case 0x8c:  // one-byte lengths
        if (i + 1 > n || !skip(1 + static_cast<std::uint64_t>(p[i]))) return out;
        push(0);
        break;
      case 0x8b: case 'T': case 'B': case 'X':  // four-byte lengths
        if (i + 4 > n || !skip(4 + le(i, 4))) return out;
        push(0);
        break;
      case 0x8e: case 0x8d: case 0x96:  // eight-byte lengths
        if (i + 8 > n || !skip(8 + le(i, 8))) return out;
        push(0);
        break;
      case 'I': case 'L': case 'F': case 'S': case 'V':  // protocol 0 values
        if (line().data() == nullptr) return out;
        push(0);
        break;
      case ']': case '}': case ')': case 0x8f: push(1); break;
      case '(': stack.push_back(kMark); break;
      case 'l': case 't': case 'd': case 0x91:  // LIST TUPLE DICT FROZENSET
        if (!pop_mark(a)) return out;
        push(a + 1);
        break;
      case 'a': if (!pop(a) || !raise_top(a)) return out; break;
      case 'e': case 'u': case 0x90:  // APPENDS SETITEMS ADDITEMS
        if (!pop_mark(a) || !raise_top(a)) return out;
        break;
      case 's': if (!pop(a) || !pop(b) || !raise_top(std::max(a, b))) return out; break;
      case 0x85: if (!pop(a)) return out; push(a + 1); break;
      case 0x86: if (!pop(a) || !pop(b)) return out; push(std::max(a, b) + 1); break;
      case 0x87: if (!pop(a) || !pop(b) || !pop(c)) return out; push(std::max({a, b, c}) + 1); break;
      case '0':
        if (stack.empty()) return out;
        stack.pop_back();
        break;
      case '1': if (!pop_mark(a)) return out; break;
      case '2':
        if (stack.empty() || stack.back() == kMark) return out;
        push(stack.back());
        break;
      case 'j': {
        if (!skip(4)) return out;
        auto it = memo.find(le(i - 4, 4));
        push(it == memo.end() ? 0 : it->second);
        break;
      }
      case 'g': {
        std::string_view v = line();
        if (v.data() == nullptr) return out;
        auto it = memo.find(std::strtoull(std::string(v).c_str(), nullptr, 10));
        push(it == memo.end() ? 0 : it->second);
        break;
      }
      case 'q': case 'r': case 'p': {
        std::uint64_t idx;
        if (op == 'q') {
          if (!skip(1)) return out;
          idx = p[i - 1];
        } else if (op == 'r') {
          if (!skip(4)) return out;
          idx = le(i - 4, 4);
        } else {
          std::string_view v = line();
          if (v.data() == nullptr) return out;
          idx = std::strtoull(std::string(v).c_str(), nullptr, 10);
        }
        if (stack.empty() || stack.back() == kMark) return out;
        memo[idx] = stack.back();
        break;
      }
      case 0x94:  // MEMOIZE
        if (stack.empty() || stack.back() == kMark) return out;
        memo[memo_next++] = stack.back();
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
        push(0);
        break;
      case 'R': case 0x81:  // REDUCE NEWOBJ
        out.plain = false;
        if (!pop(a) || !pop(b)) return out;
        push(std::max(a, b) + 1);
        break;
      case 0x92:  // NEWOBJ_EX
        out.plain = false;
        if (!pop(a) || !pop(b) || !pop(c)) return out;
        push(std::max({a, b, c}) + 1);
        break;
      case 'b':  // BUILD
        out.plain = false;
        if (!pop(a) || !raise_top(a)) return out;
        break;
      case 'o':  // OBJ
        out.plain = false;
        if (!pop_mark(a)) return out;
        push(a + 1);
        break;
      case 'i':  // INST
        out.plain = false;
        if (line().data() == nullptr || line().data() == nullptr || !pop_mark(a)) return out;
        push(a + 1);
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
  Scan s = scan_pickle(data);
  return s.parsed && s.plain;
}

bool admitted(std::string_view module, std::string_view name) {
  if (module == "builtins")
    return name == "complex" || name == "bytearray" || name == "set" || name == "frozenset" ||
           name == "slice" || name == "range" || name == "object";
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
  return (*dump)(obj, *protocol);
}

py::object loads(py::handle data) {
  char* buf = nullptr;
  Py_ssize_t len = 0;
  py::bytes owned;
  if (!PyBytes_Check(data.ptr())) {
    owned = py::bytes(py::reinterpret_borrow<py::object>(data));
    data = owned;
  }
  if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) < 0) throw py::error_already_set();
  Scan scan = scan_pickle(std::string_view(buf, static_cast<std::size_t>(len)));
  auto refuse = [](const std::string& why) {
    py::object err = py::module_::import("pickle").attr("UnpicklingError");
    raise(err.ptr(), why);
  };
  if (!scan.parsed) refuse("refusing a message that is not a complete pickle of supported opcodes");
  if (scan.depth > kMaxDepth)
    refuse("refusing a message whose values nest deeper than " + std::to_string(kMaxDepth) + " levels");
  if (scan.plain) {
    static py::object* plain_loads = nullptr;
    if (!plain_loads) plain_loads = new py::object(py::module_::import("pickle").attr("loads"));
    return (*plain_loads)(data);
  }
  static py::object* bytes_io = nullptr;
  if (!bytes_io) bytes_io = new py::object(py::module_::import("io").attr("BytesIO"));
  static PyObject* load_name = PyUnicode_InternFromString("load");
  py::object unpickler = unpickler_class()((*bytes_io)(data));
  PyObject* r = PyObject_CallMethodNoArgs(unpickler.ptr(), load_name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object loads(std::string_view data) {
  return loads(py::bytes(data.data(), data.size()));
}

}  // namespace vx::wire
