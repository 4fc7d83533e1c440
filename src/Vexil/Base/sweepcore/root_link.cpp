// The request link of a root: a ZeroMQ REQ socket to one instrument server,
// one pickled OP record per request and one reply per request. The socket is
// a pyzmq object (so scripts see the usual API); the exchange itself runs on
// its libzmq handle with the GIL released.
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "root.hpp"
#include "support/errors.hpp"
#include "support/checks.hpp"
#include "support/module_names.hpp"
#include "support/tags.hpp"
#include "support/wire.hpp"

namespace sweepcore::root {

namespace {

void* zmq_handle(py::handle sock) {
  static PyObject* name = PyUnicode_InternFromString("underlying");
  PyObject* u = PyObject_GetAttr(sock.ptr(), name);
  if (!u) throw py::error_already_set();
  void* h = PyLong_AsVoidPtr(u);
  Py_DECREF(u);
  if (!h && PyErr_Occurred()) throw py::error_already_set();
  return h;
}

// A request that got no reply names where it went and how long it waited:
// the bare try-again error says neither.
[[noreturn]] void raise_zmq_error(py::handle self, int err, double waited) {
  py::module_ zmq = py::module_::import("zmq");
  py::object exc = err == EAGAIN ? zmq.attr("Again")(err) : zmq.attr("ZMQError")(err);
  if (err == EAGAIN) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", waited);
    py::str note = py::str("no instrument server answered at tcp://{} within {} s (TIMEOUT {} ms); is it running?")
                       .format(self.attr("addr"), seconds, self.attr("TIMEOUT"));
    exc.attr("add_note")(note);
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Set the options of a root's REQ socket and connect it to the root's server.
void set_up_socket(py::object self, py::object sock) {
  py::module_ zmq = py::module_::import("zmq");
  py::object timeout = self.attr("TIMEOUT");
  sock.attr("setsockopt")(zmq.attr("RCVTIMEO"), timeout);
  sock.attr("setsockopt")(zmq.attr("CONNECT_TIMEOUT"), timeout);
  // A request that can no longer be delivered must not hold up the end of
  // the context (a root dropped while its server is gone would hang there).
  sock.attr("setsockopt")(zmq.attr("LINGER"), 0);
  sock.attr("setsockopt")(zmq.attr("MAXMSGSIZE"), vx::wire::kMaxMessageSize);
  sock.attr("connect")(py::str("tcp://{}").format(self.attr("addr")));
}

// After a time-out or an interrupted receive the REQ socket still waits for
// the lost reply and would refuse every later send: replace it by a fresh one
// with the same options.
void reopen_socket(py::object self) {
  py::object old = self.attr("__socket__");
  py::module_ zmq = py::module_::import("zmq");
  old.attr("close")(py::arg("linger") = 0);
  py::object sock = self.attr("__context__").attr("socket")(zmq.attr("REQ"));
  set_up_socket(self, sock);
  self.attr("__socket__") = sock;
}

// One request and its reply, waited for in slices of at most slice_ms with
// the GIL released. Between slices the host's signal handlers run, so a
// Ctrl+C is noticed within one slice wherever the signal was delivered (on
// another thread, or before the wait began), not only when it interrupts the
// wait itself. A slice is a plain blocking receive under a receive time-out
// of the slice's length (the socket's own is put back afterwards): a reply
// that comes within the first slice costs no more than a blocking receive.
struct Exchange {
  static constexpr int slice_ms = 100;
  void* handle;
  const char* data;
  size_t size;
  zmq_msg_t* reply;
  int timeout_ms;  // the socket's receive time-out: for the reply, from the send on; -1: no bound
  int set_ms;      // the receive time-out the socket has now
  bool sent = false;
  bool tried = false;  // a receive was tried
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  double waited() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  // The milliseconds of the next slice; 0 when the reply's time is up.
  int next_slice() const {
    if (timeout_ms < 0) return slice_ms;
    auto left = std::chrono::milliseconds(timeout_ms) -
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), slice_ms));
  }

