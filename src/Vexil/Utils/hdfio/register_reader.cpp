// The reading half: name tables, log groups, and channels reshaped onto the
// sweep grid.
#include <algorithm>
#include <cerrno>
#include <optional>

#include "hdfio.hpp"
#include "support/checks.hpp"
#include "support/errors.hpp"

namespace hdfio {

namespace {

py::object attr(const char* name) { return self().attr(name); }

py::list decode_ascii(const std::vector<std::string>& raw) {
  py::list out;
  for (const std::string& s : raw) {
    PyObject* o = PyUnicode_DecodeASCII(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!o) throw py::error_already_set();
    out.append(py::reinterpret_steal<py::object>(o));
  }
  return out;
}

// AssertionError(msg) unless `cond` (skipped under -O). The message is host
// text, so a file name with bytes that are not UTF-8 stays as it is.
void check_text(bool cond, py::str msg) {
  if (!cond && vx::assertions_enabled()) {
    PyErr_SetObject(PyExc_AssertionError, msg.ptr());
    throw py::error_already_set();
  }
}

// Whether `key` names a member of the file's root.
bool is_root_member(hid_t file, py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  std::string k = link_name(key, "load");
  for (const h5::Member& m : h5::members(file))
    if (m.name == k) return true;
  return false;
}

// Every dataset below `group`, in member order; a member group (a name that
// held "/") is read in place under the joined name. The datasets of a group
// are all opened before any is read, so that their shapes come from one
// moment of a file that a run is writing; `rows` collects their lengths.
void read_tree(hid_t group, const std::string& prefix, py::dict& out, std::vector<hsize_t>& rows) {
  std::vector<h5::Member> members = h5::members(group);
  std::vector<h5::Id> opened(members.size());
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].kind == h5::Kind::Dataset) opened[i] = h5::open_dataset(group, members[i].name);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const h5::Member& m = members[i];
    std::string full = prefix + m.name;
    if (m.kind == h5::Kind::Dataset) {
      py::array values = read_dataset(opened[i]);
      if (values.ndim() > 0) rows.push_back(static_cast<hsize_t>(values.shape(0)));
      out[member_name(full)] = values;
      opened[i].close("Unable to close dataset");
    } else if (m.kind == h5::Kind::Group) {
      vx::RecursionGuard guard(" reading nested groups");
      h5::Id sub = h5::open_group(group, m.name);
      read_tree(sub, full + "/", out, rows);
      sub.close("Unable to close group");
    }
  }
}

// The member `inner` of the open log group `log` as a mapping; `missing_ok`
// gives an empty mapping when the member is absent. `rows` collects the
// lengths of its datasets.
py::dict read_member(hid_t log, const char* inner, bool missing_ok, std::vector<hsize_t>& rows) {
  py::dict out;
  std::string name = link_name(attr(inner), "load");
  if (missing_ok && h5::find(log, name) == h5::Kind::None) return out;
  h5::Id group = h5::open_group(log, name);
  read_tree(group, "", out, rows);
  group.close("Unable to close group");
  return out;
}

// Whether datasets that every write extends together (the channels) hold
// different numbers of points: a read that met a write between them.
bool uneven(const std::vector<hsize_t>& rows) {
  return !rows.empty() && std::count(rows.begin(), rows.end(), rows[0]) != std::ptrdiff_t(rows.size());
}

// The log group's member `inner` as a mapping (read_member), at an open of
// its own. With `same_rows` (the channels) datasets of different lengths in
// a file that changed meanwhile are read again.
py::dict load_member(py::object fn, py::object log_key, const char* inner, bool missing_ok, bool same_rows) {
  std::string path = fs_path(fn);
  return read_live(path, [&](bool& torn) {
    h5::Quiet quiet;
    h5::Id file = h5::open_file(path, h5::Mode::Read);
    check_text(is_root_member(file, log_key),
               py::str(" in file \"{}\" has no log \"{}\"").format(path_text(fn), log_key));
    h5::Id log = h5::open_group(file, link_name(log_key, "load"));
    std::vector<hsize_t> rows;
    py::dict out = read_member(log, inner, missing_ok, rows);
    log.close("Unable to close group");
    file.close("Unable to close file");
    torn = same_rows && uneven(rows);
    return out;
  });
}

// The names of the file's name tables as the library stores them.
struct TableNames {
  std::string channels = link_name(attr("NAME_OF_CN"), "load_basic");
  std::string vols = link_name(attr("NAME_OF_VOL_NAMES"), "load_basic");
};

// The listing of an open file: its name tables and root members.
struct Listing {
  std::vector<std::string> channels, vols;
  std::vector<h5::Member> root;
};

Listing read_listing(hid_t file, const TableNames& names) {
  Listing l;
  l.channels = read_names(file, names.channels.c_str());
  l.vols = read_names(file, names.vols.c_str());
  l.root = h5::members(file);
  return l;
}

