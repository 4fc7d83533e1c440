// Opening a run's data file into the console namespace, the "info" page and
// the 1-D tab; the editor's code kept in the file; code runs on the canvas.
#include <QPlainTextEdit>
#include <QTextEdit>

#include "archivist.hpp"
#include "support/classes.hpp"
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

}  // namespace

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