  // One step without the GIL: send if not sent yet, then wait one slice for
  // the reply. Returns 0 with `got` set when the reply is in, 0 without it
  // when the slice ran out (or a signal interrupted it), else the error.
  int step(bool& got) {
    got = false;
    if (!sent) {
      if (zmq_send(handle, data, size, ZMQ_DONTWAIT) < 0) {
        if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) return zmq_errno();
        // Not taken yet (no peer to queue for): wait a slice until it is.
        zmq_pollitem_t item{handle, 0, ZMQ_POLLOUT, 0};
        return zmq_poll(&item, 1, slice_ms) < 0 && zmq_errno() != EINTR ? zmq_errno() : 0;
      }
      sent = true;
      started = std::chrono::steady_clock::now();
    }
    int slice = next_slice();
    if (slice == 0 && tried) return EAGAIN;
    tried = true;
    if (slice != set_ms) {
      if (zmq_setsockopt(handle, ZMQ_RCVTIMEO, &slice, sizeof slice) < 0) return zmq_errno();
      set_ms = slice;
    }
    if (zmq_msg_recv(reply, handle, 0) >= 0) {
      got = true;
      return 0;
    }
    return zmq_errno() == EAGAIN || zmq_errno() == EINTR ? 0 : zmq_errno();
  }

  // The socket's own receive time-out back in place.
  void restore() {
    if (set_ms != timeout_ms && zmq_setsockopt(handle, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms) == 0)
      set_ms = timeout_ms;
  }

  // 0 when the reply is in, else the error of the exchange (EAGAIN: the
  // time-out). A signal handler that raises (Ctrl+C) raises from here.
  int run() {
    // A signal that came in before the request went out is handled first.
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    for (;;) {
      bool got = false;
      int err;
      {
        py::gil_scoped_release release;
        err = step(got);
      }
      if (err || got) return err;
      // Any other signal (its handler returned) lets the wait go on.
      if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
  }
};

}  // namespace

void connect(py::object self) {
  py::module_ zmq = py::module_::import("zmq");
  py::object context = zmq.attr("Context")();
  self.attr("__context__") = context;
  py::object sock = context.attr("socket")(zmq.attr("REQ"));
  self.attr("__socket__") = sock;
  set_up_socket(self, sock);
}

namespace {

// One pickled request out and its reply in, loaded and checked.
py::object exchange(py::object self, const py::bytes& request) {
  static PyObject* socket_name = PyUnicode_InternFromString("__socket__");
  py::object sock = self.attr(socket_name);
  void* handle = zmq_handle(sock);
  char* data = PyBytes_AS_STRING(request.ptr());
  size_t size = static_cast<size_t>(PyBytes_GET_SIZE(request.ptr()));

  // The socket's receive time-out (TIMEOUT when it was set up) bounds the
  // wait for the reply; -1 waits without end.
  int timeout_ms = -1;
  size_t opt_size = sizeof timeout_ms;
  if (zmq_getsockopt(handle, ZMQ_RCVTIMEO, &timeout_ms, &opt_size) < 0) timeout_ms = -1;

  zmq_msg_t reply;
  zmq_msg_init(&reply);
  Exchange x{handle, data, size, &reply, timeout_ms, timeout_ms};
  int err;
  try {
    err = x.run();
  } catch (py::error_already_set&) {
    // Interrupted: the REQ socket would still wait for the lost reply.
    x.restore();
    zmq_msg_close(&reply);
    if (x.sent) reopen_socket(self);
    throw;
  }
  x.restore();
  if (err) {
    zmq_msg_close(&reply);
    if (x.sent) reopen_socket(self);
    raise_zmq_error(self, err, x.waited());
  }
  // A reply of one plain array is built straight from the message received;
  // any other is copied out of it first, and the message let go.
  py::object answer;
  {
    struct Received {
      zmq_msg_t* msg;
      void close() {
        if (msg) zmq_msg_close(msg);
        msg = nullptr;
      }
      ~Received() { close(); }
    } received{&reply};
    std::string_view view(static_cast<const char*>(zmq_msg_data(&reply)), zmq_msg_size(&reply));
    answer = vx::wire::load_array(view);
    if (!answer) {
      py::bytes payload(view.data(), view.size());
      received.close();
      answer = vx::wire::loads(payload);
    }
  }
  // An error reply is never handed out as if it were a result. Its text is
  // shown as sent when it is a str; anything else by its type alone, since
  // its text could be far larger than the reply that carried it.
    if (vx::tag_is(answer, vx::major_tag_name(), global("cm").attr("ERROR").attr("__maj_type__"))) {
    py::object e = answer.attr("e");
    std::string shown = PyUnicode_Check(e.ptr()) ? vx::Utf8(e).str()
                                                 : std::string("<") + Py_TYPE(e.ptr())->tp_name + " object>";
    vx::raise(PyExc_AssertionError, error_reply_message(shown));
  }
  return answer;
}

}  // namespace

