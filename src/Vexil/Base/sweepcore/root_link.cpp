// The request link of a root: a ZeroMQ REQ socket to one instrument server,
// one pickled OP record per request and one reply per request. The socket is
// a pyzmq object (so scripts see the usual API); the exchange itself runs on
// its libzmq handle with the GIL released.
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "root.hpp"
#include "support/errors.hpp"
#include "support/checks.hpp"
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

}  // namespace

void connect(py::object self) {
  py::module_ zmq = py::module_::import("zmq");
  py::object context = zmq.attr("Context")();
  self.attr("__context__") = context;
  py::object sock = context.attr("socket")(zmq.attr("REQ"));
  self.attr("__socket__") = sock;
  set_up_socket(self, sock);
}

py::object sdrc(py::object self, py::object w) {
  py::bytes request = vx::wire::dumps(w);
  static PyObject* socket_name = PyUnicode_InternFromString("__socket__");
  py::object sock = self.attr(socket_name);
  void* handle = zmq_handle(sock);
  char* data = PyBytes_AS_STRING(request.ptr());
  size_t size = static_cast<size_t>(PyBytes_GET_SIZE(request.ptr()));

  int err = 0;
  zmq_msg_t reply;
  zmq_msg_init(&reply);
  bool sent = false;
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    {
      py::gil_scoped_release release;
      if (!sent) {
        if (zmq_send(handle, data, size, 0) < 0)
          err = zmq_errno();
        else
          sent = true;
      }
      if (sent) err = zmq_msg_recv(&reply, handle, 0) < 0 ? zmq_errno() : 0;
    }
    if (err != EINTR) break;
    // A signal came in: its handler runs here (Ctrl+C raises
    // KeyboardInterrupt); any other signal lets the wait go on.
    if (PyErr_CheckSignals() < 0) {
      py::error_already_set interrupted;
      zmq_msg_close(&reply);
      if (sent) reopen_socket(self);
      throw interrupted;
    }
  }
  if (err) {
    zmq_msg_close(&reply);
    if (sent) reopen_socket(self);
    raise_zmq_error(self, err, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  py::bytes payload(static_cast<const char*>(zmq_msg_data(&reply)), zmq_msg_size(&reply));
  zmq_msg_close(&reply);

  py::object answer = vx::wire::loads(payload);
  // An error reply is never handed out as if it were a result.
    if (vx::tag_is(answer, vx::major_tag_name(), global("cm").attr("ERROR").attr("__maj_type__"))) {
    std::string msg =
        "Error setting values : " + vx::text_of(answer.attr("e")) + " check server for error ";
    vx::raise(PyExc_AssertionError, msg);
  }
  return answer;
}

static py::object request(py::object self, const char* op, py::object payload) {
  static PyObject* cm_name = PyUnicode_InternFromString("cm");
  static PyObject* sdrc_name = PyUnicode_InternFromString("sdrc");
  PyObject* cm = PyDict_GetItemWithError(state().globals.ptr(), cm_name);
  if (!cm) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'cm' is not defined");
    throw py::error_already_set();
  }
  py::object OP = py::handle(cm).attr("OP");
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
  py::list l;
  l.append(k);
  return request(self, "GET", l);
}

py::object qbash(py::object self, py::object l) { return request(self, "GET", l); }

}  // namespace sweepcore::root
