// The run engine: run preparation, the normal and ahead point loops, run
// control and the optimisation hooks. The loops read the stop and pause
// flags once per point; measured points are written before a failure
// propagates.
#include <string>

#include "root.hpp"
#include "support/checks.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"

namespace sweepcore::root {

namespace {

py::object builtins() { return py::module_::import("builtins"); }

bool truthy(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool flag(py::handle self, const char* name) { return truthy(py::getattr(self, name, py::bool_(false))); }

void sleep_for(py::handle seconds) { global("time").attr("sleep")(seconds); }

py::object worker_thread(py::handle self) { return py::getattr(self, "th", py::none()); }

void refuse_while_running(py::handle self) {
  py::object th = worker_thread(self);
  if (!th.is_none() && truthy(th.attr("is_alive")()))
    throw py::value_error("a run of this root is still going on in its worker thread; stop it first");
}

// set_val that also hands back the server's status reply.
py::object apply_settings(py::object self, py::object st) {
  py::dict st_ex;
  self.attr("st_ex") = st_ex;
  global("expand_settings")(st, st_ex);
  py::dict L;
  self.attr("L") = L;
  py::object sel = global("cm").attr("SEL_ACT");
  py::object temp = self.attr("Temp");
  for (auto kv : st_ex) {
    py::object k = py::reinterpret_borrow<py::object>(kv.first);
    py::object v = py::reinterpret_borrow<py::object>(kv.second);
    py::object first = k[py::int_(0)];
    if (first.equal(py::str("!"))) {
      py::object sk = k[py::slice(1, PY_SSIZE_T_MAX, 1)];
      int is_sel = PyObject_IsInstance(v.ptr(), sel.ptr());
      if (is_sel < 0) throw py::error_already_set();
      if (is_sel) {
        int on = PyObject_RichCompareBool(v.attr("flag").ptr(), Py_True, Py_EQ);
        if (on < 0) throw py::error_already_set();
        if (on) L[sk] = v.attr("v");
      } else {
        L[sk] = v;
      }
    }
    temp[k] = v;
  }
  return self.attr("wbash")(L);
}

// Apply one point's settings; a server that reports a failed setting stops
// the point from being recorded as applied.
void apply_point(py::object self, py::object st) {
  static PyObject* set_val_name = PyUnicode_InternFromString("set_val");
  if (!method_is_ours(self, set_val_name)) {
    self.attr("set_val")(st);
    return;
  }
  py::object reply = apply_settings(self, st);
  if (PyUnicode_Check(reply.ptr()) && reply.equal(py::str("SOME OPERATION FAILED")))
    throw py::value_error("the instrument server answered \"SOME OPERATION FAILED\" to the settings " +
                          py::repr(self.attr("L")).cast<std::string>());
}

// One point loop call: the buffered-value count, DATA and the steps shared
// by every loop.
struct Loop {
  py::object self;
  bool ret_data;
  bool from_temp;  // evaluate with eval_str_tmp (ahead loops)
  long long pending = 0;
  py::object DATA;

  Loop(py::object s, bool ret, bool tmp) : self(std::move(s)), ret_data(ret), from_temp(tmp) {
    self.attr("unpause")();
    if (ret_data) {
      DATA = global("empd")(self.attr("CHANNEL_NAMES_SHOT"));
      self.attr("DATA") = DATA;
    }
  }

  // Set at each point: whether eval_str(_tmp) is this module's own.
  bool own_eval = true;

  py::object evaluate(py::handle text) {
    if (own_eval) return eval_text(self, text, from_temp);
    return self.attr(from_temp ? "eval_str_tmp" : "eval_str")(text);
  }

  // One write attempt: true when written or nothing to write; false when the
  // file is busy or missing (the buffer is kept). Other errors propagate.
  bool write_attempt() {
    try {
      global("hdfio").attr("data_write")(self.attr("DATA_FILE"), self.attr("CHUNK"), self.attr("CHANNEL_NAMES"),
                                         self.attr("LOG_KEY"));
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_FileExistsError)) {
        vx::print_line("hdf5 file writing IO temporarily not existing");
        return false;
      }
      if (e.matches(PyExc_BlockingIOError)) {
        vx::print_line("hdf5 file writing IO temporarily blocked");
        return false;
      }
      throw;
    }
    self.attr("CHUNK") = global("empl")(self.attr("lcm"));
    pending = 0;
    return true;
  }

