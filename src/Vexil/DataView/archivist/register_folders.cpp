// The run-folder list: the module's folder functions and DispChoices, and the
// window's operations on its list (rebuild, activate, keys, clicks).
#include <QBrush>
#include <QColor>
#include <QFont>
#include <QKeyEvent>
#include <QTextEdit>
#include <QVariant>

#include <system_error>

#include "archivist.hpp"
#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"

namespace archivist {

namespace {

// TypeError naming the argument unless `v` is a path as os takes it.
void require_path(py::handle v, const char* func, const char* arg) {
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || py::hasattr(v, "__fspath__")) return;
  vx::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be str, bytes or os.PathLike, not " +
                                 Py_TYPE(v.ptr())->tp_name);
}

std::string fs_bytes(py::handle path) {
  py::object b = py::module_::import("os").attr("fsencode")(path);
  return b.cast<std::string>();
}

py::str fs_text(const std::string& raw) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object slash(py::handle p) { return mod_attr("cm").attr("os_slash")(p); }

// The path of the list entry named `name` in the window's current folder.
py::str entry_path(py::handle window, py::handle name) {
  return slash(py::str(window.attr("log_path"))) + py::str(name);
}

// Name a list entry after the folder `name` (host text, maybe with surrogate
// escapes). Its text is the name as it can be shown; a name that cannot be
// shown as it is also keeps its bytes, in the entry's user data, so that the
// folder is found again by its own name.
void name_entry(QListWidgetItem* item, py::handle name) {
  py::str shown = vx::shown_str(name);
  item->setText(qstr(shown));
  if (!shown.equal(name)) {
    std::string raw = fs_bytes(name);
    item->setData(Qt::UserRole, QByteArray(raw.data(), static_cast<int>(raw.size())));
  }
}

// The folder name of a list entry: the bytes it keeps, else its text.
py::str entry_name(py::handle item) {
  if (!py::isinstance(item, vx::qt::QtWidgets().attr("QListWidgetItem")))
    vx::raise(PyExc_TypeError, std::string("hit_action() argument 'item' must be a QListWidgetItem, not ") +
                                   Py_TYPE(item.ptr())->tp_name);
  auto* it = vx::qt::unwrap_value<QListWidgetItem>(item);
  QVariant raw = it->data(Qt::UserRole);
  if (raw.type() == QVariant::ByteArray) {
    QByteArray b = raw.toByteArray();
    return fs_text(std::string(b.constData(), static_cast<std::size_t>(b.size())));
  }
  return pystr(it->text());
}

// A note of the browser: printed, and written to its console once it has one.
void tell(py::handle window, const py::str& line) {
  vx::print_line(qstr(line).toStdString());
  if (py::hasattr(window, "console")) window.attr("console").attr("write")(line + py::str("\n"));
}

// The data file of the run in `folder` (str or bytes, as the folder is given).
py::object data_file(py::handle folder) {
  py::object name = PyBytes_Check(folder.ptr()) ? py::object(py::bytes("DATA.hdf5")) : py::object(py::str("DATA.hdf5"));
  return slash(folder) + name;
}

QListWidget* list_of(py::handle window) { return vx::qt::unwrap<QListWidget>(window.attr("log_list")); }

// The list's current entry, or None.
py::object current_entry(py::handle window) { return window.attr("log_list").attr("currentItem")(); }

// The font and colour that DispChoices gives weight `w`.
struct Look {
  QFont font;
  QColor color;
};
Look look_of(py::handle w) {
  py::tuple choice = mod_attr("DispChoices")[w];
  py::object color = vx::qt::QtGui().attr("QColor")(choice[1]);
  return {*vx::qt::unwrap_value<QFont>(choice[0]), *vx::qt::unwrap_value<QColor>(color)};
}
void apply_look(QListWidgetItem* item, const Look& look) {
  item->setFont(look.font);
  item->setForeground(QBrush(look.color));
}

}  // namespace

