// The window's tick: drain the feed, act on the flags the bar, the boxes and
// the grid raised since the last tick, in a fixed order, and redraw.
#include <pybind11/numpy.h>

#include <complex>
#include <limits>
#include <optional>
#include <vector>

#include "Vexil/Utils/multigrapher/confnames.hpp"
#include "gridwin.hpp"
#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/hosttext.hpp"

namespace gridwin {

namespace {

bool flag(py::handle owner, const char* name) { return mg::truthy(owner.attr(name)); }
void set_flag(py::handle owner, const char* name, bool on) { owner.attr(name) = py::bool_(on); }

// The first `n` values of a sequence, as the host slices it.
py::object head(py::handle values, Py_ssize_t n) {
  PyObject* s = PySequence_GetSlice(values.ptr(), 0, n);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// Clear the history of box D: keep its newest slot, start the rest afresh and
// append one empty slot per drawn slot but the first.
void clear_history(py::handle D) {
  py::object newest = D.attr("box")[py::int_(0)];
  D.attr("__init_box__")();
  py::object box = D.attr("box");
  box[py::int_(0)] = newest;
  const Py_ssize_t extra = py::len(global("ridx")) - 1;
  for (Py_ssize_t k = 0; k < extra; ++k) box.attr("append")(py::list());
  set_flag(D, "dirty", true);
}

// The values of channel `name` as a numeric array for the transforms:
// numbers as the host's array library takes them, anything else value by
// value, where a value that cannot be a number (None, a text) becomes NaN, a
// gap in the curve. The first such value of a channel is told once per
// window.
py::object as_numbers(py::handle self, py::handle asarray, py::handle values, py::handle name) {
  try {
    py::object arr = asarray(values);
    std::string kind = py::str(arr.attr("dtype").attr("kind"));
    if (kind.size() == 1 && std::string("biufc").find(kind[0]) != std::string::npos) return arr;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // ragged values: taken one by one
  }
  std::vector<std::complex<double>> out;
  bool complex = false;
  py::object first_bad;
  for (py::handle v : values) {
    Py_complex c = PyComplex_AsCComplex(v.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      if (!first_bad) first_bad = py::reinterpret_borrow<py::object>(v);
      c.real = c.imag = std::numeric_limits<double>::quiet_NaN();
    } else if (c.imag != 0.0) {
      complex = true;
    }
    out.emplace_back(c.real, c.imag);
  }
  if (first_bad) {
    py::object told = py::getattr(self, "_told_not_numbers", py::none());
    if (told.is_none()) {
      told = py::set();
      self.attr("_told_not_numbers") = told;
    }
    if (!told.contains(name)) {
      told.attr("add")(name);
      vx::print_line("-gridwin- channel \"" + vx::display_text(name) + "\" holds a value that is not a number (" +
                     vx::display_text(py::repr(first_bad)) + "); such values are drawn as gaps");
    }
  }
  if (complex) {
    py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(out.size()));
    std::copy(out.begin(), out.end(), a.mutable_data());
    return std::move(a);
  }
  py::array_t<double> a(static_cast<py::ssize_t>(out.size()));
  double* d = a.mutable_data();
  for (std::size_t i = 0; i < out.size(); ++i) d[i] = out[i].real();
  return std::move(a);
}

// Every curve of every plot from the box's slots through the bar's transforms.
// A plot that fails does not keep the plots after it from being drawn: the
// first failure is raised once all were drawn.
// The transforms, the box and the slots drawn are the same for every plot:
// they are looked up once per redraw, when there is a plot to draw.
void redraw(py::handle self, py::handle ab, py::handle D, bool traces, bool new_pws) {
  py::object pws = self.attr("pws");
  if (py::len(pws) == 0) return;
  py::module_ np = py::module_::import("numpy");
  py::object empty = np.attr("empty")(0);
  py::object asarray = np.attr("asarray");
  py::object forms = global("forms");
  py::object fx = forms[ab.attr("fx")];
  py::object fy = forms[ab.attr("fy")];
  py::object box = D.attr("box");
  py::object get_data = D.attr("get_data");
  py::object ridx = global("ridx");
  std::optional<py::error_already_set> failed;
  for (py::handle pw : pws) {
    try {
      py::object xname = pw.attr("xname"), yname = pw.attr("yname");
      py::object plots = pw.attr("plots");
      for (py::handle i : ridx) {
        py::object curve = plots[i];
        // A trace slot that no trace set has filled yet draws as nothing.
        if (traces && py::len(box[i]) == 0) {
          curve.attr("setData")(empty, empty);
          continue;
        }
        py::object data = get_data(i, xname, yname);
        py::object DX = data[py::int_(0)], DY = data[py::int_(1)];
        const Py_ssize_t mn = std::min(py::len(DX), py::len(DY));
        curve.attr("setData")(fx(as_numbers(self, asarray, head(DX, mn), xname), 0),
                              fy(as_numbers(self, asarray, head(DY, mn), yname), 0));
      }
      pw.attr("update")();
      if (new_pws) pw.attr("ar")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      if (!failed) failed.emplace(std::move(e));
    }
  }
  if (failed) throw std::move(*failed);
}

void tick(py::object self) {
  // Nothing to do before init_boxstore has wired the feed and the boxes.
  if (!py::hasattr(self, "q")) return;
  py::object ab = self.attr("ab");

  self.attr("q").attr("update")();

  if (flag(ab, "xypairs_dirty")) {
    self.attr("clear_pw")();
    self.attr("gen_pws")(ab.attr("xypairs"));
    set_flag(ab, "xypairs_dirty", false);
    set_flag(self, "new_pws_flag", true);
  }

  if (flag(ab, "link_dirty")) {
    self.attr("do_link")();
    set_flag(ab, "link_dirty", false);
  }

  if (flag(self, "ncol_flag")) {
    set_flag(self, "ncol_flag", false);
    self.attr("reshufle")();
  }

  if (flag(ab, "xyfm_dirty")) {
    py::object lx = ab.attr("lx"), ly = ab.attr("ly");
    for (py::handle pw : self.attr("pws")) pw.attr("setLogMode")(lx, ly);
  }

  py::object mode = ab.attr("mode");
  const bool traces = mg::equal(mode, py::str("T"));
  py::object D;
  if (mg::equal(mode, py::str("P"))) D = self.attr("p");
  else if (traces) D = self.attr("t");
  else throw py::value_error("the bar's mode must be 'P' or 'T', not " + std::string(py::repr(mode)));

  if (flag(ab, "CR_flag")) {
    set_flag(ab, "CR_flag", false);
    clear_history(D);
  }

  const bool new_pws = py::hasattr(self, "new_pws_flag") && flag(self, "new_pws_flag");
  if (flag(D, "dirty") || flag(ab, "xyfm_dirty") || new_pws) {
    set_flag(D, "dirty", false);
    set_flag(ab, "xyfm_dirty", false);
    redraw(self, ab, D, traces, new_pws);
    set_flag(self, "new_pws_flag", false);
  }
}

}  // namespace

void register_tick(py::module_& m) {
  py::object cls = window_class();
  vx::add_method(cls, "update", &tick);
}

}  // namespace gridwin
