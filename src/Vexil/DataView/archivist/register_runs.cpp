// Opening a run's data file into the console namespace, the "info" page and
// the 1-D tab; the editor's code kept in the file; code runs on the canvas.
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextEdit>

#include "archivist.hpp"
#include "support/classes.hpp"
#include "support/codesign.hpp"
#include "support/console.hpp"
#include "support/hosttext.hpp"

namespace archivist {

namespace {

// The editor's property naming the run whose code load_code put into it.
const char* const kCodeOf = "vx_code_of";

const char* const kForeign =
    "\n# The stored code was not written on this machine, so it did not run; Ctrl+R runs it.\n";
const char* const kAltered =
    "\n# The editor does not hold the stored code exactly as it was signed (it changes line and paragraph "
    "separators and no-break spaces, among others), so it did not run; Ctrl+R runs what the editor shows.\n";
const char* const kUndecodable =
    "\n# The stored code holds bytes that are not UTF-8 text, so it did not run; the editor shows them as U+FFFD, "
    "and Ctrl+R runs what it shows.\n";
const char* const kNothingLoaded =
    "\n# Nothing was saved: no code has been loaded or typed for this run (its code could not be loaded).\n";

void require_run(py::handle self) { bare_assert(!self.attr("data_path").is_none()); }

QTextEdit* editor_of(py::handle self) { return vx::qt::unwrap<QTextEdit>(self.attr("editor")); }

py::str editor_text(py::handle self) { return pystr(editor_of(self)->toPlainText()); }

// "LABEL" followed by the names joined by " , " and a line break; names that
// are not UTF-8 show their bytes as U+FFFD.
std::string summary_line(const char* label, py::handle names) {
  py::list texts;
  for (py::handle n : names) texts.append(py::str(n));
  return std::string(label) + vx::display_text(py::str(" , ").attr("join")(texts)) + "\n";
}

// The code attribute that load_code takes and its value: the first of
// FREE_CODE, DIM1_CODE and DIM2_CODE that is not the empty text.
std::pair<py::object, py::object> chosen_code(py::handle self) {
  py::object hdfio = mod_attr("hdfio");
  py::object path = self.attr("data_path");
  py::object name, value;
  for (const char* code : {"FREE_CODE", "DIM1_CODE", "DIM2_CODE"}) {
    name = hdfio.attr(code);
    value = hdfio.attr("get_attr")(path, name, py::str(""));
    if (!is_empty_text(value)) break;
  }
  return {name, value};
}

QString run_key(py::handle self) { return exact_qstring(py::str(self.attr("data_path"))); }

}  // namespace

bool is_empty_text(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0; }

Trust code_trust(py::handle path, py::handle name, py::handle value, std::string& why) {
  if (!PyUnicode_Check(value.ptr())) return Trust::NotText;
  if (PyUnicode_GET_LENGTH(value.ptr()) == 0) return Trust::Empty;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
  if (!p) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return Trust::Undecodable;
  }
  std::string text(p, static_cast<std::size_t>(n));
  py::object hdfio = mod_attr("hdfio");
  py::str sig_name(vx::codesign::signature_attribute(vx::text_of(name)));
  py::object signature = hdfio.attr("get_attr")(path, sig_name, py::none());
  if (signature.is_none()) return Trust::Foreign;
  try {
    return vx::codesign::matches(text, signature) ? Trust::Signed : Trust::Foreign;
  } catch (const vx::codesign::KeyUnavailable& e) {
    why = e.what();
    return Trust::KeyRefused;
  }
}