void register_folders(py::module_& m) {
  py::object QColor = vx::qt::QtGui().attr("QColor");
  py::dict choices;
  choices[py::int_(0)] = py::make_tuple(m.attr("FontImportant"), QColor("#FF0000"));
  choices[py::int_(1)] = py::make_tuple(m.attr("FontValuable"), QColor("#002FAF"));
  choices[py::int_(2)] = py::make_tuple(m.attr("FontNormal"), QColor("#000000"));
  m.attr("DispChoices") = choices;

  m.def(
      "get_dirs",
      [](py::object path) {
        require_path(path, "get_dirs", "path");
        std::vector<std::string> names;
        try {
          names = sub_folders_newest_first(fs_bytes(path));
        } catch (const std::system_error& e) {
          vx::raise_errno(e.code().value(), path);
        }
        py::list out;
        out.append(py::str(".."));
        for (const std::string& n : names) out.append(fs_text(n));
        return out;
      },
      py::arg("path"), "\"..\" and the sub-folders of `path`, newest first.");

  m.def(
      "valuable",
      [](py::object path) {
        require_path(path, "valuable", "path");
        bool has = false;
        try {
          has = holds_data_file(fs_bytes(path));
        } catch (const std::system_error& e) {
          vx::raise_errno(e.code().value(), path);
        }
        py::object important = py::bool_(false);
        if (has) {
          py::object hdfio = mod_attr("hdfio");
          important = hdfio.attr("get_attr")(data_file(path), hdfio.attr("IMPORTANT"),
                                             py::bool_(false));
        }
        return py::make_tuple(py::bool_(has), important);
      },
      py::arg("path"), "(holds a data file, its important flag) of a folder.");

  m.def(
      "weight_item",
      [](py::object a, py::object w) {
        if (!py::isinstance(a, vx::qt::QtWidgets().attr("QListWidgetItem")))
          vx::raise(PyExc_TypeError, "weight_item() argument 'a' must be a QListWidgetItem");
        apply_look(vx::qt::unwrap_value<QListWidgetItem>(a), look_of(w));
      },
      py::arg("a"), py::arg("w") = 2, "Give a list entry the font and colour of weight `w`.");

  m.def(
      "create_new_item",
      [](py::object name) {
        require_text(name, "create_new_item", "name");
        py::object item = vx::qt::QtWidgets().attr("QListWidgetItem")();
        name_entry(vx::qt::unwrap_value<QListWidgetItem>(item), name);
        mod_attr("weight_item")(item);
        return item;
      },
      py::arg("name"), "A new list entry named `name`, of weight 2.");
}

