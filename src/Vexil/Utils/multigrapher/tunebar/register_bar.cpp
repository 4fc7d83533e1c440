// AdjustmentBar: one row of controls. It keeps the user's choices as
// attributes and raises flags that the window's tick reads and lowers.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextDocument>

#include "support/classes.hpp"
#include "support/console.hpp"
#include "tunebar.hpp"

namespace tunebar {

namespace {

bool checked(py::handle button) { return vx::qt::unwrap<QAbstractButton>(button)->isChecked(); }

// The current mode's bundle and box ("P": ps and pdb, "T": ts and tdb). The
// box is None until set_instruments has run.
struct Current {
  py::object bundle, box;
};
Current current(py::object self) {
  py::object mode = self.attr("mode");
  const char* bundle;
  const char* box;
  if (mg::equal(mode, py::str("P"))) {
    bundle = "ps", box = "pdb";
  } else if (mg::equal(mode, py::str("T"))) {
    bundle = "ts", box = "tdb";
  } else {
    PyErr_SetObject(PyExc_KeyError, mode.ptr());
    throw py::error_already_set();
  }
  py::object b = self.attr(bundle);
  py::object bx = py::none();
  if (py::hasattr(self, box)) bx = self.attr(box);
  return {b, bx};
}

QLabel* right_label(const char* text, QWidget* parent) {
  auto* l = new QLabel(QString::fromLatin1(text), parent);
  l->setAlignment(Qt::AlignRight);
  return l;
}

QPushButton* small_button(const char* text, const char* tip, QWidget* parent) {
  auto* b = new QPushButton(QString::fromLatin1(text), parent);
  b->setMaximumWidth(30);
  b->setToolTip(QString::fromLatin1(tip));
  return b;
}

void bar_init(const py::dict& ns, py::object qwidget, py::object self) {
  qwidget.attr("__init__")(self);
  QWidget* w = vx::qt::unwrap<QWidget>(self);
  self.attr("mode") = py::str("P");
  w->setStyleSheet(to_qstring(mg::now(ns, "style"), "style"));
  // A plain QWidget paints the style sheet's background only when asked to,
  // so the bar looks the same in a dock as on its own.
  w->setAttribute(Qt::WA_StyledBackground, true);

  auto* pb = new QRadioButton(QStringLiteral("Points"), w);
  pb->setChecked(true);
  self.attr("pb") = vx::qt::wrap(pb);
  connect_no_args(pb, &QAbstractButton::toggled, self.attr("p_toggle"));
  auto* tb = new QRadioButton(QStringLiteral("Traces"), w);
  self.attr("tb") = vx::qt::wrap(tb);
  connect_no_args(tb, &QAbstractButton::toggled, self.attr("t_toggle"));

  QLabel* ytxt = right_label("(X,Y)", w);
  QLabel* fxl = right_label("fx", w);
  QLabel* fyl = right_label("fy", w);
  self.attr("ytxt_lb") = vx::qt::wrap(ytxt);
  self.attr("fx_lb") = vx::qt::wrap(fxl);
  self.attr("fy_lb") = vx::qt::wrap(fyl);

  py::object ps = mg::now(ns, "SelectionBundle")();
  ps.attr("connect")(self.attr("textEdited"), self.attr("generateXYFM"), self.attr("link_edited"));
  py::object ts = mg::now(ns, "SelectionBundle")();
  ts.attr("connect")(self.attr("textEdited"), self.attr("generateXYFM"), self.attr("link_edited"));
  self.attr("ps") = ps;
  self.attr("ts") = ts;

  self.attr("xypairs") = py::list();
  self.attr("xypairs_dirty") = true;
  self.attr("fx") = py::none();
  self.attr("fy") = py::none();
  self.attr("xyfm_dirty") = true;
  self.attr("link_dirty") = true;
  self.attr("lx") = false;
  self.attr("ly") = false;

  auto* grid = new QGridLayout(w);
  // A margin all round, so the outermost controls never touch the edge of
  // the dock or of the window.
  grid->setContentsMargins(6, 3, 6, 3);
  self.attr("layout") = vx::qt::wrap(grid);
  grid->addWidget(pb, 0, 0);
  grid->addWidget(tb, 0, 1);
  grid->addWidget(ytxt, 0, 2);
  grid->addWidget(fxl, 0, 4);
  grid->addWidget(fyl, 0, 6);

  QPushButton* ar = small_button("AR", "Auto Range", w);
  QPushButton* cr = small_button("CLR", "Clearing History Plots", w);
  self.attr("AR") = vx::qt::wrap(ar);
  self.attr("CR") = vx::qt::wrap(cr);
  self.attr("CR_flag") = false;
  grid->addWidget(ar, 0, 8);
  grid->addWidget(cr, 0, 9);

  self.attr("refresh_layout")();
}

void set_instruments(py::object self, py::object rt, py::object pdb, py::object tdb) {
  self.attr("rt") = rt;
  self.attr("pdb") = pdb;
  self.attr("tdb") = tdb;
  connect_no_args(vx::qt::unwrap<QAbstractButton>(self.attr("AR")), &QAbstractButton::clicked,
                  rt.attr("all_enable_auto_range"));
  connect_no_args(vx::qt::unwrap<QAbstractButton>(self.attr("CR")), &QAbstractButton::clicked,
                  self.attr("CR_action"));
}

void refresh_layout(py::object self) {
  py::object mode = self.attr("mode");
  const char *out, *in;
  if (mg::equal(mode, py::str("P"))) {
    out = "ts", in = "ps";
  } else if (mg::equal(mode, py::str("T"))) {
    out = "ps", in = "ts";
  } else {
    return;
  }
  self.attr(out).attr("rm4l")();
  self.attr(in).attr("a2l")(self.attr("layout"));
}

void radio_click(py::object self) {
  if (checked(self.attr("pb"))) {
    self.attr("mode") = py::str("P");
  } else if (checked(self.attr("tb"))) {
    self.attr("mode") = py::str("T");
  }
  self.attr("refresh_layout")();
  self.attr("refresh_comb")();
}

void refresh_comb(py::object self) {
  Current c = current(self);
  self.attr("generateXYFM")();
  self.attr("textEdited")();
  if (c.box.is_none()) return;
  // The names come from the feed: a tooltip that Qt would take for rich text
  // is handed over escaped, so it shows exactly the characters of the names.
  QString names = to_qstring(py::str(c.box.attr("CN")), "CN");
  if (Qt::mightBeRichText(names))
    names = QStringLiteral("<p style='white-space:pre'>") + names.toHtmlEscaped() + QStringLiteral("</p>");
  vx::qt::unwrap<QLabel>(self.attr("ytxt_lb"))->setToolTip(names);
}

void generate_xyfm(py::object self) {
  Current c = current(self);
  self.attr("fx") = from_qstring(vx::qt::unwrap<QComboBox>(c.bundle.attr("fx"))->currentText());
  self.attr("fy") = from_qstring(vx::qt::unwrap<QComboBox>(c.bundle.attr("fy"))->currentText());
  self.attr("lx") = py::bool_(checked(c.bundle.attr("lx")));
  self.attr("ly") = py::bool_(checked(c.bundle.attr("ly")));
  self.attr("xyfm_dirty") = true;
}

// The mark on a pattern error whose text has been told in one line.
constexpr const char* kToldMark = "_told_as_line";

// Tells in one line what in the current mode's pair text was not matched or
// could not be read, once per text: the same line is not printed again for
// that mode (the field reports the same text again when it loses focus, and
// the feed's new channel names often change nothing). A text that reads
// whole, or no channel names yet, says nothing. True when the text has a
// problem, told now or before.
bool tell_problems(const py::dict& ns, py::object self, py::handle text, py::handle cns) {
  if (py::len(cns) == 0) return false;
  py::object said = py::getattr(self, "_said", py::none());
  if (said.is_none()) {
    said = py::dict();
    self.attr("_said") = said;
  }
  py::object mode = self.attr("mode");
  std::vector<std::string> problems = pair_text_problems(ns, text, cns);
  if (problems.empty()) {
    if (said.contains(mode)) said.attr("pop")(mode);
    return false;
  }
  std::string line = "multigrapher: the (X,Y) text " + py::repr(text).cast<std::string>() + ": ";
  for (size_t k = 0; k < problems.size(); ++k) line += (k ? ", " : "") + problems[k];
  py::str said_now(line);
  if (!said.contains(mode) || !mg::equal(said[mode], said_now)) {
    vx::print_line(line);
    said[mode] = said_now;
  }
  return true;
}

void text_edited(const py::dict& ns, py::object self) {
  Current c = current(self);
  if (c.box.is_none()) return;  // no channels before the window hands over its boxes
  py::str text = from_qstring(vx::qt::unwrap<QLineEdit>(c.bundle.attr("stx"))->text());
  py::object cns = c.box.attr("CN");
  py::object pairs;
  try {
    pairs = mg::now(ns, "xy_pair_from_match")(text, cns);
  } catch (py::error_already_set& e) {
    // The parse's own error goes on to the caller unchanged; marked when the
    // line has told it, so the text field's signal does not print it again.
    if (e.matches(PyExc_Exception)) {
      bool told = false;
      try {
        told = tell_problems(ns, self, text, cns);
      } catch (py::error_already_set&) {
      }
      if (told && PyObject_SetAttrString(e.value().ptr(), kToldMark, Py_True) < 0) PyErr_Clear();
    }
    throw;
  }
  tell_problems(ns, self, text, cns);
  py::object old = self.attr("xypairs");
  Py_ssize_t n = py::len(pairs);
  bool changed = py::len(old) != static_cast<size_t>(n);
  for (Py_ssize_t i = 0; !changed && i < n; ++i) changed = !mg::equal(old[py::int_(i)], pairs[py::int_(i)]);
  if (changed) self.attr("xypairs_dirty") = true;
  self.attr("xypairs") = pairs;
}

py::tuple lnk(py::object self) {
  Current c = current(self);
  return py::make_tuple(py::bool_(checked(c.bundle.attr("linkx"))), py::bool_(checked(c.bundle.attr("linky"))));
}

}  // namespace

bool told_as_line(py::error_already_set& e) {
  py::object mark = py::getattr(e.value(), kToldMark, py::none());
  return !mark.is_none() && mg::truthy(mark);
}

void register_bar(py::module_& m) {
  py::dict ns = m.attr("__dict__");
  py::object qwidget = mg::now(ns, "QWidget");
  py::object cls = vx::qt::widget_class(m, "AdjustmentBar", qwidget);
  cls.attr("__doc__") = "The multi-plot viewer's control bar: mode, pair text, formats, log axes, links.";
  vx::add_method(cls, "__init__", [ns, qwidget](py::object self) { bar_init(ns, qwidget, self); });
  vx::add_method(cls, "set_instruments", &set_instruments, py::arg("rt_"), py::arg("pdb_"), py::arg("tdb_"));
  vx::add_method(cls, "refresh_layout", &refresh_layout);
  vx::add_method(cls, "p_toggle", [](py::object self) {
    if (checked(self.attr("pb"))) self.attr("RadioClick")();
  });
  vx::add_method(cls, "t_toggle", [](py::object self) {
    if (checked(self.attr("tb"))) self.attr("RadioClick")();
  });
  vx::add_method(cls, "RadioClick", &radio_click);
  vx::add_method(cls, "refresh_comb", &refresh_comb);
  vx::add_method(cls, "generateXYFM", &generate_xyfm);
  vx::add_method(cls, "textEdited", [ns](py::object self) { text_edited(ns, self); });
  vx::add_method(cls, "lnk", &lnk);
  vx::add_method(cls, "link_edited", [](py::object self) {
    vx::print_line("LinkEdited");
    self.attr("link_dirty") = true;
  });
  vx::add_method(cls, "CR_action", [](py::object self) { self.attr("CR_flag") = true; });
  vx::add_method(cls, "AR_action", [](py::object self) { self.attr("rt").attr("all_enable_auto_range")(); });
  m.attr("AdjustmentBar") = cls;
}

}  // namespace tunebar
