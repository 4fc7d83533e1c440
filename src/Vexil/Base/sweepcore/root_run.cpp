// The run engine: run preparation, the normal and ahead point loops, run
// control and the optimisation hooks. The loops read the stop and pause
// flags once per point; measured points are written before a failure
// propagates.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "root.hpp"
#include "run_folder.hpp"
#include "run_unwritten.hpp"
#include "support/checks.hpp"
#include "support/codesign.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"
#include "support/tags.hpp"
#include "support/wire.hpp"
#include "support/write_waits.hpp"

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

// The line that tells a sweep sent as a setting's value (the instrument
// server refuses it) by the settings as their documents gave them: the
// settings sent and the ones of the point that made the sweep. Empty when no
// sweep was sent.
std::string sweeps_sent(py::handle self, py::dict sent, py::dict settings) {
  auto is_sweep = [](py::handle v) { return vx::tag_is(v, vx::major_tag_name(), py::str("VLX")); };
  auto written = [&](py::handle key) { return PyUnicode_Check(key.ptr()) ? written_setting(self, key) : ""; };
  std::string keys, made_by;
  for (auto kv : sent) {
    if (!is_sweep(kv.second)) continue;
    std::string line = PyUnicode_Check(kv.first.ptr()) ? written(py::str("!") + py::str(kv.first)) : "";
    keys += (keys.empty() ? "" : ", ") + (line.empty() ? vx::display_text(py::repr(kv.first)) : line);
  }
  if (keys.empty()) return "";
  for (auto kv : settings) {
    std::string line = is_sweep(kv.second) ? written(kv.first) : "";
    bool marked = !line.empty() && PyUnicode_READ_CHAR(kv.first.ptr(), 0) == '!';  // sent: named above
    if (!line.empty() && !marked) made_by += (made_by.empty() ? ", made by " : ", ") + line;
  }
  return "a sweep was sent to the instrument server as the value of " + keys + made_by +
         ": a sweep in STAGING is computed again at each point; sweeps go in STAGING_IMMEDIATE";
}

// set_val that also hands back the server's status reply. A server key
// given as `left_out` is not sent (it still goes into Temp).
py::object apply_settings(py::object self, py::object st, py::handle left_out = py::none()) {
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
  if (!left_out.is_none() && L.contains(left_out)) PyDict_DelItem(L.ptr(), left_out.ptr());
  try {
    return self.attr("wbash")(L);
  } catch (py::error_already_set& e) {
    // The server's refusal of a sweep also names the setting that made it.
    if (!e.matches(PyExc_AssertionError)) throw;
    std::string told = sweeps_sent(self, L, st_ex);
    if (told.empty()) throw;
    vx::raise_nested(e, told + "\n", PyExc_AssertionError);
  }
}

// Whether the server's status reply says that a setting failed.
bool refused(py::handle reply) {
  return PyUnicode_Check(reply.ptr()) &&
         py::reinterpret_borrow<py::object>(reply).equal(py::str("SOME OPERATION FAILED"));
}

// The server key under which the point generation sends the roll token, or
// None when there is no token.
py::object roll_token_key(py::handle self) {
  py::object token = self.attr("TOKEN_KEY");
  if (token.is_none()) return token;
  py::str key = global("clix")(self.attr("map")(token));
  return key[py::slice(1, PY_SSIZE_T_MAX, 1)];
}

// Attach `late` at the end of the chain of causes and contexts of `exc`, so
// that the traceback of `exc` shows it while `exc` stays the error raised.
void chain_to(py::handle exc, py::handle late) {
  PyObject* end = exc.ptr();
  for (int depth = 0; depth < 1000; ++depth) {
    PyObject* next = PyException_GetCause(end);
    if (!next && !reinterpret_cast<PyBaseExceptionObject*>(end)->suppress_context)
      next = PyException_GetContext(end);
    if (!next || next == late.ptr()) break;
    Py_DECREF(next);  // the chain keeps it alive
    end = next;
  }
  if (end == late.ptr()) return;
  PyException_SetContext(end, late.inc_ref().ptr());
  reinterpret_cast<PyBaseExceptionObject*>(end)->suppress_context = 0;
}

// sweepcore.WRITE_TIME in seconds, or no value for None: no time bound.
// Anything else that is not a number of seconds (zero: every point) raises
// an error naming WRITE_TIME.
std::optional<double> write_time_limit() {
  py::object limit = global("WRITE_TIME");
  if (limit.is_none()) return std::nullopt;
  double seconds = PyBool_Check(limit.ptr()) ? -1.0 : PyFloat_AsDouble(limit.ptr());
  if (PyBool_Check(limit.ptr()) || (seconds == -1.0 && PyErr_Occurred())) {
    PyErr_Clear();
    vx::raise(PyExc_TypeError, "sweepcore.WRITE_TIME must be a number of seconds, or None for no time bound, not " +
                                   std::string(Py_TYPE(limit.ptr())->tp_name));
  }
  if (!(seconds >= 0))
    vx::raise(PyExc_ValueError, "sweepcore.WRITE_TIME must be a number of seconds not below 0, or None for no time "
                                "bound, not " + vx::display_text(py::repr(limit)));
  return seconds;
}