// The root members whose names start with LOG_NAME: the log keys.
py::list log_keys(const std::vector<h5::Member>& root) {
  py::list logs;
  py::object prefix = attr("LOG_NAME");
  for (const h5::Member& mem : root) {
    if (mem.kind == h5::Kind::Other) continue;  // an external link, for instance: not followed
    py::str name = member_name(mem.name);
    if (name.attr("startswith")(prefix).cast<bool>()) logs.append(name);
  }
  return logs;
}

// The record of the log group `key` of the open file `file`, as load_log
// gives it: VOLS, DATA, and DATA on the grid of `vol_names`. `torn` is set
// where its channels hold different numbers of points.
py::dict read_log(hid_t file, py::handle key, py::handle vol_names, bool& torn) {
  h5::Id log = h5::open_group(file, link_name(key, "load"));
  std::vector<hsize_t> rows;
  py::dict rec;
  rec[attr("NAME_OF_VOLS")] = read_member(log, "NAME_OF_VOLS", false, rows);
  rows.clear();
  py::dict data = read_member(log, "DATA_MATRIX_NAME", true, rows);
  log.close("Unable to close group");
  torn = torn || uneven(rows);
  rec[attr("DATA_MATRIX_NAME")] = data;
  py::dict grid;
  rec[attr("DATA_MATRIX_DIM_NAME")] = grid;
  for (auto item : data) {
    py::object shape = self().attr("vols_len")(rec[attr("NAME_OF_VOLS")], vol_names);
    grid[item.first] = self().attr("ser_to_shape")(item.second, shape);
  }
  return rec;
}

// The whole file as load gives it, read under the one open `file`: the name
// lists, one record per log group, and LOGS. `torn` as read_log sets it.
py::dict read_whole(hid_t file, const TableNames& names, bool& torn) {
  Listing listing = read_listing(file, names);
  py::list channels = decode_ascii(listing.channels), vol_names = decode_ascii(listing.vols);
  py::dict rec;
  rec[attr("NAME_OF_CN")] = channels;
  rec[attr("NAME_OF_VOL_NAMES")] = vol_names;
  for (py::handle key : log_keys(listing.root)) rec[key] = read_log(file, key, vol_names, torn);
  py::list keys(rec);
  py::list logs;
  rec[attr("LOGS_NAME")] = logs;
  py::object prefix = attr("LOG_NAME");
  for (py::handle key : keys) {
    if (!PyUnicode_Check(key.ptr())) continue;
    if (py::len(key) > py::len(prefix) && key.attr("startswith")(prefix).cast<bool>()) logs.append(key);
  }
  return rec;
}

}  // namespace

