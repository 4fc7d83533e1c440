#pragma once
// The reply side of the request link: a ZeroMQ context and REP socket owned
// together, with the GIL released wherever libzmq may block. ZeroMQ errors
// become the host's zmq.ZMQError.
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>
#include <zmq.hpp>

namespace servers {
namespace py = pybind11;

struct ReplyContext {
  zmq::context_t ctx;
  void close();  // ends the context; waits for its sockets' linger
  // handle() only reads the context, but is not declared const.
  bool closed() const { return const_cast<zmq::context_t&>(ctx).handle() == nullptr; }
};

struct ReplySocket {
  std::shared_ptr<ReplyContext> owner;
  zmq::socket_t sock;
  explicit ReplySocket(std::shared_ptr<ReplyContext> ctx);
  void bind(const std::string& addr);
  // Wait for one request (all its frames). Returns false when `wait` passed
  // without one. Call with the GIL released.
  bool receive(std::vector<zmq::message_t>& frames, std::chrono::milliseconds wait);
  // Send one reply of one frame. Call with the GIL released.
  void send(const char* data, std::size_t size);
  void close();
  bool closed() const { return !static_cast<bool>(sock); }

 private:
  std::chrono::milliseconds wait_{-1};
};

// Run `f` with the GIL released. The GIL is taken back in plain code, not in
// a destructor: a daemon thread that would take it while the interpreter
// shuts down waits here for the process to end instead of being unwound
// through C++ frames.
void park_if_finalizing();
template <typename F>
auto unlocked(F&& f) -> decltype(f()) {
  PyThreadState* ts = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      park_if_finalizing();
      PyEval_RestoreThread(ts);
    } else {
      auto r = f();
      park_if_finalizing();
      PyEval_RestoreThread(ts);
      return r;
    }
  } catch (...) {
    park_if_finalizing();
    PyEval_RestoreThread(ts);
    throw;
  }
}

// Raise zmq.ZMQError for `e` (with the GIL held); `where` is appended to its text.
[[noreturn]] void raise_zmq(const zmq::error_t& e, const std::string& where = "");

void register_link_types(py::module_& m);

}  // namespace servers
