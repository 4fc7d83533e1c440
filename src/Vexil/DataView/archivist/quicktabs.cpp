// What the 1-D and the 2-D quick-plot tabs build alike: the code box with its
// buttons and keys, and the code runner's setter.
#include <QPlainTextEdit>
#include <QPushButton>

#include "archivist.hpp"
#include "support/classes.hpp"

namespace archivist {

namespace {

QPushButton* button(QWidget* parent, const char* text, py::handle self, const char* method) {
  auto* b = new QPushButton(QString::fromLatin1(text), parent);
  connect_method(b, &QPushButton::clicked, self, method);
  return b;
}

// Properties of the code box: the file and text of foreign code it holds, and
// whether the key "r" was already refused for it.
const char* const kForeign = "vx_foreign";
const char* const kToldKey = "vx_told_key";

const char* const kKeyRefused =
    "\n# The key \"r\" does not run code that was not written on this machine; the tab's \"run\" button runs "
    "it.\n";

// The key "r": the tab's run, as its "run" button, unless the box holds
// another's code. A letter typed anywhere in the window (the folder list's
// type-ahead, a list, the canvas, the tab bar) must never run that.
void run_key(py::handle self) {
  auto* code = vx::qt::unwrap<QPlainTextEdit>(self.attr("code"));
  if (code->property(kForeign).isValid()) {
    if (!code->property(kToldKey).toBool()) {
      code->setProperty(kToldKey, true);
      write_to_console(self, kKeyRefused);
    }
    return;
  }
  self.attr("run_func")();
}

}  // namespace

bool mark_foreign(QPlainTextEdit* code, py::handle fn, py::handle text) {
  QString key = exact_qstring(py::str(fn)) + QChar(0) + exact_qstring(text);
  if (code->property(kForeign).toString() == key) return false;
  code->setProperty(kForeign, key);
  code->setProperty(kToldKey, false);
  return true;
}

void mark_own(QPlainTextEdit* code) {
  code->setProperty(kForeign, QVariant());
  code->setProperty(kToldKey, false);
}

void add_code_controls(QWidget* w, QGridLayout* layout, py::handle self, int columns) {
  auto* code = new QPlainTextEdit(w);
  code->setLineWrapMode(QPlainTextEdit::NoWrap);
  self.attr("code") = vx::qt::wrap(code);
  layout->addWidget(code, 2, 0, 1, columns);

  QPushButton* add = button(w, "add", self, "add_func");
  self.attr("add") = vx::qt::wrap(add);
  self.attr("add_short_cut") = make_shortcut(w, "a", self, "add_func");
  QPushButton* clear = button(w, "clear", self, "clear_func");
  self.attr("clear") = vx::qt::wrap(clear);
  self.attr("clear_add_short_cut") = make_shortcut(w, "c", self, "clear_func");
  QPushButton* run = button(w, "run", self, "run_func");
  self.attr("run") = vx::qt::wrap(run);
  self.attr("run_add_short_cut") = make_shortcut(w, "r", self, run_key);
  self.attr("del_add_short_cut") = make_shortcut(w, "d", self, "del_func");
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
