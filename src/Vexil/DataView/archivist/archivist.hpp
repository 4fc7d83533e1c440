#pragma once
// The record browser: a folder list of run folders, a figure canvas, an
// editor, a console and the quick-plot tabs of the window `Archivist`.
#include <pybind11/pybind11.h>

#include <QGridLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QRegularExpression>

#include <string>
#include <utility>
#include <vector>

#include "support/qt/bridge.hpp"

namespace archivist {
namespace py = pybind11;

// Start-up, in this order: hdfio and the canvas variant, the constants, the
// folder functions and DispChoices, the two quick-plot tabs, the console, the
// window with its folder-list and run operations.
void register_basics(py::module_& m);     // hdfio, common, canvas classes, key codes, fonts
void register_folders(py::module_& m);    // DispChoices, get_dirs, valuable, weight_item, create_new_item
void register_dim1(py::module_& m);       // dim1_widget: lists, code lines
void register_dim2(py::module_& m);       // dim2_widget: the layout without actions
void register_console(py::module_& m);    // Console: output view, input line, namespace
void register_window(py::module_& m);     // Archivist: construction and wiring
void register_folder_ops(py::module_& m); // Archivist: folder list operations
void register_runs(py::module_& m);       // Archivist: loading, code storage, code runs

// ---- shared helpers --------------------------------------------------------

// The last step of opening a run (after load_data and load_code): exec_code
// when the stored code was signed on this machine and the editor holds it
// exactly; otherwise nothing runs and the console says why and that Ctrl+R
// runs what the editor shows (register_runs.cpp).
void run_stored_code(py::handle self);

// A code attribute (FREE_CODE, DIM1_CODE, DIM2_CODE) as read from a run file.
struct StoredCode {
  py::object name;
  py::object value;         // as read, "" when absent; None when it could not be read
  std::string unreadable;   // why it could not be read (its HDF5 class named), else empty
};
// The code attribute `name` of the file `path`. A value that hdfio cannot
// turn into a Python value (a compound, opaque, reference or variable-length
// sequence, ...) counts as one that is not a text; other failures propagate.
StoredCode read_code(py::handle path, py::handle name);

// What a code value read from a run file may do on its own.
enum class Trust {
  Empty,        // the empty text: no code
  Signed,       // a text whose signature verifies under the user's key
  Foreign,      // a text without a signature that verifies
  NotText,      // not a single text (an array, bytes, a number, a value that cannot be read)
  Undecodable,  // a text holding bytes that are not UTF-8
  KeyRefused,   // a signed text, but the user's key cannot be used
};
// The verdict on `code`, read from the file `path`; a signature that cannot
// be read never verifies. For KeyRefused, `why` gets the one line that says
// what is wrong with the key and what to do.
Trust code_trust(py::handle path, const StoredCode& code, std::string& why);

// Whether `value` is the empty text (an absent code attribute reads as "").
bool is_empty_text(py::handle value);

// Store `text` as the code attribute `name` of the run file `path` (signed,
// through hdfio). When the file cannot be written (a run the user may only
// read, a file held by another process), the file is left as it is, the
// console of `origin` says in one line that the code was not stored, and
// false is returned.
bool store_code(py::handle origin, py::handle path, py::handle name, py::handle text);

// Why the OSError held by `e` happened, as one short text ("Permission
// denied"): the system's word for its errno, else the error's own text.
std::string os_error_reason(py::error_already_set& e);

// The module itself, for look-ups of its names at each use.
py::module_& self_module();
void set_self_module(py::module_ m);
py::object mod_attr(const char* name);

// AssertionError without a message (as a bare `assert`), skipped under -O.
void bare_assert(bool cond);

// A weak reference to a Python object that lambdas kept by Qt may hold; get()
// is the object or None once it is gone.
class WeakRef {
 public:
  WeakRef() = default;
  explicit WeakRef(py::handle obj) : ref_(py::reinterpret_steal<py::object>(PyWeakref_NewRef(obj.ptr(), nullptr))) {
    if (!ref_) throw py::error_already_set();
  }
  py::object get() const {
    py::object r = ref_.get();
    if (!r) return py::none();
    return py::reinterpret_borrow<py::object>(PyWeakref_GetObject(r.ptr()));
  }

