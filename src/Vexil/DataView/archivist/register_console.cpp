// The browser's console: an output view and an input line with its history,
// running Python text in one namespace dictionary that the window shares with
// its editor and its quick-plot tab.
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "archivist.hpp"
#include "support/classes.hpp"

namespace archivist {

namespace {

QPlainTextEdit* output_of(py::handle self) { return vx::qt::unwrap<QPlainTextEdit>(self.attr("output")); }

void write_text(py::handle self, const QString& text) {
  QPlainTextEdit* out = output_of(self);
  QTextCursor c = out->textCursor();
  c.movePosition(QTextCursor::End);
  c.insertText(text);
  out->setTextCursor(c);
  out->verticalScrollBar()->setValue(out->verticalScrollBar()->maximum());
}

// The command as typed: ">>> " before its first line, "... " before the others.
QString echo_of(const QString& text) {
  QStringList lines = text.split('\n');
  if (lines.size() > 1 && lines.last().isEmpty()) lines.removeLast();
  QString out;
  for (int i = 0; i < lines.size(); ++i) out += (i == 0 ? ">>> " : "... ") + lines[i] + '\n';
  return out;
}

// Run `text` in the namespace with the host's output streams caught into the
// console. A typed command that is one statement runs as the interactive
// prompt runs it (an expression's value is shown); anything else as a block.
// Failures of the Exception family are shown with their traceback.
void run_text(py::handle self, py::str text, bool interactive) {
  write_text(self, echo_of(qstr(text)));
  py::module_ builtins = py::module_::import("builtins");
  py::module_ sys = py::module_::import("sys");
  py::object buf = py::module_::import("io").attr("StringIO")();
  py::object old_out = sys.attr("stdout"), old_err = sys.attr("stderr");
  sys.attr("stdout") = buf;
  sys.attr("stderr") = buf;
  auto restore = [&] {
    sys.attr("stdout") = old_out;
    sys.attr("stderr") = old_err;
  };
  try {
    py::object code;
    if (interactive) {
      try {
        code = builtins.attr("compile")(text, "<console>", "single");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
      }
    }
    if (!code) code = builtins.attr("compile")(text, "<console>", "exec");
    builtins.attr("exec")(code, self.attr("namespace"));
  } catch (py::error_already_set& e) {
    restore();
    write_text(self, qstr(buf.attr("getvalue")()));
    if (!e.matches(PyExc_Exception)) throw;
    // A failure to compile has no traceback: a null handle, passed as None.
    auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none()); };
    py::list lines = py::module_::import("traceback").attr("format_exception")(or_none(e.type()), or_none(e.value()),
                                                                                or_none(e.trace()));
    write_text(self, qstr(py::str("").attr("join")(lines)));
    return;
  }
  restore();
  write_text(self, qstr(buf.attr("getvalue")()));
}

}  // namespace

void register_console(py::module_& m) {
  py::object cls = vx::qt::widget_class(m, "Console", vx::qt::QtWidgets().attr("QWidget"));

  vx::add_method(cls, "__init__", [](py::object self, py::dict namespace_) {
    vx::qt::QtWidgets().attr("QWidget").attr("__init__")(self);
    QWidget* w = vx::qt::unwrap<QWidget>(self);
    self.attr("namespace") = namespace_;
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* out = new QPlainTextEdit(w);
    out->setReadOnly(true);
    out->setLineWrapMode(QPlainTextEdit::NoWrap);
    new PythonHighlighter(out->document());
    auto* in = new HistoryLine(w);
    layout->addWidget(out);
    layout->addWidget(in);
    self.attr("output") = vx::qt::wrap(out);
    self.attr("input") = vx::qt::wrap(in);
    WeakRef weak(self);
    QObject::connect(in, &QLineEdit::returnPressed, in, vx::qt::slot([weak, in] {
      QString line = in->text();
      in->remember(line);
      in->clear();
      py::object s = weak.get();
      if (!s.is_none()) s.attr("push")(pystr(line));
    }));
  }, py::arg("namespace"));

  vx::add_method(cls, "write", [](py::object self, py::str text) { write_text(self, qstr(text)); }, py::arg("text"));

  vx::add_method(cls, "push", [](py::object self, py::str line) { run_text(self, line, true); }, py::arg("line"),
                 "Run a line as typed at the prompt.");
  vx::add_method(cls, "execute", [](py::object self, py::str text) { run_text(self, text, false); },
                 py::arg("text"), "Run a code text of any number of statements as one command.");

  vx::add_method(cls, "history", [](py::object self) {
    auto* in = dynamic_cast<HistoryLine*>(vx::qt::unwrap<QLineEdit>(self.attr("input")));
    py::list out;
    if (in)
      for (const QString& s : in->history()) out.append(pystr(s));
    return out;
  });

  vx::add_method(cls, "text", [](py::object self) { return pystr(output_of(self)->toPlainText()); },
                 "The output view's whole text.");

  m.attr("Console") = cls;
}

}  // namespace archivist
