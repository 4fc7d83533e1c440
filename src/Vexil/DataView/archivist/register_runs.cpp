// Opening a run's data file into the console namespace, the "info" page and
// the 1-D tab; the editor's code kept in the file; code runs on the canvas.
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextEdit>

#include <cctype>
#include <iterator>

#include "archivist.hpp"
#include "support/classes.hpp"
#include "support/codesign.hpp"
#include "support/console.hpp"
#include "support/hosttext.hpp"

namespace archivist {

namespace {

// The editor's property naming the run whose code load_code put into it.
const char* const kCodeOf = "vx_code_of";

const char* const kForeignCodeLine =
    "\n# The stored code was not written on this machine, so it did not run. Ctrl+R runs it; Ctrl+R and Ctrl+S "
    "both store it as your own, so that it runs on every later opening.\n";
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

// The code attribute that load_code takes: the first of FREE_CODE, DIM1_CODE
// and DIM2_CODE that is not the empty text.
StoredCode chosen_code(py::handle self) {
  py::object hdfio = mod_attr("hdfio");
  py::object path = self.attr("data_path");
  StoredCode code;
  for (const char* name : {"FREE_CODE", "DIM1_CODE", "DIM2_CODE"}) {
    code = read_code(path, hdfio.attr(name));
    if (!is_empty_text(code.value)) break;
  }
  return code;
}

// What names the open run in the editor's kCodeOf property: its data file.
QString open_run_tag(py::handle self) { return exact_qstring(py::str(self.attr("data_path"))); }

// The names of HDF5's type classes, by their number in the library.
const char* const kTypeClasses[] = {"integer", "float",     "time",   "string",          "bit field", "opaque",
                                    "compound", "reference", "enum", "variable-length", "array"};

// The HDF5 class named in hdfio's message about a value it cannot read
// ("... (HDF5 class 6, 12 bytes)"), or the message itself.
std::string unreadable_kind(const std::string& message) {
  const std::string tag = "HDF5 class ";
  std::size_t at = message.find(tag);
  if (at != std::string::npos) {
    std::size_t end = at + tag.size();
    int cls = 0;
    bool digits = false;
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end])) && cls < 100) {
      cls = cls * 10 + (message[end++] - '0');
      digits = true;
    }
    if (digits && cls < static_cast<int>(std::size(kTypeClasses)))
      return std::string("a value of HDF5 class ") + kTypeClasses[cls] + " that cannot be read";
  }
  return "a value that cannot be read (" + message + ")";
}

// A root attribute of `path`, or `fallback` when absent; a value hdfio cannot
// turn into a Python value gives None and `unreadable` says what it is.
py::object read_root_attr(py::handle path, py::handle name, py::object fallback, std::string& unreadable) {
  try {
    return mod_attr("hdfio").attr("get_attr")(path, name, fallback);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    unreadable = unreadable_kind(vx::text_of(e.value()));
    return py::none();
  }
}

}  // namespace

bool is_empty_text(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0; }

StoredCode read_code(py::handle path, py::handle name) {
  StoredCode code;
  code.name = py::reinterpret_borrow<py::object>(name);
  code.value = read_root_attr(path, name, py::str(""), code.unreadable);
  return code;
}

Trust code_trust(py::handle path, const StoredCode& code, std::string& why) {
  py::handle value = code.value;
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
  py::str sig_name(vx::codesign::signature_attribute(vx::text_of(code.name)));
  std::string unreadable;
  py::object signature = read_root_attr(path, sig_name, py::none(), unreadable);
  if (signature.is_none()) return Trust::Foreign;
  try {
    return vx::codesign::matches(text, signature) ? Trust::Signed : Trust::Foreign;
  } catch (const vx::codesign::KeyUnavailable& e) {
    why = e.what();
    return Trust::KeyRefused;
  }
}

std::string os_error_reason(py::error_already_set& e) {
  // A run (or another writer) at work on the file: the browser never waits
  // for it, and the run is not held up.
  if (e.matches(PyExc_BlockingIOError)) return "it is being written by another process (a run under way)";
  py::object err = e.value();
  py::object code = err.attr("errno");
  return code.is_none() ? vx::text_of(err) : vx::text_of(mod_attr("os").attr("strerror")(code));
}

bool store_code(py::handle origin, py::handle path, py::handle name, py::handle text) {
  py::object hdfio = mod_attr("hdfio");
  try {
    hdfio.attr("set_attr")(path, name, text);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    write_to_console(origin, "\n# The code was not stored in " + vx::display_text(path) + ": " + os_error_reason(e) +
                                 ".\n");
    return false;
  }
}

void run_stored_code(py::handle self) {
  StoredCode code = chosen_code(self);
  std::string why;
  Trust trust = code_trust(self.attr("data_path"), code, why);
  py::object console = self.attr("console");
  auto say = [&](const std::string& line) { console.attr("write")(vx::str_from_utf8(line)); };
  switch (trust) {
    case Trust::Empty:
    case Trust::Signed:
      // What runs is exactly the text that verified: the editor must hold it
      // unchanged, since exec_code stores and runs the editor's text.
      if (editor_text(self).equal(code.value)) {
        self.attr("exec_code")();
        return;
      }
      say(kAltered);
      return;
    case Trust::NotText: {
      std::string kind = code.unreadable.empty()
                             ? vx::display_text(py::str(py::type::of(code.value).attr("__qualname__")))
                             : code.unreadable;
      say("\n# The stored code " + vx::display_text(code.name) + " is not a text but " + kind +
          ", so nothing of it is shown or run.\n");
      return;
    }
    case Trust::Undecodable:
      say(kUndecodable);
      return;
    case Trust::KeyRefused:
      vx::print_line("-archivist- the stored code cannot be checked: " + why);
      say(kForeignCodeLine);
      return;
    case Trust::Foreign:
      say(kForeignCodeLine);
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
    py::object value = chosen_code(self).value;
    QTextEdit* editor = editor_of(self);
    if (PyUnicode_Check(value.ptr())) {
      editor->setPlainText(qstr(value));
      editor->setProperty(kCodeOf, open_run_tag(self));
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
    if (editor->property(kCodeOf).toString() != open_run_tag(self) && !editor->document()->isModified()) {
      self.attr("console").attr("write")(py::str(kNothingLoaded));
      return;
    }
    // A run the user may only read opens and runs all the same; the console
    // says that its code was not stored.
    store_code(self, self.attr("data_path"), mod_attr("hdfio").attr("FREE_CODE"), editor_text(self));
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
