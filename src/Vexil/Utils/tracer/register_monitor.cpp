// WaveTrace: the monitor's window object. Its constructor opens nothing, so
// it pickles as the target of a spawned process; run() builds the window and
// blocks until it closes.
#include <pybind11/numpy.h>

#include <cmath>

#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/keysplit.hpp"
#include "support/qt/bridge.hpp"
#include "support/tags.hpp"
#include "support/values.hpp"
#include "tracer.hpp"

namespace tracer {

namespace {

// ---------------------------------------------------------------- drawing

// One-dimensional float64 values of an array of a trace group.
std::vector<double> values_of(py::handle a, const char* what) {
  // numpy.asarray with float64 lets lists and ints through, while a 2-D array is refused. The
  // values are copied, so later drawing does not depend on the caller's array.
  py::array arr = global("np").attr("asarray")(a, "float64");
  if (arr.ndim() != 1) throw py::value_error(std::string("a trace group's ") + what + " must be one-dimensional");
  auto v = arr.unchecked<double, 1>();
  std::vector<double> out(static_cast<std::size_t>(v.shape(0)));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v(i);
  return out;
}

// name is the pool key and the label's text. offset is added to every y value. Each entry of ys
// has as many points as x.
struct Group {
  py::object name;
  double offset;
  std::vector<double> x;
  std::vector<std::vector<double>> ys;
};

// The whole group checked and converted before anything is drawn, so a bad
// group leaves nothing behind.
Group checked_group(py::handle v) {
  // A str is a sequence but is refused. plt calls this before touching the pool or scene, so any
  // error here leaves the display as it was.
  if (PyUnicode_Check(v.ptr()) || !PySequence_Check(v.ptr()))
    throw py::type_error(std::string("a trace group is a sequence (name, offset, arrays), not ") +
                         Py_TYPE(v.ptr())->tp_name);
  if (PySequence_Size(v.ptr()) < 3)
    throw py::value_error("a trace group is a sequence of three items: name, offset, arrays");
  Group g;
  g.name = v[py::int_(0)];
  // Hashing is checked now because plt uses the name as a pool key.
  if (PyObject_Hash(g.name.ptr()) == -1) throw py::error_already_set();
  vx::shown_text(g.name, "a trace group's name");  // its label's text
  py::object off = v[py::int_(1)];
  if (!PyNumber_Check(off.ptr()) || PyComplex_Check(off.ptr()))
    throw py::type_error(std::string("a trace group's offset must be a real number, not ") +
                         Py_TYPE(off.ptr())->tp_name);
  g.offset = real_of(off, "offset");
  py::object arrays = v[py::int_(2)];
  if (PyUnicode_Check(arrays.ptr()) || !PySequence_Check(arrays.ptr()))
    throw py::type_error("a trace group's arrays are a sequence: x, then the y arrays");
  Py_ssize_t n = PySequence_Size(arrays.ptr());
  if (n < 1) throw py::value_error("a trace group needs an x array");
  g.x = values_of(arrays[py::int_(0)], "x array");
  // The x array must not be empty, since plt places the label at the last x.
  if (g.x.empty()) throw py::value_error("a trace group's x array is empty");
  for (Py_ssize_t i = 1; i < n; ++i) {
    g.ys.push_back(values_of(arrays[py::int_(i)], "y arrays"));
    // Example: an x array of 100 points with a second y array of 99 fails as "y array 1 of trace
    // group ... has 99 points, its x array 100".
    if (g.ys.back().size() != g.x.size())
      throw py::value_error("y array " + std::to_string(i - 1) + " of trace group " + vx::ascii_of(g.name) +
                            " has " + std::to_string(g.ys.back().size()) + " points, its x array " +
                            std::to_string(g.x.size()));
  }
  return g;
}

// Builds an N x 2 array with x in column 0 and y in column 1, the layout Line's pos takes.
py::array_t<double> points_array(const std::vector<double>& x, const std::vector<double>& y) {
  const auto n = static_cast<py::ssize_t>(x.size());
  py::array_t<double> a({n, py::ssize_t(2)});
  auto m = a.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i) m(i, 0) = x[i], m(i, 1) = y[i];
  return a;
}

// pool maps a name to [lines, label]. The label is made only the first time a name is seen. Each y
// array i redraws line i if it exists, or appends a new line otherwise. Lines beyond this group's
// count keep their old points, and the label moves to the last x at the offset's height.
void plt(py::object self, py::object v) {
  Group g = checked_group(v);
  py::object pool = self.attr("pool");
  py::object scene = self.attr("view").attr("scene");
  const double last_x = g.x.back();
  if (!pool.contains(g.name)) {
    py::object label = new_text(py::str(g.name), py::str("#FFFFFF"), 16, "left", scene);
    label.attr("pos") = py::make_tuple(last_x, g.offset);
    py::list entry;
    entry.append(py::list());
    entry.append(label);
    pool[g.name] = entry;
  }
  py::object entry = pool[g.name];
  py::object lines = entry[py::int_(0)];
  const std::size_t lp = py::len(lines);
  py::object colors = global("colorIndex");
  for (std::size_t i = 0; i < g.ys.size(); ++i) {
    std::vector<double> y = std::move(g.ys[i]);
    // The offset stacks groups vertically; offset 2 turns y = [0, 1] into [2, 3].
    for (double& d : y) d += g.offset;
    if (i < lp) {
      py::object line = lines[py::int_(i)];
      // A Line of this module takes the new points directly. Any other object in the list gets
      // set_data with a points array.
      if (!set_line_points(line, g.x, std::move(y))) line.attr("set_data")(py::arg("pos") = points_array(g.x, y));
    } else {
      // Colour follows position within the group, so y array 4 reuses colorIndex[0].
      py::object color = colors[py::int_(i % 4)];
      lines.attr("append")(new_line(points_array(g.x, y), color, scene));
    }
  }
  entry[py::int_(1)].attr("pos") = py::make_tuple(last_x, g.offset);
}

// Labels and lines are detached by setting their parent to None, and then the pool is emptied. A
// group with a known name drawn afterwards starts with a new label and new lines. Copies are
// iterated because the pool is cleared at the end.
void clear_all(py::object self, py::object) {
  py::object pool = self.attr("pool");
  for (py::handle name : py::list(pool)) {
    py::object entry = pool[name];
    py::setattr(entry[py::int_(1)], "parent", py::none());
    for (py::handle line : py::list(entry[py::int_(0)])) py::setattr(line, "parent", py::none());
  }
  pool.attr("clear")();
}

// ---------------------------------------------------------------- feed loop

void report_ignored_view(py::error_already_set& e) {
  vx::write_err("VIEW message ignored: " + vx::message_of(e) + "\n");
}

void fit_first_data(py::object self);

// Drains the queue until empty() reports true. An exception from any branch other than VIEW's
// leaves the loop and keeps the remaining messages queued. After at least one message, the opening
// fit is tried and the view redraws once, not once per message.
void update(py::object self, py::object) {
  // The tag attribute's name is fetched once per process and kept.
  static py::object tag_name = py::reinterpret_borrow<py::object>(vx::major_tag_name());
  py::object fifo = self.attr("fifo");
  bool has = false;
  while (!py::bool_(fifo.attr("empty")())) {
    py::object v = fifo.attr("get")();
    py::object tag = vx::attr_or_absent(v, tag_name);
    // A message without the tag matches none of the three names, so it falls through to the dict
    // and plain-group branches.
    auto is = [&](const char* t) { return tag && py::bool_(tag.equal(py::str(t))); };
    if (is("CLEARALL")) {
      self.attr("clear_all")();
    } else if (is("VIEW")) {
      // A rectangle that cannot be shown is reported and the feed goes on.
      bool shown = false;
      try {
        // Rect() checks the shape and the camera setter checks size and finiteness, so a refused
        // rectangle leaves the camera unchanged.
        self.attr("view").attr("camera").attr("rect") = global("Rect")(v.attr("v"));
        shown = true;
      } catch (py::error_already_set& e) {
        // Only Exception subclasses are reported and skipped; others, such as KeyboardInterrupt,
        // go on up.
        if (!e.matches(PyExc_Exception)) throw;
        report_ignored_view(e);
      }
      if (shown) self.attr("view").attr("update")();
    } else if (is("LI")) {
      self.attr("plt")(v.attr("prep_array")());
    } else if (PyDict_Check(v.ptr())) {
      for (py::handle w : py::list(v.attr("values")())) self.attr("plt")(w);
    } else {
      self.attr("plt")(v);
    }
    // Any message counts, including CLEARALL or a VIEW that was ignored.
    has = true;
  }
  if (!has) return;
  fit_first_data(self);
  self.attr("view").attr("update")();
}

// ---------------------------------------------------------------- keys

// (lo, hi) of a line on an axis; false when the line has none to give.
bool line_bounds(py::handle line, int axis, double& lo, double& hi) {
  // bounds() must give None or a pair. A pair with a non-finite end counts as nothing to fit, the
  // same as None.
  py::object b = line.attr("bounds")(axis);
  if (b.is_none()) return false;
  py::sequence s = py::reinterpret_borrow<py::sequence>(b);
  if (py::len(s) != 2) throw py::value_error("a line's bounds are a pair of numbers");
  lo = real_of(s[0], "a bound");
  hi = real_of(s[1], "a bound");
  return std::isfinite(lo) && std::isfinite(hi);
}

// The camera fitted to every finite line, without a redraw; false (nothing
// changed) when there is none.
bool fit_camera(py::object self) {
  // Takes the union of the finite x and y bounds of every line in the pool, adds a margin, and
  // sets the camera once.
  py::object view = self.attr("view");
  bool found = false;
  double lm = 0, rM = 0, bm = 0, tM = 0;
  for (py::handle entry : py::list(self.attr("pool").attr("values")())) {
    for (py::handle line : entry[py::int_(0)]) {
      double l, r, b, t;
      // Empty or non-finite lines have nothing to show.
      if (!line_bounds(line, 0, l, r) || !line_bounds(line, 1, b, t)) continue;
      // The first line found seeds the box, so the 0 the variables start with never enters a min
      // or max.
      lm = found ? std::min(lm, l) : l;
      rM = found ? std::max(rM, r) : r;
      bm = found ? std::min(bm, b) : b;
      tM = found ? std::max(tM, t) : t;
      found = true;
    }
  }
  if (!found) return false;
  Rect cur = rect_of(view.attr("camera").attr("rect"));
  const double margin = 0.1;
  auto span = [&](double lo, double hi, double current, double& start, double& size) {
    // Example: lo 0 and hi 10 give start -1 and size 12.
    double s = hi - lo;
    if (s > 0) {
      start = lo - margin * s;
      size = (1 + 2 * margin) * s;
      if (!std::isfinite(start) || !std::isfinite(size) || !std::isfinite(start + size)) {
        // Extreme data: no margin, the data's own extent within what a
        // rectangle can hold.
        const double limit = 1e300;
        // Example: lo -1e308 and hi 1e308 make s infinite. The result is then start -1e300 and
        // size 2e300, which is finite.
        start = std::max(lo, -limit);
        size = std::min(hi, limit) - start;
      }
    } else {
      // All on one coordinate: keep the current extent, centred on it.
      start = lo - current / 2;
      size = current;
    }
  };
  Rect r;
  span(lm, rM, cur.width, r.left, r.width);
  span(bm, tM, cur.height, r.bottom, r.height);
  view.attr("camera").attr("rect") = py::cast(r);
  return true;
}

// Redraws only when fit_camera changed the camera.
void fit_all(py::object self) {
  if (fit_camera(self)) self.attr("view").attr("update")();
}

// The window opens on a rectangle that knows nothing of the data: the first
// lines drawn are fitted, as "F" would, unless the view was set meanwhile
// (a VIEW message, a key, a script), which is then kept. `_first_fit` holds
// the opening rectangle until then.
void fit_first_data(py::object self) {
  // None means the first fit is done or no longer wanted, so this returns at once.
  py::object opening = py::getattr(self, "_first_fit", py::none());
  if (opening.is_none()) return;
  // If the camera no longer equals the opening rectangle, the view was set elsewhere and is kept.
  // Otherwise a successful fit ends the wait. With no finite line yet, _first_fit stays set and
  // the next update tries again.
  if (!(rect_of(self.attr("view").attr("camera").attr("rect")) == rect_of(opening)) || fit_camera(self))
    self.attr("_first_fit") = py::none();
}

// `text` may be a plain string or a callable (a Qt event). The view redraws after every key,
// including keys that match nothing.
void on_key_press(py::object self, py::object event) {
  py::object text = event.attr("text");
  if (PyCallable_Check(text.ptr())) text = text();  // a Qt key event
  std::string t = vx::shown_text(text, "on_key_press: the event's text");
  py::object view = self.attr("view");
  struct Step {
    const char* key;
    bool pan;
    const char* attr;
    double sx, sy;
  };
  // Lower-case keys use the small steps m1 and r1, and upper-case keys use m2 and r2. Pan keys
  // call move and zoom keys call resize, with the step placed on the axes whose factor is
  // non-zero. Example: "d" with m1 = 0.1 calls move(rect, (0.1, 0.0)).
  static const Step steps[] = {
      {"a", true, "m1", -1, 0}, {"s", true, "m1", 0, -1}, {"w", true, "m1", 0, 1},  {"d", true, "m1", 1, 0},
      {"A", true, "m2", -1, 0}, {"S", true, "m2", 0, -1}, {"W", true, "m2", 0, 1},  {"D", true, "m2", 1, 0},
      {"=", false, "r1", 0, -1}, {"-", false, "r1", 0, 1}, {"+", false, "r1", -1, 0}, {"_", false, "r1", 1, 0},
      {"e", false, "r1", -1, -1}, {"q", false, "r1", 1, 1}, {"E", false, "r2", -1, -1}, {"Q", false, "r2", 1, 1},
  };
  if (t == "F" || t == "f") {
    fit_all(self);
  } else if (t == "C") {
    self.attr("clear_all")();
  } else {
    for (const Step& s : steps) {
      if (t != s.key) continue;
      // The step is read at each press, so assigning a new m1, m2, r1 or r2 takes effect on the
      // next key.
      double step = real_of(self.attr(s.attr), s.attr);
      py::object camera = view.attr("camera");
      // An axis the key does not touch stays exactly 0.0, even for an infinite step, where 0 *
      // step would give NaN.
      py::object arg = py::make_tuple(s.sx == 0 ? 0.0 : s.sx * step, s.sy == 0 ? 0.0 : s.sy * step);
      camera.attr("rect") = global(s.pan ? "move" : "resize")(camera.attr("rect"), arg);
      break;
    }
  }
  view.attr("update")();
}

// ---------------------------------------------------------------- run

void run(py::object self, py::object fifo_) {
  // The steps are set here rather than in __init__, before the window exists, so the first key
  // press can already read them.
  self.attr("m1") = 0.1;
  self.attr("m2") = 0.3;
  self.attr("r1") = 0.1;
  self.attr("r2") = 0.3;
  self.attr("fifo") = fifo_;
  py::object app = vx::qt::application();  // the process's own, or a new one
  self.attr("_app") = app;
  build_window(self);
  // Read only after build_window, because the camera exists only once the View is made. This is
  // the rectangle fit_first_data compares with.
  self.attr("_first_fit") = self.attr("view").attr("camera").attr("rect");
  run_until_closed(self);
}

}  // namespace

