// The 1-D quick-plot tab: lists of the loaded run's logs, channels and sweep
// variables, the values of the other sweep variables, and the plot lines it
// generates, stores in the run's file and hands to the console.
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextCursor>

#include "archivist.hpp"
#include "support/checks.hpp"
#include "support/errors.hpp"
#include "support/classes.hpp"
#include "support/hosttext.hpp"

namespace archivist {

namespace {

template <class T>
T* child(py::handle self, const char* name) {
  return vx::qt::unwrap<T>(self.attr(name));
}

QListWidget* list_at(py::handle seq, int k) { return vx::qt::unwrap<QListWidget>(seq[py::int_(k)]); }
QLabel* label_at(py::handle seq, int k) { return vx::qt::unwrap<QLabel>(seq[py::int_(k)]); }

// A value list's label keeps the sweep variable's name beside the text it shows.
const char* const kLabelName = "vx_name";

void set_label(QLabel* label, py::handle name) {
  label->setText(qstr(name));
  label->setProperty(kLabelName, exact_qstring(name));
}

py::str label_name(const QLabel* label) {
  QVariant kept = label->property(kLabelName);
  return kept.isValid() && kept.toString().size() ? exact_pystr(kept.toString()) : pystr(label->text());
}

const char* const kFilledForeign =
    "\n# The 1-D tab's code box holds code that was not signed on this machine: read it; its \"run\" button runs "
    "it, the key \"r\" does not.\n";

// One console line for a run of an empty code box: the choices that "add"
// still lacks, or only "add" when every choice is made.
std::string missing_choices(py::handle self) {
  std::vector<std::string> missing;
  if (!child<QListWidget>(self, "LOG_LIST")->currentItem()) missing.push_back("a log group (LOG)");
  if (!child<QListWidget>(self, "CN_LIST")->currentItem()) missing.push_back("a channel (CHANNELS)");
  if (!child<QListWidget>(self, "VOL_LIST")->currentItem()) missing.push_back("the X variable (VOL)");
  py::object labels = self.attr("label_VOL_LIST_LIST");
  py::object lists = self.attr("VOL_LIST_LIST");
  for (int k = 0; k < 4; ++k) {
    QLabel* label = label_at(labels, k);
    if (!label->text().isEmpty() && !list_at(lists, k)->currentItem())
      missing.push_back("a value of \"" + vx::display_text(label_name(label)) + "\"");
  }
  std::string line = "\n# Nothing to draw: the code box is empty; ";
  if (missing.empty()) return line + "press \"add\" for a line of the chosen plot, then \"run\".\n";
  line += "choose ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) line += i + 1 == missing.size() ? " and " : ", ";
    line += missing[i];
  }
  return line + ", then press \"add\" and \"run\".\n";
}

}  // namespace