// The wording of a server's error reply, around what the server told.
constexpr std::string_view kErrorReplyHead = "Error setting values : ", kErrorReplyTail = " check server for error ";

std::string error_reply_message(const std::string& told) {
  return std::string(kErrorReplyHead) + told + std::string(kErrorReplyTail);
}

std::string told_in_error_reply(const std::string& message) {
  const std::size_t head = kErrorReplyHead.size(), tail = kErrorReplyTail.size();
  if (message.size() < head + tail || message.compare(0, head, kErrorReplyHead) != 0 ||
      message.compare(message.size() - tail, tail, kErrorReplyTail) != 0)
    return message;
  return message.substr(head, message.size() - head - tail);
}

namespace {

// The request record class, cm.OP, as the module's globals name it now.
py::object op_class() {
  static PyObject* cm_name = PyUnicode_InternFromString("cm");
  return vx::name_in(state().globals, cm_name).attr("OP");
}

// The pickled GET requests of text keys, as dumps writes OP(GET, [key]): a
// channel is read at every point with the same request, so each is pickled
// once and sent again while everything that made it is as it was: the same
// class, not changed since (its type version tag: setting or deleting any
// attribute of it or of a base, GET and __init__ included, gives it a new
// one), made and pickled by C functions alone, a GET value that cannot
// change in place, and no reducer of its own in copyreg's dispatch table.
// Otherwise (a Python __init__ or reduction may give another result at each
// call) every request is pickled afresh.
struct GetRequests {
  static constexpr Py_ssize_t kMostKeys = 4096;
  py::object cls;             // the class the requests below were made with
  unsigned int version = 0;   // its version tag then; 0: requests are not kept
  py::dict made;              // key -> pickled request
  py::set texts;              // the request's texts besides the key (see texts_of)