  // After a failure at a point: drop the point's partial values and write
  // the complete points, once; the caller then re-raises the failure.
  void rescue(Py_ssize_t complete) {
    try {
      py::list chunk = self.attr("CHUNK");
      for (py::handle lst : chunk)
        if (PyList_Check(lst.ptr()) && PyList_GET_SIZE(lst.ptr()) > complete)
          PyList_SetSlice(lst.ptr(), complete, PyList_GET_SIZE(lst.ptr()), nullptr);
      if (complete > 0 && !write_attempt())
        vx::print_line("the measured points before the failure stay unwritten: the data file is busy");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      vx::print_line("the measured points before the failure could not be written: " + vx::message_of(e));
    }
  }

  Py_ssize_t complete_points() {
    py::list chunk = self.attr("CHUNK");
    if (py::len(chunk) == 0) return 0;
    py::handle first = chunk[0];
    return PyList_Check(first.ptr()) ? PyList_GET_SIZE(first.ptr()) : 0;
  }

  void channels(const char* table, py::list& values) {
    py::object shots = self.attr(table);
    py::object temp = self.attr("Temp");
    py::list chunk = self.attr("CHUNK");
    for (py::handle name : shots) {
      py::object rk = shots[name];
      py::object value = evaluate(py::str(rk));
      temp[py::str("CHANNEL-") + py::str(name)] = value;
      values.append(value);
      long idx = rk.attr("rec_idx").cast<long>();
      if (idx != -1) chunk[py::int_(idx)].attr("append")(value);
      if (ret_data) DATA[name].attr("append")(value);
      ++pending;
    }
  }

  // Apply, wait, run LASTDO and ACTIONS, measure, publish, write-test.
  void measure(py::object update, py::handle index) {
    Py_ssize_t complete = complete_points();
    static PyObject* eval_names[2] = {PyUnicode_InternFromString("eval_str"),
                                      PyUnicode_InternFromString("eval_str_tmp")};
    own_eval = method_is_ours(self, eval_names[from_temp]);
    try {
      apply_point(self, update);
      py::object delay = self.attr("DELAY");
      if (!delay.equal(py::int_(0))) sleep_for(delay);
      for (py::handle text : self.attr("LASTDO")) evaluate(text);
      for (py::handle key : self.attr("ACTIONS")) self.attr("qmethod")(self.attr("map")(key));
      py::list traces, points;
      channels("TRACE_SHOT", traces);
      channels("POINT_SHOT", points);
      py::object grapher = self.attr("GRAPHER");
      if (!grapher.is_none()) {
        self.attr("wmethod")(grapher + py::str("-trs"), traces);
        self.attr("wmethod")(grapher + py::str("-pts"), points);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      rescue(complete);
      throw;
    } catch (py::builtin_exception&) {
      rescue(complete);
      throw;
    }
    py::object cz = self.attr("cz");
    if (py::int_(index.attr("__mod__")(cz)).cast<long long>() == 0 && pending > 0) write_attempt();
  }

  // The stop test and the pause wait: true when the run should end. A stop
  // request also ends a pause.
  bool should_stop() {
    if (flag(self, "ShouldStop")) return true;
    while (flag(self, "ShouldPause") && !flag(self, "ShouldStop")) {
      sleep_for(global("PAUSE_TIME"));
      py::object n = py::getattr(self, "__pausen__", py::int_(0)) + py::int_(1);
      self.attr("__pausen__") = n;
      if (n.attr("__mod__")(10).equal(py::int_(0))) vx::print_line("pausing");
    }
    return flag(self, "ShouldStop");
  }

  // Write what is buffered, waiting while the file is busy.
  void flush() {
    bool told = false;
    while (pending > 0) {
      if (write_attempt()) break;
      if (!told) {
        vx::print_line("waiting for '" + py::str(self.attr("DATA_FILE")).cast<std::string>() +
                       "' to take the last points");
        told = true;
      }
      sleep_for(py::float_(0.5));
    }
  }

  py::object result() { return ret_data ? DATA : py::none(); }
};

void check_index(py::handle idx, const char* fn) {
  if (!PyLong_CheckExact(idx.ptr()))
    throw py::type_error(std::string(fn) + "() argument 'idx' must be int, not " + Py_TYPE(idx.ptr())->tp_name);
}

// A new dictionary with the same entries (py::dict(d) would be d itself).
py::object shallow_copy(py::handle d) {
  PyObject* c = PyDict_Check(d.ptr()) ? PyDict_Copy(d.ptr()) : PyObject_CallMethod(d.ptr(), "copy", nullptr);
  if (!c) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(c);
}

py::object numbered_points(py::object self, py::object idx) {
  return builtins().attr("enumerate")(self.attr("gen")(self.attr("stack"), idx));
}

// The key a AHEAD entry stands for in run_action_ahead: a pair by its ahead
// key, a plain key as itself.
py::object ahead_key_of(py::handle entry) {
  if (PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr())) return py::reinterpret_borrow<py::object>(entry)[py::int_(0)];
  return py::reinterpret_borrow<py::object>(entry);
}

}  // namespace

