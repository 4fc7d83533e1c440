// Planning a run: channel compilation, the sort that orders and flattens the
// settings into the evaluation sequence, and the sweep tables.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "root.hpp"
#include "support/errors.hpp"
#include "support/console.hpp"
#include "support/gcpause.hpp"

namespace sweepcore::root {

namespace {

using Spans = std::vector<std::pair<Py_ssize_t, Py_ssize_t>>;

// Matches of the two patterns (plain form, then braced form), as character
// spans of `text`, in the order the reference lists give them.
Spans find_refs(py::handle text, const char* plain, const char* braced) {
  Spans out;
  for (const char* name : {plain, braced})
    for (py::handle mm : global(name).attr("finditer")(text))
      out.emplace_back(mm.attr("start")().cast<Py_ssize_t>(), mm.attr("end")().cast<Py_ssize_t>());
  return out;
}

// `text` with each span replaced by its replacement; spans never overlap.
py::str replace_spans(py::str text, Spans spans, std::vector<py::object> reps) {
  std::vector<std::size_t> idx(spans.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return spans[a].first < spans[b].first; });
  py::list parts;
  Py_ssize_t at = 0;
  for (std::size_t i : idx) {
    parts.append(text[py::slice(at, spans[i].first, 1)]);
    parts.append(reps[i]);
    at = spans[i].second;
  }
  parts.append(text[py::slice(at, py::len(text), 1)]);
  return py::str("").attr("join")(parts);
}

// A key written into a double-quoted literal of a compiled expression.
// A lone surrogate (three bytes 0xED 0xA0..0xBF ..) goes in as a \u escape,
// since the compiler takes its source as strict UTF-8.
std::string quoted_literal(const std::string& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    auto b = [&](std::size_t j) { return static_cast<unsigned char>(key[j]); };
    if (b(i) == 0xED && i + 2 < key.size() && b(i + 1) >= 0xA0) {
      char esc[8];
      unsigned cp = 0xD000u | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
      std::snprintf(esc, sizeof esc, "\\u%04x", cp);
      out += esc;
      i += 2;
      continue;
    }
    if (c == '\0') {
      out += "\\x00";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out += c;
  }
  return out;
}

// The class of the error that adds a context line to a caught one: the
// caught error's own class where it is one of these plain classes, else
// Exception.
PyObject* class_for_context(const py::error_already_set& e) {
  for (PyObject* t : {PyExc_AssertionError, PyExc_IndexError, PyExc_TypeError, PyExc_ValueError})
    if (reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())) == t) return t;
  return PyExc_Exception;
}

// Run `body`; a failure is raised again with `line()` in front of it, when
// that names what the user wrote (not empty). Settings nested too deep stay
// a RecursionError.
template <typename Body, typename Line>
void naming_what_was_written(Body&& body, Line&& line) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_RecursionError)) throw;
    std::string written;
    try {
      written = line();
    } catch (py::error_already_set& lost) {
      if (!lost.matches(PyExc_Exception)) throw;  // a failure to find it never hides the error itself
    }
    if (written.empty()) throw;
    vx::raise_nested(e, written + "\n", class_for_context(e));
  }
}

}  // namespace

void order(py::object self, py::args orders) {
  py::list exos = self.attr("exos");
  for (py::handle l : orders) {
    Py_ssize_t n = PyObject_Length(l.ptr());
    if (n < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
      py::list pair;
      pair.append(l[py::int_(i)]);
      pair.append(l[py::int_(i + 1)]);
      exos.append(pair);
    }
  }
}

