/*
 * Serves the reply side of the request link: each ReplySocket holds a shared_ptr to the
 * ReplyContext it was made from, so the context outlives every socket of it. receive collects all
 * frames of one request, setting the receive timeout only when the wait changes, and send answers
 * with a single frame. raise_zmq turns a ZeroMQ error into the host's zmq.ZMQError, and both types
 * are shown to the host only through their closed state.
 */
#include "link.hpp"

#include <thread>

#include "servers.hpp"
#include "support/wire.hpp"

namespace servers {

// Called by unlocked before the GIL is taken back. While the interpreter is finalizing, the thread
// sleeps in one-second steps and never returns.
void park_if_finalizing() {
  while (_Py_IsFinalizing()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void ReplyContext::close() {
  // A null handle means the context is already closed, so calling close twice does nothing the
  // second time.
  if (ctx.handle() != nullptr) ctx.close();
}

ReplySocket::ReplySocket(std::shared_ptr<ReplyContext> ctx) : owner(std::move(ctx)), sock(owner->ctx, zmq::socket_type::rep) {
  // A reply still queued when the loop ends gets a bounded time to leave.
  sock.set(zmq::sockopt::linger, 1000);
  // Any message larger than the wire limit is refused by libzmq instead of being received.
  sock.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(vx::wire::kMaxMessageSize));
}

void ReplySocket::bind(const std::string& addr) { sock.bind(addr); }

bool ReplySocket::receive(std::vector<zmq::message_t>& frames, std::chrono::milliseconds wait) {
  frames.clear();
  // wait_ starts at -1, the blocking default of rcvtimeo, so a first wait of -1 sets nothing.
  if (wait != wait_) {
    sock.set(zmq::sockopt::rcvtimeo, static_cast<int>(wait.count()));
    wait_ = wait;
  }
  frames.emplace_back();
  try {
    // recv gives an empty result on EAGAIN, that is, when the timeout passes with no request.
    if (!sock.recv(frames.back())) {  // the wait passed without a request
      frames.clear();
      return false;
    }
  } catch (const zmq::error_t& e) {
    frames.clear();
    if (e.num() == EINTR) return false;  // a signal: let the caller look at it
    throw;
  }
  // ZeroMQ delivers a multipart message as a whole, so the remaining frames are already there and
  // these receives do not wait on the timeout.
  while (frames.back().more()) {
    frames.emplace_back();
    (void)sock.recv(frames.back());
  }
  return true;
}

void ReplySocket::send(const char* data, std::size_t size) {
  sock.send(zmq::const_buffer(data, size), zmq::send_flags::none);
}

void ReplySocket::close() {
  if (sock) sock.close();
}

void raise_zmq(const zmq::error_t& e, const std::string& where) {
  // The error's number is kept and `where` is appended to its text. It is raised with the
  // instance's own type, which may be a subclass that pyzmq picks for that number.
  py::object err = global("zmq").attr("ZMQError")(e.num(), std::string(e.what()) + where);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw py::error_already_set();
}

void register_link_types(py::module_& m) {
  // What the root server keeps as __context__ and __socket__.
  py::class_<ReplyContext, std::shared_ptr<ReplyContext>>(m, "_ReplyContext")
      .def_property_readonly("closed", &ReplyContext::closed);
  py::class_<ReplySocket, std::shared_ptr<ReplySocket>>(m, "_ReplySocket")
      .def_property_readonly("closed", &ReplySocket::closed);
}

}  // namespace servers
