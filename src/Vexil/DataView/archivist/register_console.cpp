// The browser's console: an output view, a prompt and an input line with its
// history, running Python text in one namespace dictionary that the window
// shares with its editor and its quick-plot tab. Typed lines follow the host's
// interactive console: the host's command compiler (codeop) tells a complete
// statement from one that continues on "... " lines.
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "archivist.hpp"
#include "support/classes.hpp"
#include "support/errors.hpp"

namespace archivist {

namespace {

const char* const kFile = "<console>";

QPlainTextEdit* output_of(py::handle self) { return vx::qt::unwrap<QPlainTextEdit>(self.attr("output")); }

void write_text(py::handle self, const QString& text) {
  QPlainTextEdit* out = output_of(self);
  QTextCursor c = out->textCursor();
  c.movePosition(QTextCursor::End);
  c.insertText(text);
  out->setTextCursor(c);
  out->verticalScrollBar()->setValue(out->verticalScrollBar()->maximum());
}

// The lines of a text; one line break at its end ends the last line.
QStringList lines_of(const QString& text) {
  QString t = text;
  t.replace("\r\n", "\n").replace('\r', '\n');
  QStringList lines = t.split('\n');
  if (lines.size() > 1 && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// The lines as typed: the first after `first_prompt`, the others after "... ".
QString echo_of(const QStringList& lines, const char* first_prompt) {
  QString out;
  for (int i = 0; i < lines.size(); ++i) out += (i == 0 ? first_prompt : "... ") + lines[i] + '\n';
  return out;
}

// A statement is being continued: lines wait in the buffer.
bool continuing(py::handle self) { return py::len(self.attr("buffer")) > 0; }

void show_prompt(py::handle self) {
  vx::qt::unwrap<QLabel>(self.attr("prompt"))->setText(continuing(self) ? "... " : ">>> ");
}

// Run `body(compiling)` with the host's output streams caught into the
// console. A failure of the Exception family is shown as the host's console
// shows it: while `compiling` is true, where the error is and what it is;
// later, with the traceback of the code that ran. Other failures (SystemExit,
// KeyboardInterrupt) propagate.
template <class F>
void run_caught(py::handle self, F&& body) {
  bool compiling = true;
  py::module_ sys = py::module_::import("sys");
  py::object buf = py::module_::import("io").attr("StringIO")();
  py::object old_out = sys.attr("stdout"), old_err = sys.attr("stderr");
  sys.attr("stdout") = buf;
  sys.attr("stderr") = buf;
  auto restore = [&] {
    sys.attr("stdout") = old_out;
    sys.attr("stderr") = old_err;
    write_text(self, qstr(buf.attr("getvalue")()));
  };
  try {
    std::forward<F>(body)(compiling);
  } catch (py::error_already_set& e) {
    restore();
    if (!e.matches(PyExc_Exception)) throw;
    auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none()); };
    py::module_ tb = py::module_::import("traceback");
    py::list lines = compiling ? tb.attr("format_exception_only")(or_none(e.type()), or_none(e.value()))
                               : tb.attr("format_exception")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
    write_text(self, qstr(py::str("").attr("join")(lines)));
    return;
  }
  restore();
}

// A typed line: added to the waiting lines, and run with them once the host's
// command compiler finds a whole statement (compiled as the interactive
// prompt compiles it, so an expression's value is shown). A syntax error
// drops the waiting lines. Returns whether more lines are wanted.
bool push_line(py::handle self, const QString& line) {
  write_text(self, echo_of({line}, continuing(self) ? "... " : ">>> "));
  py::list buffer = self.attr("buffer");
  buffer.append(pystr(line));
  py::str source = py::str("\n").attr("join")(buffer);
  bool more = false;
  run_caught(self, [&](bool& compiling) {
    py::object code;
    try {
      code = self.attr("compile")(source, kFile, "single");
    } catch (py::error_already_set&) {
      buffer.attr("clear")();
      throw;
    }
    if (code.is_none()) {
      more = true;
      return;
    }
    buffer.attr("clear")();
    compiling = false;
    py::module_::import("builtins").attr("exec")(code, self.attr("namespace"));
  });
  return more;
}

// Several lines at once (a pasted block), after any waiting lines: one unit.
// The whole text is parsed first, so a syntax error anywhere runs nothing;
// then its statements run in order as the interactive prompt runs each one,
// up to the first that fails.
void push_block(py::handle self, const QStringList& lines) {
  write_text(self, echo_of(lines, continuing(self) ? "... " : ">>> "));
  py::list buffer = self.attr("buffer");
  for (const QString& l : lines) buffer.append(pystr(l));
  py::str source = py::str("\n").attr("join")(buffer);
  buffer.attr("clear")();
  run_caught(self, [&](bool& compiling) {
    py::module_ builtins = py::module_::import("builtins");
    py::module_ ast = py::module_::import("ast");
    py::object tree = builtins.attr("compile")(source, kFile, "exec", ast.attr("PyCF_ONLY_AST"));
    py::list units;
    for (py::handle stmt : tree.attr("body")) {
      py::list one;
      one.append(stmt);
      units.append(builtins.attr("compile")(ast.attr("Interactive")(py::arg("body") = one), kFile, "single"));
    }
    compiling = false;
    for (py::handle code : units) builtins.attr("exec")(code, self.attr("namespace"));
  });
}

}  // namespace

void register_console(py::module_& m) {
  py::object cls = vx::qt::widget_class(m, "Console", vx::qt::QtWidgets().attr("QWidget"));

  vx::add_method(cls, "__init__", [](py::object self, py::object namespace_) {
    if (!PyDict_Check(namespace_.ptr()))
      vx::raise(PyExc_TypeError, std::string("Console() argument 'namespace' must be dict, not ") +
                                     Py_TYPE(namespace_.ptr())->tp_name);
    vx::qt::QtWidgets().attr("QWidget").attr("__init__")(self);
    QWidget* w = vx::qt::unwrap<QWidget>(self);
    self.attr("namespace") = namespace_;
    // The host's interactive compiler; it keeps the __future__ statements run.
    self.attr("compile") = py::module_::import("codeop").attr("CommandCompiler")();
    self.attr("buffer") = py::list();
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* out = new QPlainTextEdit(w);
    out->setReadOnly(true);
    out->setLineWrapMode(QPlainTextEdit::NoWrap);
    new PythonHighlighter(out->document());
    auto* row = new QHBoxLayout;
    auto* prompt = new QLabel(">>> ", w);
    auto* in = new HistoryLine(w);
    row->addWidget(prompt);
    row->addWidget(in);
    layout->addWidget(out);
    layout->addLayout(row);
    self.attr("output") = vx::qt::wrap(out);
    self.attr("prompt") = vx::qt::wrap(prompt);
    self.attr("input") = vx::qt::wrap(in);
    WeakRef weak(self);
    auto enter = [weak, in](const QString& text) {
      // The history keeps single lines, as the host's prompt does: a line
      // break reaches the input line only by a paste.
      for (const QString& l : lines_of(text)) in->remember(l);
      in->clear();
      py::object s = weak.get();
      if (!s.is_none()) s.attr("push")(pystr(text));
    };
    QObject::connect(in, &QLineEdit::returnPressed, in, vx::qt::slot([in, enter] { enter(in->text()); }));
    // A paste of several lines lands in the line whole: it runs at once.
    QObject::connect(in, &QLineEdit::textEdited, in, vx::qt::slot([enter](const QString& text) {
      if (text.contains('\n') || text.contains('\r')) enter(text);
    }));
  }, py::arg("namespace"));

  vx::add_method(cls, "write", [](py::object self, py::object text) {
    require_text(text, "write", "text");
    write_text(self, qstr(text));
  }, py::arg("text"));

  vx::add_method(cls, "push", [](py::object self, py::object line) {
    require_text(line, "push", "line");
    QStringList lines = lines_of(qstr(line));
    bool more = false;
    if (lines.size() > 1)
      push_block(self, lines);
    else
      more = push_line(self, lines.value(0));
    show_prompt(self);
    return more;
  }, py::arg("line"),
     "Run a line as typed at the prompt (True while the statement goes on), or several lines as one unit.");

  vx::add_method(cls, "execute", [](py::object self, py::object text) {
    require_text(text, "execute", "text");
    write_text(self, echo_of(lines_of(qstr(text)), ">>> "));
    run_caught(self, [&](bool& compiling) {
      py::module_ builtins = py::module_::import("builtins");
      py::object code = builtins.attr("compile")(text, kFile, "exec");
      compiling = false;
      builtins.attr("exec")(code, self.attr("namespace"));
    });
  }, py::arg("text"), "Run a code text of any number of statements as one command.");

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
