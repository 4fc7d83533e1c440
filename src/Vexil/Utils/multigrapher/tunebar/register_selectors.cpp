// Combo, FMTCombo and LineEdit: selector widgets that remember one change
// callback, called on the user's change and once by the program's setter.
#include <QComboBox>
#include <QLineEdit>

#include "support/classes.hpp"
#include "tunebar.hpp"

namespace tunebar {

namespace {

// on_change_callable is None until connect runs, so a setter called before connect runs no
// callable.
void call_stored(py::object self) {
  py::object cb = self.attr("on_change_callable");
  if (!cb.is_none()) cb();
}

}  // namespace

void register_selectors(py::module_& m) {
  py::dict ns = m.attr("__dict__");

  py::object qcombo = mg::now(ns, "QComboBox");
  py::object combo = vx::qt::widget_class(m, "Combo", qcombo);
  combo.attr("__doc__") = "A combo box with a change callback.";
  vx::add_method(combo, "__init__", [qcombo](py::object self) {
    qcombo.attr("__init__")(self);
    self.attr("on_change_callable") = py::none();
  });
  vx::add_method(
      combo, "connect",
      [](py::object self, py::object w) {
        self.attr("on_change_callable") = w;
        // an item picked by the user (activated, with the item's text)
#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
        connect_no_args(vx::qt::unwrap<QComboBox>(self), &QComboBox::textActivated, w);
#else
        // activated fires when the user picks an item, even the current one, but not on
        // setCurrentIndex, so set_idx calls the stored callable itself.
        connect_no_args(vx::qt::unwrap<QComboBox>(self), QOverload<const QString&>::of(&QComboBox::activated), w);
#endif
      },
      py::arg("w"));
  vx::add_method(
      combo, "set_idx",
      [](py::object self, int idx) {
        vx::qt::unwrap<QComboBox>(self)->setCurrentIndex(idx);
        call_stored(self);
      },
      py::arg("idx"));
  m.attr("Combo") = combo;

  // FMTCombo derives from Combo and inherits connect and set_idx; its items take indices 0 to 3 in
  // the order listed.
  py::object fmt = vx::qt::widget_class(m, "FMTCombo", combo);
  fmt.attr("__doc__") = "The display formats of one plot axis: mag, phase, real, imag.";
  vx::add_method(fmt, "__init__", [combo](py::object self) {
    combo.attr("__init__")(self);
    QComboBox* c = vx::qt::unwrap<QComboBox>(self);
    for (const char* item : {"mag", "phase", "real", "imag"}) c->addItem(QString::fromLatin1(item));
  });
  m.attr("FMTCombo") = fmt;

  py::object edit = vx::qt::widget_class(m, "LineEdit", mg::now(ns, "QLineEdit"));
  edit.attr("__doc__") = "A one-line text field with a change callback.";
  // LineEdit defines no __init__, so this None default lives on the class and holds until connect
  // sets the instance attribute.
  edit.attr("on_change_callable") = py::none();
  vx::add_method(
      edit, "connect",
      [](py::object self, py::object w) {
        self.attr("on_change_callable") = w;
        // A text the bar has told about in one line needs no traceback.
        QLineEdit* edit = vx::qt::unwrap<QLineEdit>(self);
        // Held through Callback, so the field's connection does not keep a bound receiver alive.
        Callback cb(w);
        // editingFinished comes on Return or when focus leaves, not on each keystroke or on
        // setText, which is why set_text calls the stored callable itself.
        QObject::connect(edit, &QLineEdit::editingFinished, edit, [cb] {
          vx::qt::at_boundary([&] {
            try {
              cb();
            } catch (py::error_already_set& e) {
              // An error the bar has already reported in one line is dropped here; any other goes
              // on to at_boundary.
              if (!told_as_line(e)) throw;
            }
          });
        });
      },
      py::arg("w"));
  vx::add_method(
      edit, "set_text",
      [](py::object self, py::object w) {
        vx::qt::unwrap<QLineEdit>(self)->setText(to_qstring(w, "set_text: w"));
        call_stored(self);
      },
      py::arg("w"));
  m.attr("LineEdit") = edit;
}

}  // namespace tunebar