 private:
  vx::qt::Held ref_;
};

// Write `text` to the console of the browser that `origin` (the window, or
// a widget inside it) belongs to; without one, to sys.stdout.
void write_to_console(py::handle origin, const std::string& text);

// Write the failure held by `e` (its traceback and message) to the console of
// the browser that `origin` (the window, or a widget inside it) belongs to,
// when there is one. Nothing is raised from here.
void show_in_console(py::handle origin, py::error_already_set& e);

// The body of a Qt entry point of the browser (slot, shortcut, key handler),
// run inside vx::qt::at_boundary: a failure also goes to the browser's
// console, so a user without a terminal sees it, then on to the boundary,
// which prints it to sys.stderr.
template <class F>
void seen_in_console(py::handle origin, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (py::error_already_set& e) {
    if (!vx::qt::ends_event_loop(e)) show_in_console(origin, e);
    throw;
  } catch (py::builtin_exception& b) {
    b.set_error();
    py::error_already_set e;
    show_in_console(origin, e);
    throw e;
  }
}

// Connect a signal of `sender` to `self.<method>()` through the instance,
// called without arguments; failures are printed and shown in the console,
// not raised into Qt.
template <class Sender, class Signal, class Body>
void connect_call(Sender* sender, Signal signal, py::handle self, Body body) {
  WeakRef weak(self);
  QObject::connect(sender, signal, sender, vx::qt::slot([weak, body](auto&&...) {
    py::object s = weak.get();
    if (!s.is_none()) seen_in_console(s, [&] { body(s); });
  }));
}
template <class Sender, class Signal>
void connect_method(Sender* sender, Signal signal, py::handle self, const char* method) {
  std::string name(method);
  connect_call(sender, signal, self, [name](py::object s) { s.attr(name.c_str())(); });
}

// A QShortcut on `keys` owned by `owner` whose activation calls
// `self.<method>()`, or `body(self)`; returns the shortcut's wrapper.
py::object make_shortcut(QWidget* owner, const char* keys, py::handle self, const char* method);
py::object make_shortcut(QWidget* owner, const char* keys, py::handle self, void (*body)(py::handle));

// A list widget's items replaced by `names`, the first made current. Each
// item shows its name fit to show and keeps the name itself (item_name).
void fill_list(QListWidget* list, py::handle names);
// The name an item was made from by fill_list (its text for other items).
py::str item_name(const QListWidgetItem* item);

// A str as a QString and back without loss: lone surrogates (bytes of a
// file that are not UTF-8, kept as surrogate escapes) survive the trip.
QString exact_qstring(py::handle s);
py::str exact_pystr(const QString& s);

// A name as the body of a double-quoted Python string literal that the code
// boxes keep unchanged: quotes, backslashes, every character that is not
// printable and every one that a text box turns into another (line and
// paragraph separators, no-break spaces, U+FDD0, U+FDD1) written as escapes.
std::string literal_body(py::handle name);

// ---- what the two quick-plot tabs build alike (quicktabs.cpp) ---------------

// `n` new children of `parent` of type T (the value lists and their labels),
// held by Python as the list `self.<attr>`.
template <class T>
std::vector<T*> child_row(QWidget* parent, int n, py::handle self, const char* attr) {
  std::vector<T*> out;
  py::list wrapped;
  for (int i = 0; i < n; ++i) {
    out.push_back(new T(parent));
    wrapped.append(vx::qt::wrap(out.back()));
  }
  self.attr(attr) = wrapped;
  return out;
}

// The code box `code` in row 2 of `layout`, `columns` wide, then the buttons
// "add", "clear", "run" with their keys a, c, r and the key d, the buttons
// placed in row 5 as clear, run, add. The letter keys act only while the
// keyboard focus is inside the tab `w`: a letter typed elsewhere in the
// window (the folder list's type-ahead, the canvas) never changes the code.
void add_code_controls(QWidget* w, QGridLayout* layout, py::handle self, int columns);

// A code box that holds code from a run file which was not signed on this
// machine (or that the box cannot hold as signed): the key "r" does not run
// it, only the tab's "run" button does. mark_foreign returns whether this
// text of this file is new to the box, so the console tells of it once.
bool mark_foreign(QPlainTextEdit* code, py::handle fn, py::handle text);
// A code box left empty because the run's code is not a text: the key "r"
// stores nothing over that value either; the "run" button does.
void mark_withheld(QPlainTextEdit* code);
// The box's code is the user's own: signed here, run by the button, cleared.
void mark_own(QPlainTextEdit* code);

// The tab method connect_executer(executer_): keeps the code runner.
void add_connect_executer(py::object& cls);

// ---- Qt classes (widgets.cpp) ---------------------------------------------

// The folder list: every key press goes to the window's list_key_event,
// which hands it back to the list's own handling through baseKeyPress.
class FolderList : public QListWidget {
 public:
  explicit FolderList(QWidget* parent) : QListWidget(parent) {}
  void setOwner(py::handle window) { owner_ = WeakRef(window); }
  void baseKeyPress(QKeyEvent* e) { QListWidget::keyPressEvent(e); }

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  WeakRef owner_;
};

// The console's input line: Up and Down walk the lines entered before.
class HistoryLine : public QLineEdit {
 public:
  explicit HistoryLine(QWidget* parent) : QLineEdit(parent) {}
  void remember(const QString& line);
  const QStringList& history() const { return history_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QStringList history_;
  int pos_ = 0;      // history_.size() while editing a fresh line
  QString pending_;  // the fresh line kept while walking the history
};

// Python syntax colours: keywords, builtins, decorators, numbers, strings
// (triple-quoted ones across lines) and comments.
class PythonHighlighter : public QSyntaxHighlighter {
 public:
  explicit PythonHighlighter(QTextDocument* doc);

 protected:
  void highlightBlock(const QString& text) override;

 private:
  struct Rule {
    QRegularExpression re;
    QTextCharFormat fmt;
    int group;
  };
  std::vector<Rule> rules_;
  QTextCharFormat string_, comment_;
};

// ---- plain C++ (folders.cpp) ----------------------------------------------

// Names of the sub-folders of `dir` (bytes as the system gives them), newest
// first by modification time; entries whose status cannot be read are
// skipped. Throws std::system_error when the folder cannot be listed.
std::vector<std::string> sub_folders_newest_first(const std::string& dir);
// Whether `dir` lists an entry "DATA.hdf5" that is a regular file (links
// followed). Throws std::system_error when the folder cannot be listed.
bool holds_data_file(const std::string& dir);

}  // namespace archivist

namespace archivist {
// Texts between Python and Qt. A host text may carry surrogate escapes (a
// file name, a stored code text with bytes that are not UTF-8): it is shown
// by the system's one rule for names, vx::shown_str (those bytes and lone
// surrogates as U+FFFD).
QString qstr(py::handle s);
inline py::str pystr(const QString& s) { return py::str(s.toStdString()); }

// TypeError "<func>() argument '<arg>' must be str, not <type>" unless `v` is a str.
void require_text(py::handle v, const char* func, const char* arg);
}  // namespace archivist
