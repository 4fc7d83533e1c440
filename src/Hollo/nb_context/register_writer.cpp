// The writing side: write(k, X, W, S) and remove(k).
#include <complex>

#include <pybind11/numpy.h>

#include "nb_context.hpp"

namespace hollo {

namespace {

// A C-contiguous one-dimensional array of `dtype` from `v`.
py::array as_vector(py::handle v, const char* dtype, const char* name) {
  py::module_ np = py::module_::import("numpy");
  // asarray takes lists, tuples or arrays and converts them to the dtype. Input that cannot be
  // converted raises numpy's own error here.
  py::array a = np.attr("asarray")(v, "dtype"_a = dtype);
  // A scalar becomes a zero-dimensional array and is refused here, as is any 2-D input.
  if (a.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
  // A strided view such as a[::2] becomes a packed copy, so data() can be read as shape(0)
  // consecutive elements.
  return np.attr("ascontiguousarray")(a);
}

}  // namespace

void register_writer(py::module_& m) {
  m.def(
      "write",
      [](py::handle k, py::handle x_, py::handle w_, py::handle s_) {
        std::string key = key_of(k);
        py::array x = as_vector(x_, "float64", "X");
        py::array w = as_vector(w_, "complex128", "W");
        py::array s = as_vector(s_, "complex128", "S");
        // Example: X of 3, W of 3 and S of 2 points raise "X, W and S must have equal lengths, not
        // 3, 3 and 2". Empty arrays of equal length pass with n=0.
        auto n = static_cast<std::size_t>(x.shape(0));
        if (static_cast<std::size_t>(w.shape(0)) != n || static_cast<std::size_t>(s.shape(0)) != n)
          throw py::value_error("X, W and S must have equal lengths, not " + std::to_string(n) + ", " +
                                std::to_string(w.shape(0)) + " and " + std::to_string(s.shape(0)));
        // These pointers stay valid while x, w and s live in this frame; write_block reads them
        // with the GIL released.
        auto* px = static_cast<const double*>(x.data());
        auto* pw = static_cast<const std::complex<double>*>(w.data());
        auto* ps = static_cast<const std::complex<double>*>(s.data());
        translate([&] {
          py::gil_scoped_release nogil;
          write_block(key, n, px, pw, ps);
        });
      },
      py::arg("k"), py::arg("X"), py::arg("W"), py::arg("S"),
      "Creates the block of key k or replaces its contents: X as float64, W and S as complex128, of equal "
      "lengths.");
  m.def(
      "remove",
      [](py::handle k) {
        std::string key = key_of(k);
        // Unlike write, the GIL is kept here; removal neither waits nor retries.
        translate([&] { remove_block(key); });
      },
      py::arg("k"),
      "Removes the block of key k (FileNotFoundError when there is none). What lies at its name is removed only\n"
      "when it is the user's own: another user's is left as it is (PermissionError naming its owner).");
}

}  // namespace hollo