void register_dim1(py::module_& m) {
  py::object cls = vx::qt::widget_class(m, "dim1_widget", vx::qt::QtWidgets().attr("QWidget"));

  vx::add_method(cls, "__init__", [](py::object self) {
    vx::qt::QtWidgets().attr("QWidget").attr("__init__")(self);
    QWidget* w = vx::qt::unwrap<QWidget>(self);
    auto* layout = new QGridLayout(w);
    self.attr("layout") = vx::qt::wrap(layout);
    self.attr("executer") = py::none();
    self.attr("vll_idx") = 3;

    auto* log_list = new QListWidget(w);
    auto* vol_list = new QListWidget(w);
    connect_method(log_list, &QListWidget::itemSelectionChanged, self, "vol_activated");
    connect_method(vol_list, &QListWidget::itemSelectionChanged, self, "vol_activated");
    self.attr("LOG_LIST") = vx::qt::wrap(log_list);
    self.attr("VOL_LIST") = vx::qt::wrap(vol_list);
    auto* cn_list = new QListWidget(w);
    self.attr("CN_LIST") = vx::qt::wrap(cn_list);
    std::vector<QListWidget*> value_lists = child_row<QListWidget>(w, 4, self, "VOL_LIST_LIST");

    auto* l_log = new QLabel("LOG", w);
    auto* l_cn = new QLabel("CHANNELS", w);
    auto* l_vol = new QLabel("VOL", w);
    self.attr("label_LOG_LIST") = vx::qt::wrap(l_log);
    self.attr("label_CN_LIST") = vx::qt::wrap(l_cn);
    self.attr("label_VOL_LIST") = vx::qt::wrap(l_vol);
    std::vector<QLabel*> value_labels = child_row<QLabel>(w, 4, self, "label_VOL_LIST_LIST");
    // They show names from a file: as they are, never as rich text.
    for (QLabel* l : value_labels) l->setTextFormat(Qt::PlainText);

    int vll = self.attr("vll_idx").cast<int>();
    layout->addWidget(l_log, 0, 0, 1, 1);
    layout->addWidget(l_cn, 0, 1, 1, 1);
    layout->addWidget(l_vol, 0, 2, 1, 1);
    for (int i = 0; i < 4; ++i) layout->addWidget(value_labels[i], 0, vll + i, 1, 1);
    layout->addWidget(log_list, 1, 0, 1, 1);
    layout->addWidget(cn_list, 1, 1, 1, 1);
    layout->addWidget(vol_list, 1, 2, 1, 1);
    for (int i = 0; i < 4; ++i) layout->addWidget(value_lists[i], 1, vll + i, 5, 1);

    add_code_controls(w, layout, self, 3);
  });

  add_connect_executer(cls);

  vx::add_method(cls, "set_logs", [](py::object self, py::object LOGS) {
    fill_list(child<QListWidget>(self, "LOG_LIST"), LOGS);
  }, py::arg("LOGS") = py::list());
  vx::add_method(cls, "set_vols", [](py::object self, py::object VOLS) {
    fill_list(child<QListWidget>(self, "VOL_LIST"), VOLS);
  }, py::arg("VOLS") = py::list());
  vx::add_method(cls, "set_cns", [](py::object self, py::object CHANNELS) {
    fill_list(child<QListWidget>(self, "CN_LIST"), CHANNELS);
  }, py::arg("CHANNELS") = py::list());

  vx::add_method(cls, "set_data", [](py::object self, py::object W, py::object fn) {
    require_text(fn, "set_data", "fn");
    self.attr("W") = W;
    self.attr("fn") = fn;
    py::object hdfio = mod_attr("hdfio");
    {
      // The previous run's sweep names must not meet the new run's first log.
      QListWidget* vols = child<QListWidget>(self, "VOL_LIST");
      QSignalBlocker block(vols);
      vols->clear();
    }
    self.attr("set_logs")(W[hdfio.attr("LOGS_NAME")]);
    self.attr("set_vols")(W[hdfio.attr("NAME_OF_VOL_NAMES")]);
    self.attr("set_cns")(W[hdfio.attr("NAME_OF_CN")]);
    StoredCode stored = read_code(fn, hdfio.attr("DIM1_CODE"));
    std::string why;
    Trust trust = code_trust(fn, stored, why);
    auto* code = child<QPlainTextEdit>(self, "code");
    // Only a text is code: anything else leaves the box empty.
    code->setPlainText(PyUnicode_Check(stored.value.ptr()) ? qstr(stored.value) : QString());
    // The key "r" runs the box only when it holds exactly the text signed on
    // this machine (or nothing): another's code runs only by the "run" button,
    // and a box emptied of a value that is not a text stores nothing by key.
    switch (trust) {
      case Trust::Empty:
        mark_own(code);
        break;
      case Trust::Signed:
        if (pystr(code->toPlainText()).equal(stored.value)) {
          mark_own(code);
          break;
        }
        [[fallthrough]];  // the box changed the signed text: not what verified
      case Trust::Foreign:
      case Trust::Undecodable:
      case Trust::KeyRefused:
        if (mark_foreign(code, fn, stored.value)) write_to_console(self, kFilledForeign);
        break;
      case Trust::NotText:
        mark_withheld(code);
        break;
    }
  }, py::arg("W"), py::arg("fn"));

  vx::add_method(cls, "vol_activated", [](py::object self, py::object qmodelindex) {
    QListWidget* vols = child<QListWidget>(self, "VOL_LIST");
    QListWidget* logs = child<QListWidget>(self, "LOG_LIST");
    QListWidgetItem* x = vols->currentItem();
    QListWidgetItem* log = logs->currentItem();
    if (!x || !log) return;
    vx::check(vols->count() <= 5, "cant display more than 5 dimention");
    py::object labels = self.attr("label_VOL_LIST_LIST");
    py::object lists = self.attr("VOL_LIST_LIST");
    for (int k = 0; k < 4; ++k) {
      label_at(labels, k)->setText(QString());
      label_at(labels, k)->setProperty(kLabelName, QVariant());
      list_at(lists, k)->clear();
    }
    py::object hdfio = mod_attr("hdfio");
    py::object sweep = self.attr("W")[item_name(log)][hdfio.attr("NAME_OF_VOLS")];
    py::str fmt("{:.5e}");
    py::str x_name = item_name(x);
    int k = 0;
    for (int row = 0; row < vols->count() && k < 4; ++row) {
      py::str name = item_name(vols->item(row));
      if (name.equal(x_name)) continue;
      set_label(label_at(labels, k), name);
      QListWidget* target = list_at(lists, k);
      py::object values = sweep[name];
      py::list plain = mod_attr("np").attr("asarray")(values).attr("tolist")();
      for (py::handle v : plain) target->addItem(qstr(fmt.attr("format")(v)));
      ++k;
    }
  }, py::arg("qmodelindex") = py::none());

  vx::add_method(cls, "add_func", [](py::object self) {
    QListWidgetItem* log = child<QListWidget>(self, "LOG_LIST")->currentItem();
    QListWidgetItem* cn = child<QListWidget>(self, "CN_LIST")->currentItem();
    QListWidgetItem* x = child<QListWidget>(self, "VOL_LIST")->currentItem();
    py::object labels = self.attr("label_VOL_LIST_LIST");
    py::object lists = self.attr("VOL_LIST_LIST");
    // Names as the file holds them, keyed by the names the labels keep.
    py::dict rows;
    for (int k = 0; k < 4; ++k) {
      QListWidget* l = list_at(lists, k);
      if (l->currentItem()) rows[label_name(label_at(labels, k))] = py::int_(l->currentRow());
    }
    if (!log || !cn || !x) return;
    py::object hdfio = mod_attr("hdfio");
    py::list names = py::list(self.attr("W")[hdfio.attr("NAME_OF_VOL_NAMES")]);
    if (py::len(names) != rows.size() + 1) return;
    py::str x_name = item_name(x);
    std::string idx;
    const std::size_t n = py::len(names);
    for (std::size_t i = 0; i < n; ++i) {
      py::object name = names[i];
      if (name.equal(x_name)) {
        idx += ":";
      } else {
        if (!rows.contains(name))
          vx::raise(PyExc_Exception, "the volatile name \"" + vx::display_text(name) + "\" is not set");
        idx += std::to_string(rows[name].cast<long>());
      }
      if (i + 1 != n) idx += ",";
    }
    std::string logk = literal_body(item_name(log));
    std::string line = "plt.plot(";
    line += "np.real(W[\"" + logk + "\"][\"" + literal_body(hdfio.attr("NAME_OF_VOLS")) + "\"][\"" +
            literal_body(x_name) + "\"]) , ";
    line += "np.abs(W[\"" + logk + "\"][\"" + literal_body(hdfio.attr("DATA_MATRIX_DIM_NAME")) + "\"][\"" +
            literal_body(item_name(cn)) + "\"][" + idx + "])";
    line += ");\n";
    // Appended at the end, the text before it untouched: rewriting the whole
    // box for every line would make a long box slower with each line.
    auto* code = child<QPlainTextEdit>(self, "code");
    QTextCursor end(code->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString::fromStdString(line));
  });

  vx::add_method(cls, "del_func", [](py::object self) {
    auto* code = child<QPlainTextEdit>(self, "code");
    QStringList pieces = code->toPlainText().split('\n');
    if (!pieces.isEmpty() && pieces.last().isEmpty()) pieces.removeLast();
    QString out;
    for (int i = 0; i + 1 < pieces.size(); ++i) out += pieces[i] + '\n';
    code->setPlainText(out);
  });

  vx::add_method(cls, "clear_func", [](py::object self) {
    auto* code = child<QPlainTextEdit>(self, "code");
    code->setPlainText(QString());
    mark_own(code);
  });

  vx::add_method(cls, "run_func", [](py::object self) {
    bare_assert(py::hasattr(self, "fn"));
    auto* code = child<QPlainTextEdit>(self, "code");
    py::str text = pystr(code->toPlainText());
    // A run the user may only read is plotted all the same.
    store_code(self, self.attr("fn"), mod_attr("hdfio").attr("DIM1_CODE"), text);
    // Run on purpose (the "run" button): from now on the box's code is the user's.
    mark_own(code);
    self.attr("executer")(text);
    // An empty box draws an empty figure: say what the tab still needs.
    if (code->toPlainText().trimmed().isEmpty()) write_to_console(self, missing_choices(self));
  });

  m.attr("dim1_widget") = cls;
}

}  // namespace archivist