// One point loop call: the buffered-value count, DATA and the steps shared
// by every loop.
struct Loop {
  py::object self;
  bool ret_data;
  bool from_temp;  // evaluate with eval_str_tmp (ahead loops)
  long long pending = 0;
  py::object DATA;
  // Where the loop stands, for the way out after a failure: the length of
  // the CHUNK lists when the point in progress began (-1 between points),
  // and whether the writer is running.
  Py_ssize_t point_start = -1;
  bool writing = false;
  bool roll_token_told = false;

  Loop(py::object s, bool ret, bool tmp) : self(std::move(s)), ret_data(ret), from_temp(tmp) {
    write_time_limit();  // refused before the first point rather than at the second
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

  // Apply one point's settings. A server that reports a failed setting stops
  // the run, so that the setting is not recorded as applied; a failed roll
  // token alone (it only feeds the viewers) is told once and the run goes on
  // without it: sent again, it would make every sweep line's first settings
  // go out twice.
  void apply(py::object st) {
    static PyObject* set_val_name = PyUnicode_InternFromString("set_val");
    if (!method_is_ours(self, set_val_name)) {
      self.attr("set_val")(st);
      return;
    }
    py::object reply = apply_settings(self, st, roll_token_told ? roll_token_key(self) : py::none());
    if (!refused(reply)) return;
    py::dict sent = self.attr("L");
    py::object token = roll_token_key(self);
    if (!token.is_none() && sent.contains(token)) {
      // The server tries every entry and reports only that one failed: the
      // instrument settings go again alone to learn whether they were refused.
      py::dict rest;
      for (auto kv : sent)
        if (!token.equal(kv.first)) rest[kv.first] = kv.second;
      if (py::len(rest) == 0 || !refused(self.attr("wbash")(rest))) {
        if (!roll_token_told)
          vx::print_line("the roll token \"" + vx::text_of(token) +
                         "\" could not be written (the instrument server answered \"SOME OPERATION FAILED\"); "
                         "the run goes on");
        roll_token_told = true;
        return;
      }
      sent = rest;  // refused without the token too: shown as sent then
    }
    // Each refused setting also as the user wrote it, where that is known.
    std::string written;
    for (auto kv : sent) {
      if (!PyUnicode_Check(kv.first.ptr())) continue;
      std::string line = written_setting(self, py::str("!") + py::reinterpret_borrow<py::str>(kv.first));
      if (!line.empty()) written += "\n" + vx::display_text(py::repr(kv.first)) + " is " + line;
    }
    throw py::value_error("the instrument server answered \"SOME OPERATION FAILED\" to the settings " +
                          py::repr(sent).cast<std::string>() + written);
  }

  // One call of the writer with the buffered points; its refusal is handed
  // back in `refusal`. A failed write leaves the data file as it was, so its
  // points are still to be written. `writing` stays set from the return of
  // the call until the written buffer is replaced: a failure in between must
  // not write the same points twice.
  Written write_buffer(py::object& refusal) {
    writing = true;
    try {
      py::object path = writer_path(self);
      on_data_file(path, self.attr("DATA_FILE"), [&] {
        global("hdfio").attr("data_write")(path, self.attr("CHUNK"), self.attr("CHANNEL_NAMES"), self.attr("LOG_KEY"));
      });
      // The file was removed while the write went on (the run folder
      // deleted): the points are in no file anyone can reach.
      if (written_file_removed(self, path)) {
        py::object err = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
            ENOENT, "the data file was removed while it was written", self.attr("DATA_FILE"));
        PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
        throw py::error_already_set();
      }
    } catch (py::error_already_set& e) {
      writing = false;
      if (!e.matches(PyExc_Exception)) throw;
      refusal = e.value();
      if (e.matches(PyExc_BlockingIOError)) return Written::Busy;
      if (e.matches(PyExc_FileExistsError)) return Written::Missing;
      return Written::Failed;
    }
    self.attr("CHUNK") = global("empl")(self.attr("lcm"));
    pending = 0;
    writing = false;
    note_written(self);
    return Written::Done;
  }

  // When the loop last tried to write: complete points are also written
  // once WRITE_TIME seconds have passed since then, however long the write
  // interval in points, so that a crash loses at most those seconds.
  std::chrono::steady_clock::time_point last_attempt = std::chrono::steady_clock::now();