// EmptyClass exists only so that one instance, `ec`, can be handed to BuiltinMemAccess.set each
// time a WaveTrace is constructed.
void register_monitor(py::module_& m) {
  py::object empty = vx::new_class(m, "EmptyClass");
  m.attr("EmptyClass") = empty;
  m.attr("ec") = empty();

  py::object wt = vx::new_class(m, "WaveTrace");
  wt.attr("__doc__") = "The wave monitor. WaveTrace().run(fifo_) shows its window and drains the queue fifo_ "
                       "about 60 times a second until the window closes.";
  vx::add_method(wt, "__init__", [](py::object self) {
    // pool starts empty here, and plt and clear_all keep it as name to [lines, label].
    self.attr("pool") = py::dict();
    global("BuiltinMemAccess").attr("set")(global("ec"));
  });
  vx::add_method(wt, "run", &run, py::arg("fifo_"), "Shows the window and blocks until it closes.");
  vx::add_method(wt, "on_key_press", &on_key_press, py::arg("event"));
  vx::add_method(wt, "plt", &plt, py::arg("v"), "Draws one trace group (name, offset, [x, y...]).");
  // The optional `a` lets update and clear_all be called with one extra argument, which both
  // ignore.
  vx::add_method(wt, "update", &update, py::arg("a") = py::none(), "Drains the queue and draws.");
  vx::add_method(wt, "clear_all", &clear_all, py::arg("a") = py::none(), "Removes every trace group.");
  m.attr("WaveTrace") = wt;
}

}  // namespace tracer
