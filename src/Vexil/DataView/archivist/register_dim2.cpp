// The 2-D quick-plot tab: its lists, code box, buttons and keys are laid out
// and wired, and every action does nothing.
#include <QGridLayout>
#include <QLabel>

#include "archivist.hpp"
#include "support/classes.hpp"

namespace archivist {

// Registers the 2-D tab's class on the module: `__init__` builds and wires the widgets, and the
// other methods do nothing beyond storing what `set_data` is given.
void register_dim2(py::module_& m) {
  py::object cls = vx::qt::widget_class(m, "dim2_widget", vx::qt::QtWidgets().attr("QWidget"));

  vx::add_method(cls, "__init__", [](py::object self) {
    vx::qt::QtWidgets().attr("QWidget").attr("__init__")(self);
    QWidget* w = vx::qt::unwrap<QWidget>(self);
    auto* layout = new QGridLayout(w);
    self.attr("layout") = vx::qt::wrap(layout);
    self.attr("executer") = py::none();
    // The sweep-value columns start here, after the four fixed columns 0 to 3 (LOG, CHANNELS,
    // VOL-X, VOL-Y), so the three value lists sit in columns 4, 5 and 6.
    self.attr("vll_idx") = 4;

    auto* log_list = new QListWidget(w);
    // A selection change in the log list or in either variable list calls `vol_activated`, which
    // in this class takes the argument and returns.
    connect_method(log_list, &QListWidget::itemSelectionChanged, self, "vol_activated");
    auto* vol1 = new QListWidget(w);
    auto* vol2 = new QListWidget(w);
    connect_method(vol1, &QListWidget::itemSelectionChanged, self, "vol_activated");
    connect_method(vol2, &QListWidget::itemSelectionChanged, self, "vol_activated");
    auto* cn_list = new QListWidget(w);
    self.attr("LOG_LIST") = vx::qt::wrap(log_list);
    self.attr("VOL1_LIST") = vx::qt::wrap(vol1);
    self.attr("VOL2_LIST") = vx::qt::wrap(vol2);
    self.attr("CN_LIST") = vx::qt::wrap(cn_list);
    std::vector<QListWidget*> value_lists = child_row<QListWidget>(w, 3, self, "VOL_LIST_LIST");

    auto* l_log = new QLabel("LOG", w);
    auto* l_cn = new QLabel("CHANNELS", w);
    auto* l_vol1 = new QLabel("VOL-X", w);
    auto* l_vol2 = new QLabel("VOL-Y", w);
    self.attr("label_LOG_LIST") = vx::qt::wrap(l_log);
    self.attr("label_CN_LIST") = vx::qt::wrap(l_cn);
    self.attr("label_VOL1_LIST") = vx::qt::wrap(l_vol1);
    self.attr("label_VOL2_LIST") = vx::qt::wrap(l_vol2);
    std::vector<QLabel*> value_labels = child_row<QLabel>(w, 3, self, "label_VOL_LIST_LIST");

    // Read back from the attribute, so the layout uses the value stored on the instance.
    int vll = self.attr("vll_idx").cast<int>();
    layout->addWidget(l_log, 0, 0, 1, 1);
    layout->addWidget(l_cn, 0, 1, 1, 1);
    layout->addWidget(l_vol1, 0, 2, 1, 1);
    layout->addWidget(l_vol2, 0, 3, 1, 1);
    for (int i = 0; i < 3; ++i) layout->addWidget(value_labels[i], 0, vll + i, 1, 1);
    layout->addWidget(log_list, 1, 0, 1, 1);
    layout->addWidget(cn_list, 1, 1, 1, 1);
    layout->addWidget(vol1, 1, 2, 1, 1);
    layout->addWidget(vol2, 1, 3, 1, 1);
    // Each value list spans rows 1 to 5 (a span of 5) of its column, below its label in row 0.
    for (int i = 0; i < 3; ++i) layout->addWidget(value_lists[i], 1, vll + i, 5, 1);

    add_code_controls(w, layout, self, 4);
  });

  add_connect_executer(cls);
  // Only `fn` is checked as text; `W` is stored as given, and no list is filled from either.
  vx::add_method(cls, "set_data", [](py::object self, py::object W, py::object fn) {
    require_text(fn, "set_data", "fn");
    self.attr("W") = W;
    self.attr("fn") = fn;
  }, py::arg("W"), py::arg("fn"));
  vx::add_method(cls, "vol_activated", [](py::object self, py::object qmodelindex) {}, py::arg("qmodelindex") = py::none());
  // Each of these four names gets the same no-op method, so a button or key wired to it runs
  // without effect.
  for (const char* name : {"add_func", "clear_func", "run_func", "del_func"})
    vx::add_method(cls, name, [](py::object self) {});

  m.attr("dim2_widget") = cls;
}

}  // namespace archivist