  double since_last_attempt() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - last_attempt).count();
  }

  bool write_time_passed() {
    std::optional<double> seconds = write_time_limit();
    return seconds && since_last_attempt() >= *seconds;
  }

  // A pause has no points to time its writes by: a buffer it still holds is
  // tried again once WRITE_TIME has passed, or the module's default interval
  // when WRITE_TIME is None (no time bound between points).
  bool pause_write_due() {
    return since_last_attempt() >= write_time_limit().value_or(default_write_seconds);
  }

  // One write attempt of the loop: true when written; false when the file is
  // busy or missing (told in one line; the buffer is kept). Any other
  // failure ends the run (give_up).
  bool write_attempt() {
    last_attempt = std::chrono::steady_clock::now();
    py::object refusal;
    switch (write_buffer(refusal)) {
      case Written::Done:
        return true;
      case Written::Busy:
        vx::print_line("hdf5 file writing IO temporarily blocked");
        return false;
      case Written::Missing:
        vx::print_line("hdf5 file writing IO temporarily not existing");
        return false;
      case Written::Failed:
        give_up(Written::Failed, refusal, 0);
    }
    return false;
  }

  // The write of the way out: tried again while the file is busy or missing,
  // for about write_waits::failed_run_seconds. A signal handler runs between
  // the tries; an exception it raises (a second Ctrl+C) ends the wait and is
  // handed back in `interrupt`. A file still busy (missing) at the end, or
  // any other failure, raises the error that says how many complete points
  // were not written and where they are (give_up).
  void write_on_the_way_out(py::object& interrupt) {
    auto started = std::chrono::steady_clock::now();
    for (;;) {
      py::object refusal;
      Written how = write_buffer(refusal);
      if (how == Written::Done) return;
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      bool gave_up = how == Written::Failed || waited >= vx::write_waits::failed_run_seconds;
      if (!gave_up) {
        {
          py::gil_scoped_release release;
          std::this_thread::sleep_for(std::chrono::milliseconds(vx::write_waits::failed_run_retry_ms));
        }
        if (PyErr_CheckSignals() < 0) {
          interrupt = py::error_already_set().value();
          gave_up = true;
        }
      }
      if (!gave_up) continue;
      give_up(how, refusal, waited);
    }
  }

  // Set once give_up has kept (or tried to keep) the buffered points: the
  // way out does not try them again.
  bool given_up = false;

  // The end of a write that could not reach the data file: the complete
  // points go to a file of their own, and the run ends with the error that
  // says how many, why, and where they are (points_not_written).
  [[noreturn]] void give_up(Written how, py::object refusal, double waited) {
    given_up = true;
    py::object err = points_not_written(self, how, refusal, waited, complete_points());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
  }

  // The way out after any failure, KeyboardInterrupt and SystemExit
  // included: the values of a point in progress are dropped and the complete
  // points still buffered are written, once, before `original` propagates. A
  // failure of this write is chained to `original`. A failure of the writer
  // itself is not written again: the writer leaves the file as it was.
  // Returns what is to be raised instead of `original`, or None: an
  // interrupt that ended the wait for a busy file, unless `original` already
  // ends the program.
  py::object keep_points(py::handle original) {
    py::object interrupt = py::none();
    if (writing || given_up) return interrupt;
    try {
      if (point_start >= 0) {
        py::list chunk = self.attr("CHUNK");
        for (py::handle lst : chunk)
          if (PyList_Check(lst.ptr()) && PyList_GET_SIZE(lst.ptr()) > point_start &&
              PyList_SetSlice(lst.ptr(), point_start, PyList_GET_SIZE(lst.ptr()), nullptr) < 0)
            throw py::error_already_set();
        point_start = -1;
      }
      if (complete_points() == 0) return interrupt;
      write_on_the_way_out(interrupt);
    } catch (py::error_already_set& e) {
      chain_to(original, e.value());
    } catch (py::builtin_exception& e) {
      e.set_error();
      py::error_already_set late;
      chain_to(original, late.value());
    }
    writing = false;
    if (interrupt.is_none() || !PyObject_IsInstance(original.ptr(), PyExc_Exception)) return py::none();
    chain_to(interrupt, original);
    return interrupt;
  }

  // Run `body` (the walk over the points and the final flush); whatever ends
  // it early leaves the measured points written.
  template <typename F>
  void guarded(F&& body) {
    try {
      body();
    } catch (py::error_already_set& e) {
      raise_instead(keep_points(e.value()));
      throw;
    } catch (py::builtin_exception& e) {
      e.set_error();
      py::error_already_set original;
      raise_instead(keep_points(original.value()));
      throw original;
    }
  }

  static void raise_instead(py::object exc) {
    if (exc.is_none()) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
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
      if (vx::wire::written_bytes(value, vx::wire::kMaxWrittenBytes) > vx::wire::kMaxWrittenBytes)
        vx::raise(PyExc_ValueError, "channel " + vx::display_text(name) + ": its value would take more than " +
                                        std::to_string(vx::wire::kMaxWrittenBytes) + " bytes when written");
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
    point_start = complete_points();
    static PyObject* eval_names[2] = {PyUnicode_InternFromString("eval_str"),
                                      PyUnicode_InternFromString("eval_str_tmp")};
    own_eval = method_is_ours(self, eval_names[from_temp]);
    apply(update);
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
    point_start = -1;
    if (pending == 0) return;
    py::object cz = self.attr("cz");
    if (py::int_(index.attr("__mod__")(cz)).cast<long long>() == 0 || write_time_passed()) write_attempt();
  }

  // The stop test and the pause wait: true when the run should end. A stop
  // request also ends a pause. A pause first writes what is buffered (the
  // write attempt of a point: a busy file keeps the buffer); while it lasts,
  // a buffer still held is tried again (pause_write_due).
  bool should_stop() {
    if (flag(self, "ShouldStop")) return true;
    bool began = false;
    while (flag(self, "ShouldPause") && !flag(self, "ShouldStop")) {
      if (pending > 0 && (!began || pause_write_due())) write_attempt();
      began = true;
      sleep_for(global("PAUSE_TIME"));
      py::object n = py::getattr(self, "__pausen__", py::int_(0)) + py::int_(1);
      self.attr("__pausen__") = n;
      if (n.attr("__mod__")(10).equal(py::int_(0))) vx::print_line("pausing");
    }
    return flag(self, "ShouldStop");
  }

  // The last write of a run: tried again while the file is busy or missing
  // (one line each time), for about write_waits::last_write_seconds; then,
  // or at once for any other failure, the points are kept in a file of
  // their own and the run ends with the error that says so (give_up).
  void flush() {
    auto started = std::chrono::steady_clock::now();
    while (pending > 0) {
      last_attempt = std::chrono::steady_clock::now();
      py::object refusal;
      Written how = write_buffer(refusal);
      if (how == Written::Done) return;
      if (how == Written::Failed) give_up(how, refusal, 0);
      vx::print_line(how == Written::Busy ? "hdf5 file writing IO temporarily blocked"
                                          : "hdf5 file writing IO temporarily not existing");
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (waited >= vx::write_waits::last_write_seconds) give_up(how, refusal, waited);
      sleep_for(py::float_(vx::write_waits::last_write_retry_seconds));
    }
  }

  py::object result() { return ret_data ? DATA : py::none(); }
};

