// Opening a run's data file into the console namespace, the "info" page and
// the 1-D tab; the editor's code kept in the file; code runs on the canvas.
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextEdit>

#include "archivist.hpp"
#include "support/classes.hpp"
#include "support/codesign.hpp"
#include "support/console.hpp"

namespace archivist {

namespace {

void require_run(py::handle self) { bare_assert(!self.attr("data_path").is_none()); }

py::str editor_text(py::handle self) { return pystr(vx::qt::unwrap<QTextEdit>(self.attr("editor"))->toPlainText()); }

// "LABEL" followed by the names joined by " , " and a line break.
std::string summary_line(const char* label, py::handle names) {
  py::list texts;
  for (py::handle n : names) texts.append(py::str(n));
  return std::string(label) + py::str(" , ").attr("join")(texts).cast<std::string>() + "\n";
}

// Whether the code that load_code put into the editor may run on its own: it
// is the text of the first code attribute that holds one, signed on this
// machine, and the editor still holds exactly what load_code made of it. A
// run without stored code runs its empty text as before. Throws
// KeyUnavailable when the user's key cannot be read or made.
bool stored_code_signed(py::handle self) {
  py::object hdfio = mod_attr("hdfio");
  py::object path = self.attr("data_path");
  py::str empty("");
  py::object name, text;
  for (const char* code : {"FREE_CODE", "DIM1_CODE", "DIM2_CODE"}) {
    name = hdfio.attr(code);
    text = hdfio.attr("get_attr")(path, name, empty);
    if (!text.equal(empty)) break;
  }
  QTextDocument loaded;
  loaded.setPlainText(qstr(text));
  if (loaded.toPlainText() != vx::qt::unwrap<QTextEdit>(self.attr("editor"))->toPlainText()) return false;
  if (text.equal(empty)) return true;
  if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(name.ptr())) return false;
  py::str sig_name(vx::codesign::signature_attribute(name.cast<std::string>()));
  py::object signature = hdfio.attr("get_attr")(path, sig_name, py::none());
  return !signature.is_none() && vx::codesign::matches(text.cast<std::string>(), signature);
}

}  // namespace

void run_stored_code(py::handle self) {
  bool signed_here = false;
  try {
    signed_here = stored_code_signed(self);
  } catch (const vx::codesign::KeyUnavailable& e) {
    vx::print_line(std::string("-archivist- the stored code cannot be checked: ") + e.what());
  }
  if (signed_here) {
    self.attr("exec_code")();
    return;
  }
  self.attr("console").attr("write")(
      py::str("\n# The stored code was not written on this machine, so it did not run; Ctrl+R runs it.\n"));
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
    py::object hdfio = mod_attr("hdfio");
    py::object path = self.attr("data_path");
    py::str empty("");
    py::object text = hdfio.attr("get_attr")(path, hdfio.attr("FREE_CODE"), empty);
    if (text.equal(empty)) text = hdfio.attr("get_attr")(path, hdfio.attr("DIM1_CODE"), empty);
    if (text.equal(empty)) text = hdfio.attr("get_attr")(path, hdfio.attr("DIM2_CODE"), empty);
    vx::qt::unwrap<QTextEdit>(self.attr("editor"))->setPlainText(qstr(text));
  });

  vx::add_method(cls, "save_code", [](py::object self) {
    vx::print_line("save code");
    require_run(self);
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