void register_reader(py::module_& m) {
  m.def(
      "load_basic",
      [](py::object fn) {
        require_path(fn, "load_basic", "fn");
        std::string path = fs_path(fn);
        TableNames names;
        Listing listing = read_live(path, [&](bool&) {
          h5::Quiet quiet;
          h5::Id file = h5::open_file(path, h5::Mode::Read);
          Listing l = read_listing(file, names);
          file.close("Unable to close file");
          return l;
        });
        py::list logs = log_keys(listing.root);
        return py::make_tuple(decode_ascii(listing.channels), decode_ascii(listing.vols), logs);
      },
      py::arg("fn"), "(channel names, sweep-variable names, log keys) of a data file.");

  m.def(
      "load_vol", [](py::object fn, py::object log_key) { return load_member(fn, log_key, "NAME_OF_VOLS", false, false); },
      py::arg("fn"), py::arg("log_key"), "The sweep values of a log group.");

  m.def(
      "load_data",
      [](py::object fn, py::object log_key) {
        require_path(fn, "load_data", "fn");
        require_exact(log_key, &PyUnicode_Type, "load_data", "log_key");
        return load_member(fn, log_key, "DATA_MATRIX_NAME", true, true);
      },
      py::arg("fn"), py::arg("log_key"), "The channel datasets of a log group (empty without DATA).");

  m.def(
      "load_log",
      [](py::object fn, py::object lk) {
        require_path(fn, "load_log", "fn");
        require_exact(lk, &PyUnicode_Type, "load_log", "lk");
        py::tuple basic = self().attr("load_basic")(fn);
        py::object vol_names = basic[1];
        check_text(basic[2].attr("__contains__")(lk).cast<bool>(),
                   py::str("-load_log- the log \"{}\" is not found in file \"{}\"").format(lk, path_text(fn)));
        py::dict rec;
        rec[attr("NAME_OF_VOLS")] = self().attr("load_vol")(fn, lk);
        rec[attr("DATA_MATRIX_NAME")] = self().attr("load_data")(fn, lk);
        py::dict grid;
        rec[attr("DATA_MATRIX_DIM_NAME")] = grid;
        py::dict data = rec[attr("DATA_MATRIX_NAME")];
        for (auto item : data) {
          py::object shape = self().attr("vols_len")(rec[attr("NAME_OF_VOLS")], vol_names);
          grid[item.first] = self().attr("ser_to_shape")(item.second, shape);
        }
        return rec;
      },
      py::arg("fn"), py::arg("lk"), "The record of one log group: VOLS, DATA and DATA_dim.");

  m.def(
      "load",
      [](py::object fn) {
        require_path(fn, "load", "fn");
        std::string path = fs_path(fn);
        TableNames names;
        // The listing and every log group are read under one open, so that
        // they are one state of the file; where the file may have changed
        // between the open and the last read (a write, a file put at its
        // name), or a read failed in a file that changed, the whole file is
        // read again.
        LiveTries live(path);
        for (;;) {
          live.start_opening();
          bool torn = false;
          std::optional<h5::Stamp> at_failure;  // taken where a read under the open failed
          auto met_a_write = [&] { return at_failure ? live.met_a_write(*at_failure) : live.met_a_write(); };
          try {
            h5::Quiet quiet;
            h5::Id file;
            try {
              file = h5::open_file(path, h5::Mode::Read);
            } catch (...) {
              live.opened();
              throw;
            }
            live.opened();
            py::dict rec;
            try {
              rec = read_whole(file, names, torn);
            } catch (...) {
              at_failure = h5::stamp_now(file, path, true);
              throw;
            }
            // Channels of different lengths: a writer on the HDF5 library
            // that holds the file counts too.
            h5::Stamp now = h5::stamp_now(file, path, torn);
            file.close("Unable to close file");
            if (!live.changed(now, torn)) return rec;
          } catch (const h5::Error& e) {
            if (!met_a_write()) throw;
            if (live.out_of_time()) live.give_up(e);
            LiveTries::pause();
            continue;
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) || !met_a_write()) throw;
            if (live.out_of_time()) live.give_up(e.value());
            LiveTries::pause();
            continue;
          }
          if (live.out_of_time()) live.give_up_unsettled(torn);
          LiveTries::pause();
        }
      },
      py::arg("fn"), "The whole file: name lists, one record per log group, and LOGS.");

  m.def(
      "ser_to_shape",
      [](py::object D, py::object shape_) -> py::object {
        py::module_& numpy = np();
        py::array d = py::isinstance<py::array>(D) ? py::reinterpret_borrow<py::array>(D)
                                                   : py::array(numpy.attr("asarray")(D));
        py::tuple grid(shape_);
        py::tuple dshape = d.attr("shape");
        py::ssize_t points = dshape[0].cast<py::ssize_t>();
        py::tuple per = dshape[py::slice(1, static_cast<py::ssize_t>(dshape.size()), 1)];
        py::object size = self().attr("dim_size")(grid);
        py::tuple work_shape = py::make_tuple(size) + per;
        py::tuple result_shape = grid + per;
        // An empty series has no first element to decide by; its stored type decides.
        py::object t = points > 0 ? self().attr("decide_type")(d) : d.attr("dtype");
        py::dtype dt = numpy.attr("dtype")(t);
        char kind = dt.kind();
        py::ssize_t copies = std::min<py::ssize_t>(points, size.cast<py::ssize_t>());
        py::object nan = numpy.attr("float64")(NAN);
        py::object work;
        std::optional<PrefaultAhead> prefault;  // joined before `work` can go
        if (kind == 'S' || kind == 'U' || d.dtype().kind() == 'S' || d.dtype().kind() == 'U') {
          // Text: grid places without a point hold empty text.
          work = numpy.attr("zeros")(work_shape, d.dtype());
        } else if (kind == 'f' || kind == 'c' || kind == 'i' || kind == 'u' || kind == 'b') {
          py::object wt = (kind == 'f' || kind == 'c') ? py::object(dt) : numpy.attr("dtype")("f8");
          work = numpy.attr("empty")(work_shape, wt);
          py::array fresh = py::reinterpret_borrow<py::array>(work);
          prefault.emplace(fresh.mutable_data(), static_cast<std::size_t>(fresh.nbytes()));
          // zeros times NaN: a complex element gets NaN in both parts
          py::object fill = kind == 'c' ? py::reinterpret_steal<py::object>(PyComplex_FromDoubles(NAN, NAN)) : nan;
          work[py::slice(copies, size.cast<py::ssize_t>(), 1)] = fill;
        } else {
          work = numpy.attr("zeros")(work_shape, t) * nan;
        }
        if (copies > 0) work[py::slice(0, copies, 1)] = d[py::slice(0, copies, 1)];
        return work.attr("reshape")(result_shape);
      },
      py::arg("D"), py::arg("shape_"), "A point series placed on the sweep grid (NaN where no point was measured).");

  m.def(
      "vols_len",
      [](py::object vols, py::object volkeys) {
        py::list out;
        for (py::handle k : volkeys) out.append(py::len(vols[k]));
        return out;
      },
      py::arg("vols"), py::arg("volkeys"), "The number of values of each named sweep variable.");

  m.def(
      "dim_size",
      [](py::object tup) {
        py::object product = py::int_(1);
        for (py::handle x : tup) product = product * py::reinterpret_borrow<py::object>(x);
        return product;
      },
      py::arg("tup"), "The product of the numbers of tup (1 when empty).");
}

}  // namespace hdfio