void check_index(py::handle idx, const char* fn) {
  if (!PyLong_CheckExact(idx.ptr()))
    throw py::type_error(std::string(fn) + "() argument 'idx' must be int, not " + Py_TYPE(idx.ptr())->tp_name);
}

// The ahead loops compare CHUNK_SIZE with the number of buffered points as
// the host compares numbers, so 2.0 closes chunks like 2.
bool chunk_is_full(py::handle self, size_t buffered) {
  py::object size = self.attr("CHUNK_SIZE");
  int r = PyObject_RichCompareBool(py::int_(buffered).ptr(), size.ptr(), Py_GE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A CHUNK_SIZE that cannot be compared so is refused before a run starts.
void check_chunk_size(py::handle self) {
  try {
    chunk_is_full(self, 1);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    vx::raise_nested(e,
                     std::string("CHUNK_SIZE must be a number of points, not ") +
                         Py_TYPE(py::object(self.attr("CHUNK_SIZE")).ptr())->tp_name + ": ",
                     PyExc_TypeError);
  }
}

// A new dictionary with the same entries (py::dict(d) would be d itself).
py::object shallow_copy(py::handle d) {
  PyObject* c = PyDict_Check(d.ptr()) ? PyDict_Copy(d.ptr()) : PyObject_CallMethod(d.ptr(), "copy", nullptr);
  if (!c) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(c);
}

// The lines the threading module prints for a thread that ends by an
// exception, for a SystemExit (which it passes over in silence).
void print_worker_end(py::error_already_set& e) {
  py::object sys = py::module_::import("sys");
  py::object name = py::module_::import("threading").attr("current_thread")().attr("name");
  vx::write_err("Exception in thread " + vx::text_of(name) + ":\n");
  py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), e.trace(),
                                                           py::arg("file") = sys.attr("stderr"));
  sys.attr("stderr").attr("flush")();
}

py::object numbered_points(py::object self, py::object idx) {
  return builtins().attr("enumerate")(self.attr("gen")(self.attr("stack"), idx));
}

// An entry of AHEAD as written, and as an ahead loop reads it: its ahead key
// and its normal key (None for a key alone, which only run_action_ahead
// takes).
struct AheadEntry {
  py::object entry, ahead, normal;
};

