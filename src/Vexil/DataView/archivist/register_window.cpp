// The browser window: the folder list beside the figure canvas, the tabs
// below them, the navigation toolbar, the console namespace and the shortcuts.
#include <QGridLayout>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextEdit>
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>
#include <QToolBar>

#include "archivist.hpp"
#include "support/classes.hpp"

namespace archivist {

namespace {

// Returns a copy of the QFont held by the module attribute `name`, so each widget gets its own
// font value.
QFont font_named(const char* name) { return *vx::qt::unwrap_value<QFont>(mod_attr(name)); }

// A list signal carrying a model index, handed to `self.<method>(index)`.
void connect_index(QListWidget* list, void (QAbstractItemView::*signal)(const QModelIndex&), py::handle self,
                   const char* method) {
  // The slot keeps only a weak reference, so the connection does not keep the window alive; after
  // the window is gone a click does nothing. The method name is copied so the slot does not rely
  // on the caller's pointer.
  WeakRef weak(self);
  std::string name(method);
  QObject::connect(list, signal, list, vx::qt::slot([weak, name](const QModelIndex& idx) {
    py::object s = weak.get();
    if (s.is_none()) return;
    // The index reaches the window's method as a QtCore.QModelIndex, called through
    // seen_in_console.
    py::object cls = vx::qt::QtCore().attr("QModelIndex");
    seen_in_console(s, [&] { s.attr(name.c_str())(cls(vx::qt::wrap_as(&idx, cls))); });
  }));
}

// Put a widget made in Python into a tab page; Qt owns it from then on.
void add_page(QTabWidget* tabs, py::handle tabs_wrapper, py::handle page, const char* label) {
  tabs->addTab(vx::qt::unwrap<QWidget>(page), QString::fromLatin1(label));
  // sip's transferto hands the Python wrapper's ownership to the tab widget's wrapper, so
  // collecting the Python object does not delete the widget that the tab now shows.
  vx::qt::sip().attr("transferto")(page, tabs_wrapper);
}

}  // namespace

void register_window(py::module_& m) {
  py::object cls = vx::qt::widget_class(m, "Archivist", vx::qt::QtWidgets().attr("QMainWindow"));

  vx::add_method(cls, "__init__", [](py::object self, py::object title_) {
    // The base constructor must run first: only after it is there a QMainWindow for unwrap to
    // return.
    vx::qt::QtWidgets().attr("QMainWindow").attr("__init__")(self);
    auto* win = vx::qt::unwrap<QMainWindow>(self);
    vx::qt::watch_signals();  // Ctrl+C ends the application's event loop
    vx::qt::install_interrupt_hook();  // even where it lands in the figure canvas's own slots
    self.attr("title") = title_;
    // Counts the runs of exec_console_plain, which prints it as "Executed[n]" and then adds one.
    self.attr("exec_id") = 0;

    auto* main = new QWidget(win);
    win->setCentralWidget(main);
    auto* layout = new QGridLayout(main);
    self.attr("_main_") = vx::qt::wrap(main);
    self.attr("layout") = vx::qt::wrap(layout);

    self.attr("log_path") = mod_attr("pathlib").attr("Path")(mod_attr("os").attr("getcwd")());
    // None until a run is chosen; the run methods assert that it is set before they read it.
    self.attr("data_path") = py::none();

    // Column 0 (canvas) takes three parts of the width to one for column 1 (folder list); row 1
    // takes three parts of the height to one for the tabs in row 2.
    layout->setColumnStretch(0, 3);
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(1, 3);
    layout->setRowStretch(2, 1);

    auto* list = new FolderList(main);
    layout->addWidget(list, 1, 1, 1, 1);
    self.attr("log_list") = vx::qt::wrap(list);
    connect_index(list, &QAbstractItemView::clicked, self, "log_list_left_click");
    connect_index(list, &QAbstractItemView::doubleClicked, self, "log_list_left_double_click");
    // Once the list has an owner, its key presses go to the window's list_key_event instead of the
    // list's own handling.
    list->setOwner(self);

    // Called only after log_list is set, so the list exists when it is filled.
    self.attr("fresh_log_list")();

    auto* tabs = new QTabWidget(main);
    // The tabs span both columns under the canvas and the list.
    layout->addWidget(tabs, 2, 0, 1, 2);
    tabs->setFont(font_named("FontNormal"));
    py::object tabs_w = vx::qt::wrap(tabs);
    self.attr("tabBar") = tabs_w;

    auto* info = new QPlainTextEdit(tabs);
    info->setFont(font_named("FontNormal"));
    self.attr("info") = vx::qt::wrap(info);
    tabs->addTab(info, "info");

    py::object dim1 = mod_attr("dim1_widget")();
    dim1.attr("setFont")(mod_attr("FontVisible"));
    self.attr("dim1plot") = dim1;
    add_page(tabs, tabs_w, dim1, "1d-quick-plot");

    py::object dim2 = mod_attr("dim2_widget")();
    dim2.attr("setFont")(mod_attr("FontVisible"));
    self.attr("dim2plot") = dim2;
    add_page(tabs, tabs_w, dim2, "2d-quick-plot");

    auto* editor = new QTextEdit(tabs);
    // The highlighter is a child of the editor's document and lives as long as that document.
    new PythonHighlighter(editor->document());
    editor->setFont(font_named("FontNormal"));
    editor->setTabStopDistance(20);
    self.attr("editor") = vx::qt::wrap(editor);
    tabs->addTab(editor, "editor");

    py::object fig = mod_attr("Figure")(py::arg("figsize") = py::make_tuple(5, 3), py::arg("tight_layout") = true);
    py::object canvas = mod_attr("FigureCanvas")(fig);
    self.attr("canvas") = canvas;
    py::object bar = mod_attr("NavigationToolbar")(canvas, self);
    self.attr("bar") = bar;
    win->addToolBar(vx::qt::unwrap<QToolBar>(bar));
    layout->addWidget(vx::qt::unwrap<QWidget>(canvas), 1, 0, 1, 1);
    // The window now owns the canvas, which sits in row 1, column 0, beside the list.
    vx::qt::sip().attr("transferto")(canvas, self);

    // The single axes that exec_console_plain clears before each run.
    py::object plt = canvas.attr("figure").attr("add_subplot")(111);
    self.attr("plt") = plt;

    // The console's starting names; load_data later adds W, WK, LG, CN and VN to this namespace.
    py::dict ns;
    ns["self"] = self;
    ns["canvas"] = canvas;
    ns["plt"] = plt;
    ns["np"] = mod_attr("np");
    ns["pwd"] = mod_attr("os").attr("getcwd");
    ns["hdfio"] = mod_attr("hdfio");
    py::object console = mod_attr("Console")(ns);
    self.attr("console") = console;
    add_page(tabs, tabs_w, console, "console");

    dim1.attr("connect_executer")(self.attr("exec_console_plain"));

    self.attr("exec_file_short_cut") = make_shortcut(editor, "Ctrl+R", self, "exec_code");
    {
      // Ctrl+T: the keyboard focus goes to the editor; the current tab stays.
      auto* focus = new QShortcut(QKeySequence(QStringLiteral("Ctrl+T")), win);
      // QPointer turns null if the editor is destroyed, so the shortcut then does nothing instead
      // of touching a deleted widget.
      QPointer<QTextEdit> target(editor);
      QObject::connect(focus, &QShortcut::activated, focus, [target] {
        if (target) target->setFocus();
      });
      self.attr("exec_file_short_cut") = vx::qt::wrap(focus);
    }
    self.attr("exec_refresh") = make_shortcut(win, "F5", self, "fresh_log_list");
    self.attr("exec_refresh") = make_shortcut(win, "F4", self, "log_list_left_double_click");
    self.attr("save_file_short_cut") = make_shortcut(editor, "Ctrl+S", self, "save_code");
  }, py::arg("title_") = "Archivist");

  m.attr("Archivist") = cls;
}

}  // namespace archivist
