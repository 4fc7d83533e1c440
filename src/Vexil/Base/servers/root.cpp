// ServerRoot: the root of a server tree, with the request loop that answers
// SET and GET requests on a ZeroMQ reply socket, one request at a time.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "link.hpp"
#include "servers.hpp"
#include "support/hosttext.hpp"
#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/keysplit.hpp"
#include "support/module_names.hpp"
#include "support/wire.hpp"

namespace servers {

namespace {

// How long one wait for a request lasts before signals are looked at.
constexpr std::chrono::milliseconds kPollSlice{50};

void print_failure(const std::string& where, const std::string& message) {
  vx::print_line("======SERVER ERROR " + where + "=====");
  vx::print_line(message);
}

// str(x) for a console line; text that cannot be made (a deeply nested
// key, a failing __str__) never turns a reply into a crash of the loop.
std::string shown(py::handle x, bool as_repr = false) {
  try {
    return as_repr ? text(py::repr(x)) : text(x);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::string("<unprintable ") + Py_TYPE(x.ptr())->tp_name + ">";
  }
}

// A key as the console and an ERROR reply show it: a str in quotes; any
// other object by its type alone, as the host shows an object without its
// address. The text of a key that is not a str can be far larger than the
// message that carried it (a tuple that holds the same tuple twice, level
// after level, is small on the wire and doubles its text with every level).
std::string shown_key(py::handle key) {
  if (PyUnicode_Check(key.ptr())) return "\"" + vx::Utf8(key).str() + "\"";
  return std::string("\"<") + Py_TYPE(key.ptr())->tp_name + " object>\"";
}

// A text sent to a peer names the types of the objects it shows, not where
// they live: " at 0x..." of every object repr is left out.
std::string without_addresses(std::string s) {
  static const std::string at = " at 0x";
  for (std::size_t i = s.find(at); i != std::string::npos; i = s.find(at, i)) {
    std::size_t e = i + at.size();
    while (e < s.size() && std::isxdigit(static_cast<unsigned char>(s[e]))) ++e;
    if (e == i + at.size()) {
      i = e;
      continue;
    }
    s.erase(i, e - i);
  }
  return s;
}

// An exception as the host shows it: its class, then its text.
struct Failure {
  std::string type, message;
  explicit Failure(py::error_already_set& e) : message(shown(e.value())) {
    type = reinterpret_cast<PyTypeObject*>(e.type().ptr())->tp_name;
    type = type.substr(type.rfind('.') + 1);  // the class name without its module
  }
  std::string line() const { return message.empty() ? type : type + ": " + message; }
};

// An ERROR reply for a request that could not be served.
py::object error_record(const std::string& where, const Failure& f) {
  return global("cm").attr("ERROR")(vx::str_from_utf8(without_addresses(where + "\n" + f.line())));
}

// An ERROR reply for a request that could not be served; the console gets
// the same two lines as a failed SET entry.
py::object error_reply(const std::string& where, py::error_already_set& e) {
  Failure f(e);
  print_failure(where, f.line());
  return error_record(where, f);
}

// global("cm"), through a key made once.
py::object cm_module() {
  static PyObject* const name = PyUnicode_InternFromString("cm");
  return vx::module_global(name);
}

// getattr(obj, name) for a name made once (an interned text).
py::object attr_of(py::handle obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// A SET: every entry written in turn. A key the walk refuses (a part that
// starts with "_") makes the reply an ERROR naming the first such key.
py::object serve_set(py::object self, py::handle d, py::handle offrep) {
  py::object items = py::reinterpret_borrow<py::object>(d).attr("items")();
  bool suc = true;
  py::object refused;
  for (py::handle item : items) {
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    try {
      py::object server_key = offrep(key);
      tree_set(self, server_key, value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      std::string where = "at setting key " + shown_key(key);
      Failure f(e);
      print_failure(where, f.line());
      if (!refused && e.matches(vx::refused_key_error())) refused = error_record(where, f);
      suc = false;
    }
  }
  if (refused) return refused;
  return py::str(suc ? "SUCCESS" : "SOME OPERATION FAILED");
}

// A GET carries a list or tuple of keys. Anything else is refused before it
// is expanded: a text or an array would become one object per character or
// element, many times the size of the message.
py::object serve_get(py::object self, py::handle d) {
  if (!PyList_CheckExact(d.ptr()) && !PyTuple_CheckExact(d.ptr()))
    vx::raise(PyExc_TypeError, std::string("the keys of a GET are a list or tuple, not ") + Py_TYPE(d.ptr())->tp_name);
  PyObject* l = PySequence_List(d.ptr());
  if (!l) throw py::error_already_set();
  py::list keys = py::reinterpret_steal<py::list>(l);
  py::list values;
  for (py::handle key : keys) {
    try {
      values.append(tree_get(self, key));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return error_reply("at getting key " + shown_key(key), e);
    }
  }
  if (keys.size() == 1) return values[0];
  return std::move(values);
}

// One request in, one reply object out. Failures of the Exception family
// become an ERROR reply; anything else (KeyboardInterrupt) propagates.
py::object serve(py::object self, const std::vector<zmq::message_t>& frames) {
  try {
    if (frames.size() != 1)
      vx::raise(PyExc_ValueError, "a request is one message part, not " + std::to_string(frames.size()));
    static PyObject* const op_name = PyUnicode_InternFromString("op");
    static PyObject* const d_name = PyUnicode_InternFromString("d");
    static PyObject* const codes_name = PyUnicode_InternFromString("OP");
    static PyObject* const set_name = PyUnicode_InternFromString("SET");
    static PyObject* const get_name = PyUnicode_InternFromString("GET");
    py::object request = vx::wire::loads(std::string_view(frames[0].data<char>(), frames[0].size()));
    py::object op = attr_of(request, op_name);
    py::object d = attr_of(request, d_name);
    py::object cm = cm_module();
    py::object codes = attr_of(cm, codes_name);
    int is_set = PyObject_RichCompareBool(op.ptr(), attr_of(codes, set_name).ptr(), Py_EQ);
    if (is_set < 0) throw py::error_already_set();
    if (is_set) return serve_set(self, d, cm.attr("offrep"));
    int is_get = PyObject_RichCompareBool(op.ptr(), attr_of(codes, get_name).ptr(), Py_EQ);
    if (is_get < 0) throw py::error_already_set();
    if (is_get) return serve_get(self, d);
    vx::raise(PyExc_ValueError, "unknown op code " + (PyUnicode_Check(op.ptr()) ? shown(op, true)
                                                                    : std::string("of type ") + Py_TYPE(op.ptr())->tp_name));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return error_reply("at reading request", e);
  }
}

// The reply as bytes; a reply that cannot be pickled is replaced by ERROR.
py::bytes encode(py::object reply) {
  try {
    return vx::wire::dumps(reply);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return vx::wire::dumps(error_reply("at sending reply", e));
  }
}

// STOP tested before every receive. A request may have set it to a value
// without a truth value (an array of two elements): one line says so, the
// flag goes back to False and the server goes on.
bool stop_flag(py::handle self) {
  static PyObject* const stop_name = PyUnicode_InternFromString("STOP");
  py::object flag = attr_of(self, stop_name);
  int r = PyObject_IsTrue(flag.ptr());
  if (r >= 0) return r == 1;
  py::error_already_set e;
  if (!e.matches(PyExc_Exception)) throw e;
  Failure f(e);
  vx::print_line(std::string("STOP of type ") + Py_TYPE(flag.ptr())->tp_name + " has no truth value (" + f.line() +
                 "): set back to False");
  if (PyObject_SetAttr(self.ptr(), stop_name, Py_False) < 0) throw py::error_already_set();
  return false;
}

void run_loop(py::object self, ReplySocket& link) {
  std::vector<zmq::message_t> frames;
  while (!stop_flag(self)) {
    for (;;) {
      bool got;
      try {
        got = unlocked([&] { return link.receive(frames, kPollSlice); });
      } catch (const zmq::error_t& e) {
        raise_zmq(e);
      }
      if (got) break;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    py::bytes out = encode(serve(self, frames));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(out.ptr(), &data, &size) < 0) throw py::error_already_set();
    try {
      unlocked([&] { link.send(data, static_cast<std::size_t>(size)); });
    } catch (const zmq::error_t& e) {
      raise_zmq(e);
    }
  }
}

void serve_main(py::object self) {
  auto ctx = std::make_shared<ReplyContext>();
  std::shared_ptr<ReplySocket> sock;
  try {
    sock = std::make_shared<ReplySocket>(ctx);
  } catch (const zmq::error_t& e) {
    ctx->close();
    raise_zmq(e);
  }
  self.attr("__context__") = py::cast(ctx);
  self.attr("__socket__") = py::cast(sock);

  // Close the socket, then end the context, whatever way the loop ends, so
  // the port can be bound again.
  auto close_link = [&] {
    unlocked([&] {
      sock->close();
      ctx->close();
    });
  };
  try {
    std::string addr = "tcp://" + text(self.attr("interface")) + ":" + text(self.attr("port"));
    try {
      sock->bind(addr);
    } catch (const zmq::error_t& e) {
      raise_zmq(e, " (addr='" + addr + "')");
    }
    run_loop(self, *sock);
  } catch (...) {
    close_link();
    throw;
  }
  close_link();
}

}  // namespace

void register_root(py::module_& m) {
  register_link_types(m);

  py::object server = m.attr("Server");
  py::object root = vx::new_class(m, "ServerRoot", py::make_tuple(server));
  vx::add_method(
      root, "__init__",
      [server](py::object self, py::object port_, py::object interface) {
        if (Py_TYPE(port_.ptr()) != &PyLong_Type) {
          PyErr_Format(PyExc_TypeError, "ServerRoot() argument 'port_' must be int, not %s",
                       Py_TYPE(port_.ptr())->tp_name);
          throw py::error_already_set();
        }
        if (!PyUnicode_Check(interface.ptr())) {
          PyErr_Format(PyExc_TypeError, "ServerRoot() argument 'interface' must be str, not %s",
                       Py_TYPE(interface.ptr())->tp_name);
          throw py::error_already_set();
        }
        server.attr("__init__")(self);
        self.attr("port") = port_;
        self.attr("STOP") = py::bool_(false);
        self.attr("interface") = interface;
      },
      py::arg("port_"), py::kw_only(), py::arg("interface") = "127.0.0.1");
  vx::add_method(root, "stop", [](py::object self) { self.attr("STOP") = py::bool_(true); });
  vx::add_method(root, "main", &serve_main);
  m.attr("ServerRoot") = root;

  // The loader a request goes through, for tests that compare what its ways
  // build: way "general" leaves out the shortcuts, way "shortcut" takes only
  // that for a request that is one record of plain data, way "array" only
  // that for a plain numpy array (None when the request has another form).
  m.def(
      "_load_request",
      [](py::bytes data, const std::string& way) -> py::object {
        if (way == "shortcut" || way == "array") {
          char* buf = nullptr;
          Py_ssize_t len = 0;
          if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) < 0) throw py::error_already_set();
          std::string_view view(buf, static_cast<std::size_t>(len));
          py::object r = way == "array" ? vx::wire::load_array(view) : vx::wire::load_record(view);
          return r ? r : py::none();
        }
        if (way != "any" && way != "general") vx::raise(PyExc_ValueError, "no way " + way);
        return vx::wire::loads(data, way == "any");
      },
      py::arg("data"), py::arg("way") = "any");
}

}  // namespace servers