// The entries of AHEAD, each checked for its shape before anything reads
// it. The ahead-mode loop takes pairs [ahead key, normal key] of two texts
// (it sends or keeps both, and a key that is no text would fail a point
// halfway through the run); run_action_ahead (`keys_alone`) looks its keys
// up only, and takes a key alone (a text, or anything else that is no
// sequence) or a pair of any two items by its ahead key; a key it looks up
// must be hashable. Anything else (one key or three in a list, a text or a
// number where a pair is due, a dict, a set or a list where a key is due) is
// refused with the entry as written.
std::vector<AheadEntry> ahead_entries(py::handle self, bool keys_alone) {
  py::list entries = py::reinterpret_steal<py::list>(PySequence_List(py::object(self.attr("AHEAD")).ptr()));
  if (!entries) throw py::error_already_set();
  auto hashable = [](py::handle key) {
    if (PyObject_Hash(key.ptr()) != -1) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  };
  std::vector<AheadEntry> parsed;
  for (py::handle entry : entries) {
    PyObject* e = entry.ptr();
    bool text = PyUnicode_Check(e) || PyBytes_Check(e) || PyByteArray_Check(e);
    if (!text && PySequence_Check(e)) {
      py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(e));
      if (!items) throw py::error_already_set();
      if (py::len(items) == 2 && (keys_alone ? hashable(items[0])
                                             : PyUnicode_Check(items[0].ptr()) && PyUnicode_Check(items[1].ptr()))) {
        parsed.push_back({py::reinterpret_borrow<py::object>(entry), items[0], items[1]});
        continue;
      }
    } else if (keys_alone && hashable(entry)) {
      parsed.push_back({py::reinterpret_borrow<py::object>(entry), py::reinterpret_borrow<py::object>(entry), py::none()});
      continue;
    }
    vx::raise(PyExc_ValueError,
              "the AHEAD entry " + written_ahead(self, entry) +
                  (keys_alone ? " is neither a key nor a pair: an AHEAD entry of run_action_ahead must be a key or a "
                                "pair [ahead key, normal key]"
                              : " is not a pair: an AHEAD entry must be a pair [ahead key, normal key], keys being "
                                "texts") +
                  "; the run does not start");
  }
  return parsed;
}

// One line at a run's start for each ahead key that names no setting: a
// point's update never holds such a key, so nothing is sent ahead for it.
void tell_ahead_keys_without_setting(py::handle self, const std::vector<AheadEntry>& entries) {
  py::list settings = self.attr("keys")();
  py::set told;
  for (const AheadEntry& entry : entries) {
    py::handle k = entry.ahead;
    if (settings.contains(k) || told.contains(k)) continue;
    told.add(k);
    vx::print_line("the AHEAD key " + vx::display_text(py::repr(k)) +
                   " names no setting (the keys are as root.keys() lists them): nothing is sent ahead for it");
  }
}

// The key as root.keys() lists it that `key` was meant for: `key` through
// the key map, with the "!" that was left out; None when no setting has one
// of those forms.
py::object setting_meant(py::handle self, py::handle settings, py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return py::none();
  py::str k = py::reinterpret_borrow<py::str>(key);
  py::str bang("!");
  bool marked = py::len(k) > 0 && PyUnicode_READ_CHAR(k.ptr(), 0) == '!';
  py::object bare = marked ? py::object(k[py::slice(1, PY_SSIZE_T_MAX, 1)]) : py::object(k);
  for (py::object form : {py::object(bang + bare), bare}) {
    py::object mapped;
    try {
      mapped = self.attr("map")(form);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      mapped = form;
    }
    for (py::object meant : {mapped, form})
      if (!meant.equal(key) && py::reinterpret_borrow<py::list>(settings).contains(meant)) return meant;
  }
  return py::none();
}

// An ahead-mode run whose AHEAD pair names no setting would send nothing
// ahead and record a sweep the instrument never followed: it is refused
// before any point, naming the pair as written and the key meant. A normal
// key without its "!" is taken: it is never sent, and only enters Temp, with
// None, at each point that carries its ahead key. Returns the pairs.
std::vector<AheadEntry> ahead_pairs_of_settings(py::handle self) {
  py::list settings = self.attr("keys")();
  auto shown = [](py::handle k) { return vx::display_text(py::repr(k)); };
  std::vector<AheadEntry> pairs = ahead_entries(self, false);
  for (const AheadEntry& pair : pairs) {
    py::object ahead = pair.ahead, normal = pair.normal;
    if (settings.contains(ahead)) continue;
    std::string why = "names no setting of the run: the ahead key " + shown(ahead) + " is not one of root.keys()";
    py::object meant = setting_meant(self, settings, ahead);
    if (!meant.is_none()) why += "; did you mean " + shown(meant) + "?";
    // A marked normal key goes out as written: the key map is not applied to it.
    bool sent = py::len(normal) > 0 && PyUnicode_READ_CHAR(normal.ptr(), 0) == '!';
    py::object normal_meant = py::none();
    if (sent) {
      try {
        normal_meant = self.attr("map")(normal);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        normal_meant = py::none();
      }
    }
    if (!normal_meant.is_none() && !normal_meant.equal(normal))
      why += " Its normal key " + shown(normal) + " is sent as written: the key map makes it " + shown(normal_meant) + ".";
    vx::raise(PyExc_ValueError, "the AHEAD pair " + written_ahead(self, pair.entry) + " " + why +
                                    "\nAHEAD keys are written as root.keys() lists them: with their \"!\", after the "
                                    "key map and any prefix; the run does not start");
  }
  return pairs;
}

}  // namespace

py::object progress_default() {
  static py::object* bar = new py::object(global("tqdm"));
  return *bar;
}

py::object quiet_bar_replace(py::object a, py::args, py::kwargs) { return py::iter(a); }

