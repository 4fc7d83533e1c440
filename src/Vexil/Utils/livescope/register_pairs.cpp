// SNAP's channel pairs: the current pair curr_xy, the display settings of
// every pair that has been current (xyfm, keyed by the pair as it stands),
// the read-out of one layer as plotted values and the choice of the current
// pair after the names changed.
#include "livescope.hpp"
#include "support/classes.hpp"

namespace livescope {

namespace {

// The key of the current pair in xyfm: curr_xy as a tuple.
py::tuple pair_key(py::handle self) {
  // A tuple is returned as it is. Any other iterable is copied into a tuple, so the key stays
  // hashable and has the same contents.
  py::object xy = self.attr("curr_xy");
  if (PyTuple_Check(xy.ptr())) return py::reinterpret_borrow<py::tuple>(xy);
  return py::tuple(xy);
}

bool contains(py::handle seq, py::handle x) {
  // -1 means the comparison itself raised; that error is passed on rather than read as "not
  // found".
  int r = PySequence_Contains(seq.ptr(), x.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object index_of(py::handle seq, py::handle x) { return seq.attr("index")(x); }

}  // namespace

void register_pairs(py::module_& m) {
  py::object snap = m.attr("SNAP");

  // The defaults for a pair seen for the first time: x shows real, y shows mag, and neither axis
  // is rotated. Each call builds a new dict, so no two pairs share settings.
  vx::add_method(snap, "tplt", [](py::object self) {
    py::dict f;
    f["fx"] = "real";
    f["fy"] = "mag";
    f["rx"] = 0;
    f["ry"] = 0;
    return f;
  });

  // Returns 1 when the current pair already has settings. Otherwise it stores a fresh template
  // under the pair and returns 0.
  vx::add_method(snap, "check", [](py::object self) {
    py::object xyfm = self.attr("xyfm");
    py::tuple key = pair_key(self);
    if (contains(xyfm, key)) return 1;
    xyfm[key] = self.attr("tplt")();
    return 0;
  });

  for (const char* field : {"fx", "fy", "rx", "ry"}) {
    std::string name = std::string("set") + field;
    // Each setter makes sure the pair has an entry and then overwrites one field. The value is not
    // checked, so a bad name only fails later, in fidxs or getData.
    vx::add_method(snap, name.c_str(), [field](py::object self, py::object w) {
      self.attr("check")();
      self.attr("xyfm")[pair_key(self)][field] = w;
    }, py::arg("w"));
  }

  vx::add_method(snap, "getf", [](py::object self) {
    self.attr("check")();
    return py::object(self.attr("xyfm")[pair_key(self)]);
  });

  // Returns the positions of both transform names in forms_keys, followed by both angles.
  vx::add_method(snap, "fidxs", [](py::object self) {
    py::object f = self.attr("getf")();
    py::object keys = self.attr("forms_keys");
    return py::make_tuple(index_of(keys, f["fx"]), index_of(keys, f["fy"]), f["rx"], f["ry"]);
  });

  vx::add_method(snap, "didx", [](py::object self, py::object name) { return index_of(self.attr("CN"), name); },
                 py::arg("name"));

  vx::add_method(snap, "getData", [](py::object self, py::object i) -> py::object {
    // The index must be integer-like: 2 or a NumPy integer works, while 2.0 raises TypeError.
    // Negative values are refused here instead of counting from the end.
    py::object as_index = py::reinterpret_steal<py::object>(PyNumber_Index(i.ptr()));
    if (!as_index) throw py::error_already_set();
    py::ssize_t layer_index = PyNumber_AsSsize_t(as_index.ptr(), PyExc_IndexError);
    if (layer_index == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object d = self.attr("D");
    if (layer_index < 0 || layer_index >= static_cast<py::ssize_t>(py::len(d)))
      throw py::index_error("layer index out of range");
    py::tuple xy = pair_key(self);
    if (xy.size() != 2) throw py::value_error("curr_xy must be a pair of names");
    py::object xn = xy[0], yn = xy[1];
    // If no pair has been chosen yet, both results are empty lists, so the curve is drawn empty.
    if (xn.is_none() || yn.is_none()) return py::make_tuple(py::list(), py::list());
    py::object f = self.attr("getf")();
    py::object table = self.attr("forms");
    py::object fx = table[f["fx"]];
    py::object fy = table[f["fy"]];
    py::object rx = f["rx"], ry = f["ry"];
    py::object layer = d[py::int_(layer_index)];
    // didx gives the first channel with that name. The transform receives that layer's cell (a
    // list or an array) together with the axis angle.
    py::object X = fx(layer[self.attr("didx")(xn)], rx);
    py::object Y = fy(layer[self.attr("didx")(yn)], ry);
    return py::make_tuple(X, Y);
  }, py::arg("i"));

  // A name that is passed in is used as given. A name left as None keeps its current value if that
  // is still a channel, and otherwise falls back. For example, with CN ["a"] and pair (None,
  // None), the result is ("a", "a") with indices (0, 0); with no channels, both stay None.
  vx::add_method(snap, "update_curr", [](py::object self, py::object xn, py::object yn) {
    py::object cn = self.attr("CN");
    py::tuple cur = pair_key(self);
    py::object xnc = cur.size() > 0 ? py::object(cur[0]) : py::none();
    py::object ync = cur.size() > 1 ? py::object(cur[1]) : py::none();
    py::ssize_t n = py::len(cn);
    if (xn.is_none()) {
      if (contains(cn, xnc)) xn = xnc;
      else if (n > 0) xn = cn[py::int_(0)];
    }
    if (yn.is_none()) {
      if (contains(cn, ync)) yn = ync;
      else if (n >= 2) yn = cn[py::int_(1)];
      else if (n == 1) yn = cn[py::int_(0)];
    }
    self.attr("curr_xy") = py::make_tuple(xn, yn);
    // None means the name is not a channel; switch_to_last_option then leaves that combo as it is.
    py::object ix = contains(cn, xn) ? index_of(cn, xn) : py::none();
    py::object iy = contains(cn, yn) ? index_of(cn, yn) : py::none();
    return py::make_tuple(ix, iy);
  }, py::arg("xn") = py::none(), py::arg("yn") = py::none());
}

}  // namespace livescope