py::tuple decide_run_keys(py::object self, py::object L, py::object sidx, py::object rec_extra) {
  py::list rec;
  py::dict ret;
  py::object next = sidx;
  py::object ievs = self.attr("ievs");
  py::object gv = state().iev_gv;
  py::object resolve = global("_resolve_path_");
  py::object ref_str = global("ref_str");
  py::object RK = global("RK");
  for (py::handle nh : L) {
    py::str name = py::reinterpret_borrow<py::str>(nh);
    py::object first = name[py::int_(0)];
    py::object key;
    py::object rec_idx;
    if (first.equal(py::str("*"))) {
      key = name[py::slice(1, py::len(name), 1)];
      rec_idx = py::int_(-1);
    } else {
      key = name;
      rec_idx = next;
      next = next + py::int_(1);
      rec.append(key);
    }
    py::object expr = L[nh];
    // A channel that cannot be compiled is named as its document gave it.
    naming_what_was_written([&] {
      if (ret.contains(key))
        vx::raise(PyExc_ValueError,
                  "CHANNELS  at key \"" + vx::text_of(key) + "\" , defined twice (with and without \"*\")");
      if (!PyUnicode_Check(expr.ptr())) global("get_refs")(expr);  // the scanner's own type error
      py::str text = py::reinterpret_borrow<py::str>(expr);

      // Value references: a setting first, else an earlier or extra channel.
      Spans spans = find_refs(text, "ref1", "ref2");
      std::vector<py::object> reps;
      for (const auto& [b, e] : spans) {
        py::object r = text[py::slice(b, e, 1)];
        py::object p = ref_str(r);
        py::object g = resolve(ievs, "", p, gv);
        if (!g.is_none()) {
          reps.push_back(make_str("gkstr(self.Temp ,\"" + vx::text_of(g) + "\")"));
          ievs[g].attr("hasRef") = true;
        } else if (ret.contains(p) || rec_extra.contains(p)) {
          reps.push_back(make_str("self.Temp[\"CHANNEL-" + vx::text_of(p) + "\" ] "));
        } else {
          vx::raise(PyExc_Exception,
                    "CHANNELS  at key \"" + vx::text_of(key) + "\" , cant find reference \"" + vx::text_of(r) + "\"");
        }
      }
      py::str compiled = replace_spans(text, spans, reps);

      // Instrument references become read requests of the mapped server key.
      Spans mach = find_refs(compiled, "ref4", "ref5");
      std::vector<py::object> reads;
      py::list server_keys;
      for (const auto& [b, e] : mach) {
        py::object p = ref_str(compiled[py::slice(b, e, 1)]);
        py::object mapped_key = self.attr("map")(p);
        std::string mapped = vx::text_of(mapped_key);
        server_keys.append(mapped_key);
        reads.push_back(make_str("q_method(\"" + quoted_literal(mapped) + "\")"));
      }
      compiled = replace_spans(compiled, mach, reads);
      ret[key] = RK(rec_idx, compiled);
      // What a failing channel is shown as: its name, its text and what it reads.
      note_channel(self, key, text, compiled, server_keys);
    }, [&] {
      std::string written = written_channel(self, key, expr);
      return written.empty() ? written : "compiling channel " + written + " failed";
    });
  }
  return py::make_tuple(rec, ret);
}

void sort(py::object self) {
  // The ordering makes a node per setting and no cycles to collect.
  vx::GcPause pause;
  py::object ievs = global("toiev")(self.attr("base"));
  self.attr("ievs") = ievs;
  naming_what_was_written([&] { global("mark_ref_rec")(ievs, ievs, ""); },
                          [&] {
                            py::object key = take_marking_failure_key();
                            std::string written = key.is_none() ? "" : written_setting(self, key);
                            return written.empty() ? written : "resolving the references of " + written + " failed";
                          });
  global("mark_ref_extra")(ievs, self.attr("exos"));

  note_channel(self, py::none(), py::none(), py::none(), py::none());
  py::tuple tr = self.attr("decide_run_keys")(self.attr("TRACE"));
  self.attr("rec_key_TRACE") = tr[0];
  self.attr("TRACE_SHOT") = tr[1];
  py::tuple pt = self.attr("decide_run_keys")(self.attr("POINT"), py::len(tr[0]), tr[1]);
  self.attr("rec_key_POINT") = pt[0];
  self.attr("POINT_SHOT") = pt[1];
  py::list names;
  for (py::handle n : tr[0]) names.append(n);
  for (py::handle n : pt[0]) names.append(n);
  self.attr("CHANNEL_NAMES") = names;
  py::list shot;
  for (py::handle n : tr[1]) shot.append(n);
  for (py::handle n : pt[1]) shot.append(n);
  self.attr("CHANNEL_NAMES_SHOT") = shot;
  self.attr("alcm") = py::len(tr[1]) + py::len(pt[1]);
  self.attr("lcm") = py::len(names);

  py::object topo = global("topo_KAHN");
  py::dict top = ievs.attr("v");
  for (auto kv : top) {
    topo(kv.second);
    py::setattr(kv.second, "_cabage_key_", kv.first);
  }
  py::object s = global("topo_VOL_dict")(top);
  self.attr("s") = s;
  py::dict sta, dyn;
  bool dynamic = false;
  for (py::handle k : s) {
    py::object node = s[k];
    if (!dynamic && py::hasattr(node, "iVolFlag") && py::bool_(node.attr("iVolFlag"))) dynamic = true;
    (dynamic ? dyn : sta)[k] = node;
  }
  self.attr("sta") = sta;
  self.attr("dyn") = dyn;
  py::list seq;
  py::dict cab;
  py::object flatten = global("dfs_create_list");
  for (auto kv : sta) flatten(kv.second, seq, kv.first, cab);
  self.attr("seq") = seq;
  self.attr("CabTab") = cab;
  self.attr("dynstart") = py::len(seq);
  for (auto kv : dyn) flatten(kv.second, seq, kv.first, cab);
}

void show_order(py::object self) {
  if (!py::hasattr(self, "s")) return;
  for (py::handle k : self.attr("s")) vx::print_line(vx::text_of(k));
}

py::object get_vols(py::object self) {
  if (!py::hasattr(self, "s")) return py::dict();
  return global("get_vols_kiev")(self.attr("s"), "vol");
}

py::object get_opts(py::object self) {
  if (!py::hasattr(self, "s")) return py::dict();
  return global("get_vols_kiev")(self.attr("s"), "opt");
}

}  // namespace sweepcore::root