void run_stored_code(py::handle self) {
  auto [name, value] = chosen_code(self);
  std::string why;
  Trust trust = code_trust(self.attr("data_path"), name, value, why);
  py::object console = self.attr("console");
  auto say = [&](const std::string& line) { console.attr("write")(vx::str_from_utf8(line)); };
  switch (trust) {
    case Trust::Empty:
    case Trust::Signed:
      // What runs is exactly the text that verified: the editor must hold it
      // unchanged, since exec_code stores and runs the editor's text.
      if (editor_text(self).equal(value)) {
        self.attr("exec_code")();
        return;
      }
      say(kAltered);
      return;
    case Trust::NotText:
      say("\n# The stored code " + vx::display_text(name) + " is not a text but " +
          vx::display_text(py::str(py::type::of(value).attr("__qualname__"))) +
          ", so nothing of it is shown or run.\n");
      return;
    case Trust::Undecodable:
      say(kUndecodable);
      return;
    case Trust::KeyRefused:
      vx::print_line("-archivist- the stored code cannot be checked: " + why);
      say(kForeign);
      return;
    case Trust::Foreign:
      say(kForeign);
      return;
  }
}

void register_runs(py::module_& m) {
  py::object cls = m.attr("Archivist");

  vx::add_method(cls, "load_data", [](py::object self) {
    vx::print_line("load data");
    require_run(self);
    py::object hdfio = mod_attr("hdfio");
    py::object path = self.attr("data_path");
    py::object W = hdfio.attr("load")(path);
    py::list WK(W.attr("keys")());
    py::object LG = W[hdfio.attr("LOGS_NAME")];
    py::object CN = W[hdfio.attr("NAME_OF_CN")];
    py::object VN = W[hdfio.attr("NAME_OF_VOL_NAMES")];
    py::object ns = self.attr("console").attr("namespace");
    ns["W"] = W;
    ns["WK"] = WK;
    ns["LG"] = LG;
    ns["CN"] = CN;
    ns["VN"] = VN;
    std::string text = summary_line("CHANNEL NAMES: ", CN) + summary_line("VOLATILE NAMES: ", VN) +
                       summary_line("LOGS: ", LG);
    vx::qt::unwrap<QPlainTextEdit>(self.attr("info"))->setPlainText(QString::fromStdString(text));
    self.attr("dim1plot").attr("set_data")(W, path);
  });

  vx::add_method(cls, "load_code", [](py::object self) {
    vx::print_line("load code");
    require_run(self);
    py::object value = chosen_code(self).second;
    QTextEdit* editor = editor_of(self);
    if (PyUnicode_Check(value.ptr())) {
      editor->setPlainText(qstr(value));
      editor->setProperty(kCodeOf, run_key(self));
    } else {
      // Only a text is code: the editor shows nothing that could run or be
      // saved in its place.
      editor->clear();
      editor->setProperty(kCodeOf, QVariant());
    }
  });

  vx::add_method(cls, "save_code", [](py::object self) {
    vx::print_line("save code");
    require_run(self);
    // The editor's text belongs to this run once load_code filled it for this
    // run or the user typed into it; an editor emptied because this run's
    // code could not be loaded is never stored over that code.
    QTextEdit* editor = editor_of(self);
    if (editor->property(kCodeOf).toString() != run_key(self) && !editor->document()->isModified()) {
      self.attr("console").attr("write")(py::str(kNothingLoaded));
      return;
    }
    py::object hdfio = mod_attr("hdfio");
    hdfio.attr("set_attr")(self.attr("data_path"), hdfio.attr("FREE_CODE"), editor_text(self));
  });

  vx::add_method(cls, "exec_code", [](py::object self) {
    self.attr("save_code")();
    self.attr("exec_console")(editor_text(self));
  });

  vx::add_method(cls, "exec_console", [](py::object self, py::object content) {
    require_text(content, "exec_console", "content");
    self.attr("load_data")();
    self.attr("exec_console_plain")(content);
  }, py::arg("content"));

  vx::add_method(cls, "exec_console_plain", [](py::object self, py::object content) {
    require_text(content, "exec_console_plain", "content");
    self.attr("plt").attr("cla")();
    py::object console = self.attr("console");
    console.attr("execute")(content);
    self.attr("canvas").attr("draw")();
    console.attr("write")(py::str("\nExecuted[{}]\n").format(self.attr("exec_id")));
    self.attr("exec_id") = py::object(self.attr("exec_id")) + py::int_(1);
  }, py::arg("content"));
}

}  // namespace archivist
