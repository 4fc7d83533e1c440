// What the 1-D and the 2-D quick-plot tabs build alike: the code box with its
// buttons and keys, and the code runner's setter.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>

#include "archivist.hpp"
#include "support/classes.hpp"

namespace archivist {

namespace {

QPushButton* button(QWidget* parent, const char* text, py::handle self, const char* method) {
  auto* b = new QPushButton(QString::fromLatin1(text), parent);
  connect_method(b, &QPushButton::clicked, self, method);
  return b;
}

// Properties of the code box: the file and text of foreign code it holds,
// whether it was left empty because the run's code is not a text, and
// whether the key "r" was already refused for what it holds.
const char* const kForeignCodeProperty = "vx_foreign";
const char* const kWithheldProperty = "vx_withheld";
const char* const kToldKeyProperty = "vx_told_key";

const char* const kKeyRefusedForeign =
    "\n# The key \"r\" does not run code that was not written on this machine; the tab's \"run\" button runs "
    "it.\n";
const char* const kKeyRefusedWithheld =
    "\n# The key \"r\" does not store the code box over the run's code, which is not a text; the tab's \"run\" "
    "button does.\n";

// The key "r": the tab's run, as its "run" button, unless the box holds
// another's code or stands for code that is not a text.
void run_by_key_r(py::handle self) {
  auto* code = vx::qt::unwrap<QPlainTextEdit>(self.attr("code"));
  bool withheld = code->property(kWithheldProperty).toBool();
  if (withheld || code->property(kForeignCodeProperty).isValid()) {
    if (!code->property(kToldKeyProperty).toBool()) {
      code->setProperty(kToldKeyProperty, true);
      write_to_console(self, withheld ? kKeyRefusedWithheld : kKeyRefusedForeign);
    }
    return;
  }
  self.attr("run_func")();
}

// A shortcut of a tab made to act only while the focus is inside that tab.
py::object within_tab(py::object shortcut) {
  vx::qt::unwrap<QShortcut>(shortcut)->setContext(Qt::WidgetWithChildrenShortcut);
  return shortcut;
}

}  // namespace

bool mark_foreign(QPlainTextEdit* code, py::handle fn, py::handle text) {
  QString key = exact_qstring(py::str(fn)) + QChar(0) + exact_qstring(text);
  code->setProperty(kWithheldProperty, QVariant());
  if (code->property(kForeignCodeProperty).toString() == key) return false;
  code->setProperty(kForeignCodeProperty, key);
  code->setProperty(kToldKeyProperty, false);
  return true;
}

void mark_withheld(QPlainTextEdit* code) {
  if (code->property(kWithheldProperty).toBool()) return;
  code->setProperty(kForeignCodeProperty, QVariant());
  code->setProperty(kWithheldProperty, true);
  code->setProperty(kToldKeyProperty, false);
}

void mark_own(QPlainTextEdit* code) {
  code->setProperty(kForeignCodeProperty, QVariant());
  code->setProperty(kWithheldProperty, QVariant());
  code->setProperty(kToldKeyProperty, false);
}

void add_code_controls(QWidget* w, QGridLayout* layout, py::handle self, int columns) {
  auto* code = new QPlainTextEdit(w);
  code->setLineWrapMode(QPlainTextEdit::NoWrap);
  self.attr("code") = vx::qt::wrap(code);
  layout->addWidget(code, 2, 0, 1, columns);

  QPushButton* add = button(w, "add", self, "add_func");
  self.attr("add") = vx::qt::wrap(add);
  self.attr("add_short_cut") = within_tab(make_shortcut(w, "a", self, "add_func"));
  QPushButton* clear = button(w, "clear", self, "clear_func");
  self.attr("clear") = vx::qt::wrap(clear);
  self.attr("clear_add_short_cut") = within_tab(make_shortcut(w, "c", self, "clear_func"));
  QPushButton* run = button(w, "run", self, "run_func");
  self.attr("run") = vx::qt::wrap(run);
  self.attr("run_add_short_cut") = within_tab(make_shortcut(w, "r", self, run_by_key_r));
  self.attr("del_add_short_cut") = within_tab(make_shortcut(w, "d", self, "del_func"));
  layout->addWidget(clear, 5, 0, 1, 1);
  layout->addWidget(run, 5, 1, 1, 1);
  layout->addWidget(add, 5, 2, 1, 1);
}

void add_connect_executer(py::object& cls) {
  vx::add_method(cls, "connect_executer", [](py::object self, py::object executer_) {
    self.attr("executer") = executer_;
  }, py::arg("executer_"));
}

}  // namespace archivist