bool initiate_run(py::object self, py::object choose) {
  // A run in the worker thread writes through the root's hold: it is not
  // freed or replaced under it.
  refuse_while_running(self);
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
  // The folder of this root's previous run is free again: a run of its own
  // may take it.
  release_run_folder(self);
  if (c != "X" && py::len(self.attr("SAVE_PATH")) == 0)
    throw py::value_error("SAVE_PATH_MAJ and SAVE_PATH_MNR are both empty; nothing is written");
  py::tuple dirs = hdfio.attr("dir_choices")(self.attr("SAVE_PATH"));
  py::object pre_dir = dirs[0], new_dir = dirs[1];
  // The append and cover policies write into the latest folder: only into
  // one of the user's own that no live run holds, through the descriptors
  // that were checked.
  std::unique_ptr<RunFolder> hold;
  std::string away;  // why the latest folder is not used, told with the new folder
  if ((c == "A" || c == "C") && !pre_dir.is_none()) {
    hold = hold_latest(pre_dir, away);
    if (!hold) c = "N";
  }
  bool append_able = false;
  // Only the append policy asks whether the latest file takes this run: a
  // damaged file there does not stop a run; it goes to a new folder.
  if (c == "A" && hold && hold->data >= 0) {
    py::object latest = cm.attr("os_slash")(pre_dir) + py::str("DATA.hdf5");
    try {
      append_able = on_data_file(hold->data_path(), latest, [&] {
        return truthy(hdfio.attr("append_able")(hold->data_path(), vols, self.attr("CHANNEL_NAMES")));
      });
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      away = "the latest run file " + vx::quoted_text(latest) + " cannot be read (" + vx::display_text(e.value()) + ")";
    }
  }
  RunFolder* held = nullptr;
  auto use = [&](std::unique_ptr<RunFolder> h) {
    self.attr("SAVE_PATH") = h->folder;
    self.attr("DATA_FILE") = cm.attr("os_slash")(h->folder) + py::str("DATA.hdf5");
    h->data_file = self.attr("DATA_FILE");
    held = &keep_run_folder(self, std::move(h));
  };
  // Each call of hdfio on the held data file names DATA_FILE in what it raises.
  auto on_held = [&](auto call) { return on_data_file(held->data_path(), self.attr("DATA_FILE"), call); };
  auto log_key = [&] {
    on_held([&] {
      py::tuple lk = hdfio.attr("log_key_choices")(held->data_path());
      self.attr("LOG_KEY") = lk[1];
      hdfio.attr("vol_write")(held->data_path(), vols, self.attr("LOG_KEY"));
    });
  };
  if (c == "A") {
    if (append_able) {
      use(std::move(hold));
      log_key();
    } else {
      hold.reset();
      c = "N";
    }
  }
  if (c == "C" && hold) {
    // A latest file that another process holds open is not emptied: the run
    // goes to a new folder instead.
    py::object latest = cm.attr("os_slash")(pre_dir) + py::str("DATA.hdf5");
    try {
      on_data_file(hold->create_path(), latest, [&] {
        hdfio.attr("create_basic")(hold->create_path(), vols, self.attr("CHANNEL_NAMES"));
      });
      hold->adopt_data();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_BlockingIOError)) throw;
      away = "the latest run file " + vx::quoted_text(latest) + " cannot be emptied (" + vx::display_text(e.value()) + ")";
      hold.reset();
    }
  }
  if (c == "C") {
    if (hold) {
      self.attr("fresh") = true;
      use(std::move(hold));
      log_key();
    } else {
      c = "N";
    }
  }
  if (c == "N") {
    self.attr("fresh") = true;
    use(hold_new(self.attr("SAVE_PATH"), new_dir, away));
    on_data_file(held->create_path(), self.attr("DATA_FILE"),
                 [&] { hdfio.attr("create_basic")(held->create_path(), vols, self.attr("CHANNEL_NAMES")); });
    held->adopt_data();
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
  // Into the folder this run holds, the copies go through its descriptor:
  // whatever another user renames or links at SAVE_PATH meanwhile, they
  // land in the folder that was checked. Elsewhere they go by path.
  RunFolder* hold = run_folder(self);
  bool held = hold && hold->dir >= 0 && py::object(self.attr("SAVE_PATH")).equal(hold->folder);
  // What the copy makes in a folder this run made is noted, so that a run
  // that fails before its first point removes exactly that again.
  bool note = held && hold->made;
  for (const char* list : {"DIR_TO_SAVE", "FILE_TO_SAVE"}) {
    const char* copy = std::string(list) == "DIR_TO_SAVE" ? "cpr" : "cp";
    for (py::handle entry : self.attr(list)) {
      if (!held) {
        cm.attr(copy)(entry, base + py::reinterpret_borrow<py::object>(entry));
        continue;
      }
      // The entry's place below the run folder, as the path above names it.
      py::object below = osp.attr("normpath")(entry).attr("lstrip")(os.attr("sep"));
      py::object made = cm.attr(copy)(entry, below, py::arg("dir_fd") = hold->dir);
      if (note && PyList_Check(made.ptr()))
        for (py::handle m : made) {
          py::tuple t = py::reinterpret_borrow<py::tuple>(m);
          hold->copies.append(t);  // below the run folder
        }
    }
  }
}