  // Whether the kept requests hold for `op`: the same class, unchanged.
  bool current(py::handle op) const {
    auto* type = reinterpret_cast<PyTypeObject*>(op.ptr());
    return version != 0 && cls.is(op) && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
           type->tp_version_tag == version;
  }
};

// A value that no code can change in place.
bool fixed_value(PyObject* v) {
  return v == Py_None || PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyLong_CheckExact(v) ||
         PyFloat_CheckExact(v) || PyBool_Check(v);
}

// A C function, as it is or as the instance method that a C method of a
// class is stored as.
bool c_function(PyObject* f) {
  if (f && PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
  return f && PyCFunction_Check(f);
}

// The attribute `name` as the class has it (no descriptor called), or null.
PyObject* class_lookup(PyTypeObject* type, const char* name) {
  py::str n = py::reinterpret_steal<py::str>(PyUnicode_InternFromString(name));
  return _PyType_Lookup(type, n.ptr());
}

// Whether OP(GET, [key]) of `op` is made and pickled by C functions alone,
// from values that cannot change: an instance made by its own C __init__ or
// object's, reduced, pickled and looked at as object does it, under the
// plain metaclass.
bool made_by_c_alone(PyTypeObject* type) {
  if (Py_TYPE(type) != &PyType_Type) return false;
  PyObject* get = class_lookup(type, "GET");
  if (!get || !fixed_value(get)) return false;
  if (!c_function(class_lookup(type, "__init__"))) return false;
  for (const char* name : {"__new__", "__reduce_ex__", "__reduce__", "__getstate__", "__getnewargs_ex__",
                           "__getnewargs__", "__getattribute__", "__getattr__", "__setattr__", "__class__"})
    if (class_lookup(type, name) != class_lookup(&PyBaseObject_Type, name)) return false;
  return true;
}

// The texts that the pickle of a request of `op` holds besides its key: the
// class's module and name, and the attribute names and text values of an
// instance. A key equal to one of them is pickled as a reference to it when
// it is that very object, so its request depends on the object given and is
// not kept.
py::set texts_of(py::handle op) {
  py::set texts;
  py::object module = op.attr("__module__"), qualname = op.attr("__qualname__");
  if (PyUnicode_Check(module.ptr())) texts.add(module);
  if (PyUnicode_Check(qualname.ptr())) {
    texts.add(qualname);
    for (py::handle part : qualname.attr("split")(".")) texts.add(part);
  }
  py::object probe = op(op.attr("GET"), py::list());
  py::object state = py::getattr(probe, "__dict__", py::dict());
  if (PyDict_Check(state.ptr()))
    for (auto kv : py::reinterpret_borrow<py::dict>(state)) {
      if (PyUnicode_Check(kv.first.ptr())) texts.add(kv.first);
      if (PyUnicode_Check(kv.second.ptr())) texts.add(kv.second);
    }
  return texts;
}

// Whether copyreg's dispatch table gives `op` a reducer of its own.
bool reduced_by_table(py::handle op) {
  static PyObject* copyreg = PyImport_ImportModule("copyreg");
  static PyObject* table_name = PyUnicode_InternFromString("dispatch_table");
  if (!copyreg) throw py::error_already_set();
  py::object table = py::reinterpret_borrow<py::object>(copyreg).attr(table_name);
  if (!PyDict_Check(table.ptr())) return true;
  PyObject* found = PyDict_GetItemWithError(table.ptr(), op.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found != nullptr;
}

// Start the kept requests afresh for `op`, as it is now.
void keep_for(GetRequests& kept, py::handle op) {
  PyDict_Clear(kept.made.ptr());
  kept.cls = py::reinterpret_borrow<py::object>(op);
  kept.version = 0;
  kept.texts = py::set();
  if (!PyType_Check(op.ptr())) return;
  auto* type = reinterpret_cast<PyTypeObject*>(op.ptr());
  if (!made_by_c_alone(type)) return;  // its lookups gave the type a version tag, if one is left
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag == 0) return;
  unsigned int version = type->tp_version_tag;
  py::set texts = texts_of(op);
  // Changed meanwhile: judged again at the next request.
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag != version) return;
  kept.texts = texts;
  kept.version = version;
}

py::bytes get_request(py::handle op, py::handle key) {
  static GetRequests* kept = new GetRequests();
  if (!kept->current(op)) keep_for(*kept, op);
  bool keep = kept->version != 0 && !reduced_by_table(op) && !kept->texts.contains(key);
  if (keep) {
    if (PyObject* known = PyDict_GetItemWithError(kept->made.ptr(), key.ptr()))
      return py::reinterpret_borrow<py::bytes>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  py::list keys;
  keys.append(key);
  py::bytes pickled = vx::wire::dumps(op(op.attr("GET"), keys));
  if (keep && kept->current(op)) {
    if (PyDict_GET_SIZE(kept->made.ptr()) >= GetRequests::kMostKeys) PyDict_Clear(kept->made.ptr());
    if (PyDict_SetItem(kept->made.ptr(), key.ptr(), pickled.ptr()) < 0) throw py::error_already_set();
  }
  return pickled;
}

}  // namespace

py::object sdrc(py::object self, py::object w) { return exchange(std::move(self), vx::wire::dumps(w)); }

static py::object request(py::object self, const char* op, py::object payload) {
  static PyObject* sdrc_name = PyUnicode_InternFromString("sdrc");
  py::object OP = op_class();
  py::object w = OP(OP.attr(op), payload);
  // Through the instance, unless sdrc is this module's own.
  if (method_is_ours(self, sdrc_name)) return sdrc(self, w);
  return self.attr(sdrc_name)(w);
}

py::object wmethod(py::object self, py::object k, py::object v) {
  py::dict d;
  d[k] = v;
  return request(self, "SET", d);
}

py::object wbash(py::object self, py::object d) { return request(self, "SET", d); }

py::object qmethod(py::object self, py::object k) {
  static PyObject* sdrc_name = PyUnicode_InternFromString("sdrc");
  // A text key through this module's own sdrc: the request pickled once.
  if (PyUnicode_CheckExact(k.ptr()) && method_is_ours(self, sdrc_name)) return exchange(self, get_request(op_class(), k));
  py::list l;
  l.append(k);
  return request(self, "GET", l);
}

py::object qbash(py::object self, py::object l) { return request(self, "GET", l); }

}  // namespace sweepcore::root
