// The reading side: BuiltinMemAccess.set / .acc and init_ixws.
#include <complex>
#include <memory>

#include <pybind11/numpy.h>

#include "nb_context.hpp"
#include "support/checks.hpp"
#include "support/values.hpp"

namespace hollo {

namespace {

// The rule as quoted in error texts; the matching itself is done by check_key in the block layer,
// so this text and that check must be kept alike.
const char* const kKeyRule = "[A-Za-z0-9_.-]{1,200}";

// N as a count in [0, length]: TypeError for what is no int, ValueError for
// an int outside the range.
std::size_t points_of(py::handle n, std::size_t length) {
  const std::string rule = "N must be an int in [0, " + std::to_string(length) + "], not ";
  // bool is refused although it is an int subclass, so True is not taken as 1; any other object
  // with __index__ (a numpy integer, say) is accepted.
  if (PyBool_Check(n.ptr()) || !PyIndex_Check(n.ptr())) throw py::type_error(rule + vx::ascii_of(n));
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
  if (!i) throw py::error_already_set();
  int overflow = 0;
  // An int past long long sets overflow instead of raising, so it reaches the ValueError below.
  // Only -1 with an error set is a real failure. Example: length 10, N=10 gives 10, while N=11,
  // N=-1 or N=2**70 give ValueError.
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || v < 0 || static_cast<unsigned long long>(v) > length)
    throw py::value_error(rule + vx::ascii_of(n));
  return static_cast<std::size_t>(v);
}

}  // namespace

std::string key_of(py::handle k) {
  if (!PyUnicode_Check(k.ptr()))
    throw py::type_error(std::string("k: a shared-memory key is a str matching ") + kKeyRule + ", not " +
                         Py_TYPE(k.ptr())->tp_name);
  Py_ssize_t size = 0;
  // A str holding lone surrogates cannot be encoded to UTF-8. That error is cleared, and the empty
  // key fails check_key, so the caller sees ValueError rather than the encoding error.
  const char* s = PyUnicode_AsUTF8AndSize(k.ptr(), &size);
  std::string key;
  if (s)
    key.assign(s, static_cast<std::size_t>(size));
  else
    PyErr_Clear();  // unencodable text: left empty, refused below
  try {
    // check_key looks at bytes. Any non-ASCII character becomes UTF-8 bytes outside the allowed
    // set and is refused.
    check_key(key);
  } catch (const BadKey&) {
    throw py::value_error("invalid shared-memory key " + vx::ascii_of(k) +
                          ": a key matches " + kKeyRule);
  }
  return key;
}

void register_access(py::module_& m) {
  py::class_<ReadMapping>(m, "Block", "A wave block mapped read-only, as BuiltinMemAccess.acc(k) gives it.")
      .def_property_readonly("key", &ReadMapping::key)
      .def_property_readonly("length", &ReadMapping::length, "Points the block holds.")
      .def_property_readonly("closed", [](const ReadMapping& b) { return !b.open(); })
      .def("close", &ReadMapping::close, "Unmaps the block.")
      .def("__repr__", [](const ReadMapping& b) {
        return "<Block '" + b.key() + "' of " + std::to_string(b.length()) + " points" +
               (b.open() ? "" : ", closed") + ">";
      });

  // The access object: `set` keeps the caller's context object, `acc` maps a
  // block by key.
  struct MemAccess {};
  // dynamic_attr lets `set` store `context` on the instance, and the module-level code below
  // stores it the same way.
  py::class_<MemAccess>(m, "MemAccess", py::dynamic_attr(), "Access to wave blocks by key.")
      .def(py::init<>())
      .def(
          "set", [](py::object self, py::object ctx) { self.attr("context") = ctx; }, py::arg("ctx"),
          "Keeps `ctx` as the access object's context.")
      .def(
          "acc",
          [](py::object, py::handle k) {
            // The key is checked while the GIL is held, because key_of raises host exceptions
            // directly.
            std::string key = key_of(k);
            return translate([&] {
              // Opening may wait up to kReadWaitSeconds for a block still being made, so the GIL
              // is let go. nogil is destroyed on leaving the lambda, so translate sets the host
              // error with the GIL held again.
              py::gil_scoped_release nogil;
              return std::make_unique<ReadMapping>(key);
            });
          },
          py::arg("k"), "The block of key k, mapped read-only.");
  // One shared instance is exported with context None. MemAccess stays available for making
  // further instances.
  py::object access = m.attr("MemAccess")();
  access.attr("context") = py::none();
  m.attr("BuiltinMemAccess") = access;

  m.def(
      "init_ixws",
      [](ReadMapping& block, py::handle n_) {
        // A closed block still reports its length, so this is checked before N is bounded by it.
        if (!block.open()) throw py::value_error("shared-memory block '" + block.key() + "' is closed");
        // N is bounded by the block's length here, so the length check in copy does not trip for
        // any N accepted here.
        std::size_t n = points_of(n_, block.length());
        auto shape = std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)};
        py::array_t<double> x(shape);
        py::array_t<std::complex<double>> w(shape), s(shape);
        // The buffers are allocated and their pointers taken with the GIL held. The arrays live in
        // this frame until the tuple is returned.
        double* px = x.mutable_data();
        auto* pw = w.mutable_data();
        auto* ps = s.mutable_data();
        translate([&] {
          py::gil_scoped_release nogil;
          block.copy(n, px, pw, ps);
        });
        // The indices of the points, as a range: no array to fill.
        py::object i = py::module_::import("builtins").attr("range")(n);
        return py::make_tuple(i, x, w, s);
      },
      py::arg("acc"), py::arg("N"),
      "(I, X, W, S): copies of the first N points of a block, read as one version; I = range(N).");
}

}  // namespace hollo