void run(py::object self, py::object choose, py::object block, py::object mode, py::object run_whole,
         py::object action) {
  if (PyUnicode_Check(mode.ptr()) && !global("brrrt").attr("search")(mode).is_none()) mode = py::str("A");
  if (!mode.equal(py::str("A")) && !mode.equal(py::str("N"))) mode = py::str("N");
  if (action.is_none())
    action = global("Root").attr(mode.equal(py::str("N")) ? "run_action" : "run_action_ahead2");
  vx::check(py::len(self.attr("get_opts")()) == 0, "Can't do run with opt instance");
  refuse_while_running(self);
  self.attr("__run_error__") = py::none();  // an earlier background run's failure is not this run's
  py::object cls = global("Root");
  if (action.is(cls.attr("run_action_ahead")) || action.is(cls.attr("run_action_ahead2"))) check_chunk_size(self);
  write_time_limit();
  // The folder a run holds is freed when the run ends; a run that fails
  // before its first point leaves nothing of its own behind.
  release_run_folder(self);
  bool blocking = truthy(block);
  py::object st;
  try {
    if (!truthy(self.attr("initiate_run")(choose))) {
      release_run_folder(self);
      return;
    }
    // Refused here, with the settings just sorted, so that a run in the
    // worker thread is refused to the script that starts it too.
    if (action.is(cls.attr("run_action_ahead2"))) ahead_pairs_of_settings(self);
    if (action.is(cls.attr("run_action_ahead"))) ahead_entries(self, true);
    st = truthy(run_whole) ? py::object(py::int_(0)) : self.attr("dynstart");
    self.attr("Temp") = py::dict();
    self.attr("stack") = py::list();
    self.attr("CHUNK") = global("empl")(self.attr("lcm"));
    py::object cz = self.attr("chunk_size")();
    self.attr("cz") = truthy(cz.attr("__gt__")(10)) ? cz : py::object(py::int_(10));
    self.attr("ShouldStop") = false;
    if (blocking) action(self, st);
  } catch (...) {
    drop_what_the_run_made(self);
    throw;
  }
  if (blocking) {
    release_run_folder(self);
    return;
  }
  py::cpp_function loop([action, self](py::object start) {
    try {
      action(self, start);
    } catch (py::error_already_set& e) {
      // Any end but finishing or a stop (an error, a helper's sys.exit(), a
      // test framework's failed check, a cancellation): the script learns of
      // it from stop(). The thread's traceback is printed as it ends; the
      // threading module prints none for SystemExit, so that one is printed
      // here.
      self.attr("__run_error__") = e.value();
      if (e.matches(PyExc_SystemExit)) print_worker_end(e);
      drop_what_the_run_made(self);
      throw;
    } catch (...) {
      drop_what_the_run_made(self);
      throw;
    }
    release_run_folder(self);
  }, py::name("run"));
  py::object th = py::module_::import("threading").attr("Thread")(py::arg("target") = loop,
                                                                  py::arg("args") = py::make_tuple(st));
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
  loop.guarded([&] {
    py::object points = progress(numbered_points(self, idx), py::arg("total") = self.attr("total")());
    for (py::handle pair : points) {
      py::object index = pair[py::int_(0)];
      loop.measure(pair[py::int_(1)], index);
      if (loop.should_stop()) break;
    }
    loop.flush();
  });
  return loop.result();
}