py::object progress_default() {
  static py::object* bar = new py::object(global("tqdm"));
  return *bar;
}

py::object quiet_bar_replace(py::object a, py::args, py::kwargs) { return py::iter(a); }

bool initiate_run(py::object self, py::object choose) {
  py::object last_vol = py::none();
  for (py::handle k : self.attr("keys")()) {
    py::object v = self.attr("__getitem__")(k);
    py::object tag = py::getattr(v, "__mnr_type__", py::none());
    if (!tag.is_none() && tag.equal(py::str("vol"))) last_vol = py::reinterpret_borrow<py::object>(k);
  }
  vx::print_line(vx::text_of(last_vol));
  if (!last_vol.is_none()) self.attr("POINT")[last_vol] = py::str("$") + last_vol;
  self.attr("sort")();
  py::object cm = global("cm");
  py::object hdfio = global("hdfio");
  if (!self.attr("GRAPHER").is_none()) self.attr("GRAPHER") = cm.attr("offrep")(self.attr("map")(self.attr("GRAPHER")));
  self.attr("path")();
  py::object vols = self.attr("get_vols")();
  std::string c = PyUnicode_Check(choose.ptr()) ? vx::text_of(choose) : std::string("?");
  if (c != "A" && c != "N" && c != "C" && c != "X" && vx::assertions_enabled()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  py::tuple dirs = hdfio.attr("dir_choices")(self.attr("SAVE_PATH"));
  py::object pre_dir = dirs[0], new_dir = dirs[1];
  bool append_able = false;
  // Only the append policy asks whether the latest file takes this run: a
  // damaged file there does not stop a new or covered run.
  if (c == "A" && !pre_dir.is_none()) {
    py::object df = cm.attr("os_slash")(pre_dir) + py::str("DATA.hdf5");
    if (truthy(py::module_::import("os").attr("path").attr("isfile")(df)))
      append_able = truthy(hdfio.attr("append_able")(df, vols, self.attr("CHANNEL_NAMES")));
  }
  auto data_file = [&] {
    self.attr("DATA_FILE") = cm.attr("os_slash")(self.attr("SAVE_PATH")) + py::str("DATA.hdf5");
  };
  auto log_key = [&] {
    py::tuple lk = hdfio.attr("log_key_choices")(self.attr("DATA_FILE"));
    self.attr("LOG_KEY") = lk[1];
    hdfio.attr("vol_write")(self.attr("DATA_FILE"), vols, self.attr("LOG_KEY"));
  };
  if (c == "A") {
    if (append_able) {
      self.attr("SAVE_PATH") = pre_dir;
      data_file();
      log_key();
    } else {
      c = "N";
    }
  }
  if (c == "C") {
    if (!pre_dir.is_none()) {
      self.attr("fresh") = true;
      self.attr("SAVE_PATH") = pre_dir;
      data_file();
      hdfio.attr("create_basic")(self.attr("DATA_FILE"), vols, self.attr("CHANNEL_NAMES"));
      log_key();
    } else {
      c = "N";
    }
  }
  if (c == "N") {
    self.attr("fresh") = true;
    self.attr("SAVE_PATH") = new_dir;
    cm.attr("mkdir")(self.attr("SAVE_PATH"));
    data_file();
    hdfio.attr("create_basic")(self.attr("DATA_FILE"), vols, self.attr("CHANNEL_NAMES"));
    log_key();
  }
  if (c == "X") {
    vx::print_line("Experiment Aborted");
    return false;
  }
  if (flag(self, "fresh")) {
    self.attr("copy_settings")();
    self.attr("fresh") = false;
  }
  py::object grapher = self.attr("GRAPHER");
  if (!grapher.is_none()) {
    py::list pn, tn;
    for (py::handle k : self.attr("POINT_SHOT")) pn.append(k);
    for (py::handle k : self.attr("TRACE_SHOT")) tn.append(k);
    self.attr("wmethod")(grapher + py::str("-pcn"), pn);
    self.attr("wmethod")(grapher + py::str("-tcn"), tn);
  }
  return true;
}

void copy_settings(py::object self) {
  py::object cm = global("cm");
  py::module_ os = py::module_::import("os");
  py::object osp = os.attr("path");
  py::object base = cm.attr("os_slash")(self.attr("SAVE_PATH"));
  py::object run_dir = osp.attr("realpath")(self.attr("SAVE_PATH"));
  // Every copy must land inside the run folder, and no folder may be copied
  // into itself: check all entries before anything is copied.
  auto inside = [&](py::object path, py::object folder) {
    py::object common = osp.attr("commonpath")(py::make_tuple(path, folder));
    return common.equal(folder);
  };
  for (const char* list : {"DIR_TO_SAVE", "FILE_TO_SAVE"}) {
    for (py::handle entry : self.attr(list)) {
      py::object target = osp.attr("realpath")(base + py::reinterpret_borrow<py::object>(entry));
      if (!inside(target, run_dir) || target.equal(run_dir))
        vx::raise(PyExc_ValueError, "settings copy '" + vx::path_text(entry) +
                                        "' would land outside the run folder '" +
                                        vx::path_text(self.attr("SAVE_PATH")) + "'");
      if (std::string(list) == "DIR_TO_SAVE") {
        py::object source = osp.attr("realpath")(entry);
        if (inside(run_dir, source))
          vx::raise(PyExc_ValueError, "settings folder '" + vx::path_text(entry) +
                                          "' holds the run folder and cannot be copied into it");
      }
    }
  }
  for (py::handle entry : self.attr("DIR_TO_SAVE")) cm.attr("cpr")(entry, base + py::reinterpret_borrow<py::object>(entry));
  for (py::handle entry : self.attr("FILE_TO_SAVE")) cm.attr("cp")(entry, base + py::reinterpret_borrow<py::object>(entry));
}

void run(py::object self, py::object choose, py::object block, py::object mode, py::object run_whole,
         py::object action) {
  if (PyUnicode_Check(mode.ptr()) && !global("brrrt").attr("search")(mode).is_none()) mode = py::str("A");
  if (!mode.equal(py::str("A")) && !mode.equal(py::str("N"))) mode = py::str("N");
  if (action.is_none())
    action = global("Root").attr(mode.equal(py::str("N")) ? "run_action" : "run_action_ahead2");
  vx::check(py::len(self.attr("get_opts")()) == 0, "Can't do run with opt instance");
  refuse_while_running(self);
  if (!truthy(self.attr("initiate_run")(choose))) return;
  py::object st = truthy(run_whole) ? py::object(py::int_(0)) : self.attr("dynstart");
  self.attr("Temp") = py::dict();
  self.attr("stack") = py::list();
  self.attr("CHUNK") = global("empl")(self.attr("lcm"));
  py::object cz = self.attr("chunk_size")();
  self.attr("cz") = truthy(cz.attr("__gt__")(10)) ? cz : py::object(py::int_(10));
  self.attr("ShouldStop") = false;
  if (truthy(block)) {
    action(self, st);
    return;
  }
  py::object th = py::module_::import("threading").attr("Thread")(py::arg("target") = action,
                                                                  py::arg("args") = py::make_tuple(self, st));
  self.attr("th") = th;
  th.attr("start")();
}

void set_val(py::object self, py::object st) { apply_settings(self, st); }

void set_single(py::object self, py::object k, py::object v) {
  if (py::object(k[py::int_(0)]).equal(py::str("!"))) self.attr("wmethod")(k[py::slice(1, PY_SSIZE_T_MAX, 1)], v);
  self.attr("Temp")[k] = v;
}

py::object run_action(py::object self, py::object idx, py::object ret_data, py::object progress) {
  check_index(idx, "run_action");
  Loop loop(self, truthy(ret_data), false);
  py::object points = progress(numbered_points(self, idx), py::arg("total") = self.attr("total")());
  for (py::handle pair : points) {
    py::object index = pair[py::int_(0)];
    loop.measure(pair[py::int_(1)], index);
    if (loop.should_stop()) break;
  }
  loop.flush();
  return loop.result();
}

void stop(py::object self) {
  self.attr("ShouldStop") = true;
  py::object th = worker_thread(self);
  if (th.is_none() || !truthy(th.attr("is_alive")())) return;
  // The worker itself (a loop action that stops its own run) must not wait for itself.
  if (th.is(py::module_::import("threading").attr("current_thread")())) return;
  th.attr("join")();
}

void pause(py::object self) {
  self.attr("__pausen__") = 0;
  self.attr("ShouldPause") = true;
}

void unpause(py::object self) {
  self.attr("__pausen__") = 0;
  self.attr("ShouldPause") = false;
}

void ap(py::object self, py::kwargs kw) { self.attr("POINT").attr("update")(kw); }
void at(py::object self, py::kwargs kw) { self.attr("TRACE").attr("update")(kw); }
void disable_roll(py::object self) { self.attr("roll") = false; }
void enable_roll(py::object self) { self.attr("roll") = true; }

void disable_grapher(py::object self) {
  self.attr("GRAPHER") = py::none();
  self.attr("TOKEN_KEY") = py::none();
  self.attr("roll") = false;
}

void setup_opt(py::object self, py::object choose, py::object handler) {
  refuse_while_running(self);
  self.attr("globals")["_iter_n"] = 0;
  self.attr("POINT")["_iter_n"] = "_iter_n";
  if (!truthy(self.attr("initiate_run")(choose))) return;
  self.attr("Temp") = py::dict();
  self.attr("stack") = py::list();
  self.attr("CHUNK") = global("empl")(self.attr("lcm"));
  self.attr("cz") = self.attr("chunk_size")();
  self.attr("ShouldStop") = false;
  self.attr("opts") = self.attr("get_opts")();
  self.attr("data_handle_function") = handler;
  self.attr("dirty") = true;
}

void set_iter_zero(py::object self) { self.attr("globals")["_iter_n"] = 0; }

static void set_placeholders(py::object self, py::object arg) {
  py::dict opts = self.attr("opts");
  for (auto kv : opts) py::setattr(kv.second, "optv", arg[kv.second.attr("idx")]);
}

py::object opt_function(py::object self, py::object arg) {
  set_placeholders(self, arg);
  py::object data = self.attr("run_action")(self.attr("dynstart"), true, global("quiet_bar_replace"));
  return self.attr("data_handle_function")(data);
}

py::object opt_function2(py::object self, py::object arg) {
  py::object g = self.attr("globals");
  g["_iter_n"] = py::object(g["_iter_n"]) + py::int_(1);
  set_placeholders(self, arg);
  py::object start = flag(self, "dirty") ? py::object(py::int_(0)) : self.attr("dynstart");
  self.attr("run_action")(start, true, global("quiet_bar_replace"));
  self.attr("roll") = false;
  self.attr("dirty") = false;
  return self.attr("data_handle_function")(self);
}

namespace {

// The chunked walk shared by the ahead loops: points are gathered into the
// bay until it holds CHUNK_SIZE of them or the last point (total - 1) came;
// each chunk then reads BEF, sends its ahead settings point by point
// (`send_ahead`), reads AFF and measures its points. Points left in the bay
// when the sequence ends are measured as a last chunk. Returns after the
// final flush.
template <typename SendAhead>
void ahead_walk(Loop& loop, py::handle points, py::object total, py::object bar, SendAhead send_ahead) {
  py::object self = loop.self;
  py::list bay;
  self.attr("action_setting_bay") = bay;
  auto read_keys = [&](const char* list) {
    for (py::handle key : self.attr(list)) self.attr("qmethod")(self.attr("map")(key));
  };
  auto process_chunk = [&]() -> bool {
    read_keys("BEF");
    for (py::handle pair : bay) send_ahead(py::reinterpret_borrow<py::object>(pair[py::int_(1)]));
    read_keys("AFF");
    for (py::handle pair : bay) {
      if (!bar.is_none()) bar.attr("update")(1);
      loop.measure(pair[py::int_(1)], pair[py::int_(0)]);
      if (loop.should_stop()) {
        bay.attr("clear")();
        return true;
      }
    }
    bay.attr("clear")();
    return false;
  };
  bool stopped = false;
  for (py::handle pair : points) {
    py::object i = pair[py::int_(0)];
    bay.append(py::make_tuple(i, shallow_copy(pair[py::int_(1)])));
    bool full = static_cast<Py_ssize_t>(py::len(bay)) >= self.attr("CHUNK_SIZE").cast<Py_ssize_t>() ||
                truthy(i.attr("__ge__")(total - py::int_(1)));
    if (full && (stopped = process_chunk())) break;
  }
  if (!stopped && py::len(bay) > 0) process_chunk();
  loop.flush();
}

}  // namespace

// Ahead mode with the ahead values of every point so far sent again for
// each buffered point.
py::object run_action_ahead(py::object self, py::object idx, py::object ret_data, py::object progress) {
  check_index(idx, "run_action_ahead");
  Loop loop(self, truthy(ret_data), true);
  py::dict all;
  self.attr("ahead_key_all") = all;
  py::object total = self.attr("total")();
  py::list ahead_keys;
  for (py::handle entry : self.attr("AHEAD")) ahead_keys.append(ahead_key_of(entry));
  py::object points = progress(numbered_points(self, idx), py::arg("total") = total);
  ahead_walk(loop, points, total, py::none(), [&](py::object u) {
    py::list noted;
    for (py::handle k : u)
      if (ahead_keys.contains(k)) {
        noted.append(k);
        all[k] = u[k];
      }
    apply_point(self, all);
    for (py::handle k : noted) u.attr("pop")(k);
  });
  return loop.result();
}

// Ahead mode: a chunk's ahead settings are sent point by point, then each
// point is applied and measured with values read from Temp.
py::object run_action_ahead2(py::object self, py::object idx, py::object ret_data, py::object progress) {
  check_index(idx, "run_action_ahead2");
  Loop loop(self, truthy(ret_data), true);
  py::dict ahead_dict;
  self.attr("AHEAD_DICT") = ahead_dict;
  for (py::handle entry : self.attr("AHEAD")) {
    py::list pair = py::reinterpret_steal<py::list>(PySequence_List(entry.ptr()));
    if (!pair) throw py::error_already_set();
    if (py::len(pair) != 2) throw py::value_error("an AHEAD entry must be a pair [ahead key, normal key]");
    ahead_dict[pair[0]] = pair[1];
  }
  py::object total = self.attr("total")();
  py::object bar = progress_default()(py::arg("total") = total);
  try {
    ahead_walk(loop, numbered_points(self, idx), total, bar, [&](py::object u) {
      py::dict ahead, normal;
      for (py::handle k : u)
        if (ahead_dict.contains(k)) {
          ahead[k] = u[k];
          normal[ahead_dict[k]] = py::none();
        }
      apply_point(self, ahead);
      for (auto kv : ahead) u.attr("pop")(kv.first);
      u.attr("update")(normal);
    });
  } catch (...) {
    bar.attr("close")();
    throw;
  }
  bar.attr("close")();
  return loop.result();
}

void del(py::object self) {
  try {
    self.attr("stop")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object sock = py::getattr(self, "__socket__", py::none());
  if (!sock.is_none()) sock.attr("close")(0);
}

}  // namespace sweepcore::root