void register_folder_ops(py::module_& m) {
  py::object cls = m.attr("Archivist");

  vx::add_method(cls, "fresh_log_list", [](py::object self) {
    QListWidget* list = list_of(self);
    list->clear();
    py::str p = py::str(self.attr("log_path"));
    // A folder that can be entered but not listed (mode 0711, as many home
    // folders) or that is gone keeps "..", so that the user can go back up.
    py::list names;
    try {
      names = mod_attr("get_dirs")(p);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      tell(self, vx::str_from_utf8("-archivist- cannot list the folder " + vx::quoted_text(p) + ": " + vx::text_of(e.value())));
      names = py::list();
      names.append(py::str(".."));
    }
    // One look-up per rebuild: the looks of the three weights and the folder
    // path with its separator.
    const Look looks[3] = {look_of(py::int_(0)), look_of(py::int_(1)), look_of(py::int_(2))};
    py::str base = slash(p);
    py::object valuable = mod_attr("valuable");
    for (py::handle d : names) {
      auto* item = new QListWidgetItem;
      name_entry(item, d);
      int weight = 2;
      // ".." is weighted like any entry: by the run its folder may hold. One
      // unreadable folder or data file does not hide the entries after it.
      try {
        py::tuple v = valuable(base + py::str(d));
        weight = py::bool_(v[1]) ? 0 : py::bool_(v[0]) ? 1 : 2;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
          delete item;
          throw;
        }
        tell(self, vx::str_from_utf8("-archivist- cannot read the folder " + vx::quoted_text(d) + ": " + vx::text_of(e.value())));
      }
      apply_look(item, looks[weight]);
      list->addItem(item);
      if (list->count() == 1) list->setCurrentItem(item);
    }
  });

  vx::add_method(cls, "hit_action", [](py::object self, py::object item) {
    py::str tx = entry_name(item);
    // ".." always goes up, whatever its folder holds, even unreadable data.
    if (tx.equal(py::str(".."))) {
      self.attr("log_path") = self.attr("log_path").attr("parent");
      self.attr("fresh_log_list")();
      return;
    }
    py::str fp = entry_path(self, tx);
    py::tuple v = mod_attr("valuable")(fp);
    if (py::bool_(v[0])) {
      // data_path follows the new run as soon as anything of it is shown, so
      // the next save writes into the run the window shows. Only a load that
      // fails before the namespace receives the run leaves the previous run
      // open.
      py::object before = self.attr("data_path");
      py::object ns = self.attr("console").attr("namespace");
      py::object shown = ns.attr("get")("W");
      bool code_loaded = false;
      self.attr("data_path") = data_file(fp);
      try {
        self.attr("load_data")();
        self.attr("load_code")();
        code_loaded = true;
        run_stored_code(self);
      } catch (py::error_already_set&) {
        if (ns.attr("get")("W").is(shown)) {
          self.attr("data_path") = before;
        } else if (!code_loaded) {
          // The editor still holds the previous run's code, which must never
          // be saved into this run: it gets this run's code, or nothing.
          try {
            self.attr("load_code")();
          } catch (py::error_already_set&) {
            vx::qt::unwrap<QTextEdit>(self.attr("editor"))->clear();
          }
        }
        throw;
      }
      return;
    }
    self.attr("log_path") = mod_attr("pathlib").attr("Path")(fp);
    self.attr("fresh_log_list")();
  }, py::arg("item"));

  vx::add_method(cls, "list_key_event", [](py::object self, py::object ev) {
    if (!py::isinstance(ev, vx::qt::QtGui().attr("QKeyEvent")))
      vx::raise(PyExc_TypeError, std::string("list_key_event() argument 'ev' must be a QKeyEvent, not ") +
                                     Py_TYPE(ev.ptr())->tp_name);
    QKeyEvent* e = vx::qt::unwrap_value<QKeyEvent>(ev);
    int key = e->key();
    vx::print_line(std::to_string(key));
    py::int_ k(key);
    if (k.equal(mod_attr("theEnterKey")) || k.equal(mod_attr("leftKey")) || k.equal(mod_attr("rightKey"))) {
      py::object cur = current_entry(self);
      if (!cur.is_none()) self.attr("hit_action")(cur);
    } else if (key == Qt::Key_Space) {
      py::object cur = current_entry(self);
      // ".." included: its folder may hold a run.
      if (!cur.is_none()) {
        py::str fp = entry_path(self, entry_name(cur));
        py::tuple v = mod_attr("valuable")(fp);
        if (py::bool_(v[0])) {
          bool important = py::bool_(v[1]);
          py::object hdfio = mod_attr("hdfio");
          py::object file = data_file(fp);
          // The entry follows the file: re-weighted only once the flag is written.
          // A run the user may only read keeps its mark, and the console says why.
          bool written = true;
          try {
            hdfio.attr("set_attr")(file, hdfio.attr("IMPORTANT"), py::bool_(!important));
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            written = false;
            write_to_console(self, "\n# The run was not marked " + std::string(important ? "unimportant" : "important") +
                                       " in " + vx::display_text(file) + ": " + os_error_reason(e) + ".\n");
          }
          if (written) mod_attr("weight_item")(cur, important ? 1 : 0);
        }
      }
    }
    auto* list = dynamic_cast<FolderList*>(list_of(self));
    if (list) list->baseKeyPress(e);
  }, py::arg("ev"));

  vx::add_method(cls, "log_list_left_click", [](py::object self, py::object qmodelindex) {}, py::arg("qmodelindex"));

  vx::add_method(cls, "log_list_left_double_click", [](py::object self, py::object qmodelindex) {
    py::object cur = current_entry(self);
    if (!cur.is_none()) self.attr("hit_action")(cur);
  }, py::arg("qmodelindex") = 0);
}

}  // namespace archivist