namespace {

// An end of a run for a message: "Type: text" (the type alone for an empty
// text), its repr where str() fails, its type's name where repr() fails too.
std::string end_named(py::handle err) {
  py::object name = py::reinterpret_steal<py::object>(PyType_GetName(Py_TYPE(err.ptr())));
  if (!name) throw py::error_already_set();
  std::string type = vx::text_of(name);
  try {
    std::string text = vx::text_of(err);
    return text.empty() ? type : type + ": " + text;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  try {
    return vx::text_of(py::repr(err));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return type;
}

// Raises the error that ended a run in the worker thread as itself, so that
// `except` catches it by its own type, with a note that says where it came
// from. A SystemExit's code becomes the line that names its end: the script
// it ends ends with status 1 and that line whatever code the helper gave, as
// the run did not finish.
[[noreturn]] void raise_run_error(py::handle failed) {
  PyObject* exc = failed.ptr();
  if (PyErr_GivenExceptionMatches(exc, PyExc_SystemExit)) {
    py::str line = vx::str_from_utf8("the run in the root's worker thread failed: ended by " + end_named(failed));
    // The object's own field: a subclass cannot refuse it.
    Py_XSETREF(reinterpret_cast<PySystemExitObject*>(exc)->code, line.release().ptr());
  }
  PyObject* noted = PyObject_CallMethod(exc, "add_note", "s", "it ended the run in the root's worker thread");
  if (noted) {
    Py_DECREF(noted);
  } else {
    // A note refused (a __notes__ that is no list) leaves the error as it is.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
  }
  // Its traceback (the worker's frames) grows by the caller's. An error the
  // caller is handling becomes its context, as a `raise` there would make it,
  // unless it has a context of its own from the worker.
  PyObject* own_context = PyException_GetContext(exc);
  if (own_context) {
    Py_DECREF(own_context);
    PyErr_Restore(Py_NewRef(Py_TYPE(exc)), Py_NewRef(exc), PyException_GetTraceback(exc));
  } else {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  }
  throw py::error_already_set();
}

}  // namespace

// Ends a run in the worker thread and waits for it. A run there that failed
// raises its error here, once: the script that started the run in the
// background learns that it failed.
void stop(py::object self) {
  self.attr("ShouldStop") = true;
  py::object th = worker_thread(self);
  if (!th.is_none()) {
    // The worker itself (a loop action that stops its own run) must not wait for itself.
    if (th.is(py::module_::import("threading").attr("current_thread")())) return;
    if (truthy(th.attr("is_alive")())) th.attr("join")();
  }
  py::object failed = py::getattr(self, "__run_error__", py::none());
  self.attr("__run_error__") = py::none();
  if (PyExceptionInstance_Check(failed.ptr())) raise_run_error(failed);  // the run keeps nothing else there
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
  // A read that the server answers with an error raises that error, as the
  // server told it, under a line naming the key as its section gave it (the
  // error reply's own wording speaks of setting values: it stays the cause).
  // A request that got no answer stays as it is.
  auto read_keys = [&](const char* list) {
    for (py::handle key : self.attr(list)) {
      py::object server_key = self.attr("map")(key);
      try {
        self.attr("qmethod")(server_key);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AssertionError)) throw;
        std::string line = "reading the " + std::string(list) + " key " + vx::quoted_value(key) + " failed (";
        if (!server_key.equal(py::reinterpret_borrow<py::object>(key))) line += "reads " + vx::quoted_value(server_key) + "; ";
        std::string where = written_read(self, list, key);
        line += (where.empty() ? std::string(list) + " of the root, set by the script" : where) + ")\n";
        std::string told = told_in_error_reply(vx::message_of(e));
        // Of the reply's own type, so that a caller's `except AssertionError` still catches it.
        py::object cause = e.value();
        py::object error = vx::error_like(py::type::of(cause), line + told, cause);
        PyException_SetContext(error.ptr(), cause.inc_ref().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
      }
    }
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
    bool full = chunk_is_full(self, py::len(bay)) || truthy(i.attr("__ge__")(total - py::int_(1)));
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
  check_chunk_size(self);
  std::vector<AheadEntry> entries = ahead_entries(self, true);
  Loop loop(self, truthy(ret_data), true);
  py::dict all;
  self.attr("ahead_key_all") = all;
  py::object total = self.attr("total")();
  py::list ahead_keys;
  for (const AheadEntry& entry : entries) ahead_keys.append(entry.ahead);
  tell_ahead_keys_without_setting(self, entries);
  py::object points = progress(numbered_points(self, idx), py::arg("total") = total);
  loop.guarded([&] {
    ahead_walk(loop, points, total, py::none(), [&](py::object u) {
      py::list noted;
      for (py::handle k : u)
        if (ahead_keys.contains(k)) {
          noted.append(k);
          all[k] = u[k];
        }
      loop.apply(all);
      for (py::handle k : noted) u.attr("pop")(k);
    });
  });
  return loop.result();
}

// Ahead mode: a chunk's ahead settings are sent point by point, then each
// point is applied and measured with values read from Temp.
py::object run_action_ahead2(py::object self, py::object idx, py::object ret_data, py::object progress) {
  check_index(idx, "run_action_ahead2");
  check_chunk_size(self);
  std::vector<AheadEntry> pairs = ahead_pairs_of_settings(self);
  Loop loop(self, truthy(ret_data), true);
  py::dict ahead_dict;
  self.attr("AHEAD_DICT") = ahead_dict;
  for (const AheadEntry& pair : pairs) ahead_dict[pair.ahead] = pair.normal;
  py::object total = self.attr("total")();
  py::object bar = progress_default()(py::arg("total") = total);
  try {
    loop.guarded([&] {
      ahead_walk(loop, numbered_points(self, idx), total, bar, [&](py::object u) {
        py::dict ahead, normal;
        for (py::handle k : u)
          if (ahead_dict.contains(k)) {
            ahead[k] = u[k];
            normal[ahead_dict[k]] = py::none();
          }
        loop.apply(ahead);
        for (auto kv : ahead) u.attr("pop")(kv.first);
        u.attr("update")(normal);
      });
    });
  } catch (...) {
    bar.attr("close")();
    throw;
  }
  bar.attr("close")();
  return loop.result();
}

void del(py::object self) {
  // The end of a root nobody stopped stays silent: its run's end was
  // printed as it ended.
  self.attr("__run_error__") = py::none();
  try {
    self.attr("stop")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object sock = py::getattr(self, "__socket__", py::none());
  if (!sock.is_none()) sock.attr("close")(0);
}

}  // namespace sweepcore::root
