// The writing half: element types, sweep values and chunked appends.
//
// Both writers work in two passes. The first reads the file and prepares
// every dataset's data (checks, type decisions, conversions); only when all
// of it succeeded does the second pass create, grow and fill datasets, so a
// refused chunk or a bad sweep variable leaves the file as it was. Should the
// second pass fail (a full disk), the open's writes are abandoned
// (h5::abandon_on_failure, h5::close_written): the file closes as it was.
// Appends only allocate; vol_write, which replaces datasets, deletes the old
// ones after everything new is written and in place.
#include <cstring>
#include <map>
#include <optional>

#include "hdfio.hpp"
#include "support/checks.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"

namespace hdfio {

namespace {

constexpr unsigned long long MAX_CHUNK_BYTES = 0xFFFFFFFFull;  // the library's limit for one chunk

std::vector<Py_ssize_t> shape_of(py::handle value) {
  py::tuple t = np().attr("shape")(value);
  std::vector<Py_ssize_t> out;
  for (py::handle d : t) out.push_back(d.cast<Py_ssize_t>());
  return out;
}

// Assertion with the given text; with assertions off the call still stops,
// as a ValueError, since the data would not fit the dataset.
[[noreturn]] void refuse(const std::string& msg) {
  vx::check(false, msg);
  vx::raise(PyExc_ValueError, msg);
}

// A name whose parts the library would read as something else ("", "a//b",
// "/a", "a/", "a/./b") cannot be stored under the same name.
bool storable_name(const std::string& name) {
  if (name.empty()) return false;
  std::size_t from = 0;
  while (true) {
    std::size_t slash = name.find('/', from);
    std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part.empty() || part == ".") return false;
    if (slash == std::string::npos) return true;
    from = slash + 1;
  }
}

bool nested_in(const std::string& inner, const std::string& outer) {
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// Why `name` cannot become a new dataset under `group` (empty when it can),
// given the other datasets this call creates.
std::string obstacle(hid_t group, const std::string& name, const std::vector<std::string>& planned) {
  if (!storable_name(name)) return "its \"/\"-separated parts must not be empty or \".\"";
  if (group >= 0) {
    h5::Kind k = h5::find(group, name);
    if (k == h5::Kind::Blocked) return "a leading part of it names a dataset";
    if (k == h5::Kind::Group) return "a group of that name exists";
    if (k == h5::Kind::Other) return "another object of that name exists";
  }
  for (const std::string& other : planned)
    if (nested_in(name, other) || nested_in(other, name))
      return "it clashes with \"" + vx::display_text(member_name(other)) + "\"";
  return {};
}

std::vector<hsize_t> to_dims(const std::vector<Py_ssize_t>& v) { return {v.begin(), v.end()}; }

// ---- one dataset's share of a write ---------------------------------------

struct Part {
  const void* data;
  hsize_t rows;
};

struct Plan {
  std::string name;          // link name (UTF-8)
  bool create = false;       // the dataset is new
  h5::Id dataset;            // open when it exists already
  h5::Elem elem{h5::Elem::Float, 8};
  std::vector<hsize_t> tail;  // value axes
  hsize_t chunk_rows = 0;     // storage chunk length of a new dataset
  hsize_t old_rows = 0;
  hsize_t added = 0;
  std::vector<Part> parts;
};

void write_rows(hid_t ds, hid_t mem_type, const std::vector<hsize_t>& tail, hsize_t at, const Part& part) {
  std::vector<hsize_t> start(1 + tail.size(), 0), count(1, part.rows);
  start[0] = at;
  count.insert(count.end(), tail.begin(), tail.end());
  h5::Id fspace = h5::own_space(H5Dget_space(ds));
  h5::check(H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr),
            "Unable to select rows");
  h5::Id mspace = h5::own_space(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr));
  h5::check(H5Dwrite(ds, mem_type, mspace, fspace, H5P_DEFAULT, part.data), "Unable to write data");
}

// Second pass of data_write: nothing here touches Python objects.
void apply(hid_t file, const std::string& log_key, bool has_log, h5::Id& log, bool has_data, h5::Id& data,
           const std::string& data_name, std::vector<Plan>& plans) {
  if (!has_log) log = h5::create_group(file, log_key);
  if (!has_data) data = h5::create_group(log, data_name);
  // New datasets first, all of them: their object headers then lie side by
  // side, so that later appends update every channel's shape in one small
  // write (see h5ordered.cpp).
  for (Plan& p : plans) {
    if (p.create) {
      h5::Id type = h5::make_type(p.elem);
      std::vector<hsize_t> dims(1, 0), maxdims(1, H5S_UNLIMITED), chunk(1, p.chunk_rows);
      dims.insert(dims.end(), p.tail.begin(), p.tail.end());
      maxdims.insert(maxdims.end(), p.tail.begin(), p.tail.end());
      chunk.insert(chunk.end(), p.tail.begin(), p.tail.end());
      h5::Id space = h5::own_space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), maxdims.data()));
      h5::Id dcpl = h5::own_plist(H5Pcreate(H5P_DATASET_CREATE));
      h5::check(H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()), "Unable to set chunk shape");
      h5::Id lcpl = h5::link_props(p.name);
      p.dataset = h5::own_dataset(H5Dcreate2(data, p.name.c_str(), type, space, lcpl, dcpl, H5P_DEFAULT),
                                  "Unable to create dataset");
    }
  }
  for (Plan& p : plans) {
    h5::Id type = h5::make_type(p.elem);
    if (p.added > 0) {
      std::vector<hsize_t> dims(1, p.old_rows + p.added);
      dims.insert(dims.end(), p.tail.begin(), p.tail.end());
      h5::check(H5Dset_extent(p.dataset, dims.data()), "Unable to extend dataset");
      hsize_t at = p.old_rows;
      for (const Part& part : p.parts) {
        write_rows(p.dataset, type, p.tail, at, part);
        at += part.rows;
      }
    }
    p.dataset.close("Unable to close dataset");
  }
  data.close("Unable to close group");
  log.close("Unable to close group");
}

// The values of one sweep variable as they are stored. The first value's
// element type is kept whenever every value converts to it exactly; when one
// does not (0.5 in a list that starts with the integer 0, or 1j), the values
// are stored in the type numpy gives the whole sequence, so that none is cut
// and the reader lays the rows on the right grid. Sequences that numpy does
// not make one number array from (text, mixed objects) keep the first value's
// type, and its conversion errors, as they are.
py::array sweep_values(py::object d) {
  py::object t = self().attr("decide_type")(d);
  py::object first;
  std::optional<py::error_already_set> refused;
  try {
    first = np().attr("asarray")(d, py::arg("dtype") = t, py::arg("order") = "C");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    refused = std::move(e);
  }
  py::array whole;
  try {
    whole = np().attr("asarray")(d, py::arg("order") = "C");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  bool numbers = whole && whole.ndim() == 1 && std::strchr("biufc", whole.dtype().kind()) != nullptr;
  if (!numbers) {
    if (refused) throw std::move(*refused);
    return first;
  }
  if (refused) return whole;
  if (first.is(whole)) return first;
  py::object back = first.attr("astype")(whole.attr("dtype"), py::arg("copy") = false);
  if (np().attr("array_equal")(back, whole, py::arg("equal_nan") = true).cast<bool>()) return first;
  return whole;
}

}  // namespace

void register_writer(py::module_& m) {
  m.def(
      "decide_type_r",
      [](py::object t) -> py::object {
        py::dict table = self().attr("type_shoot");
        if (table.contains(t)) return table[t];
        return t;
      },
      py::arg("t"), "The element type stored for values of host type t.");

  m.def(
      "decide_type",
      [](py::object w) -> py::object {
        std::size_t axes = shape_of(w).size();
        if (axes >= 5) vx::raise(PyExc_Exception, "-decide_type- dimention too high");
        py::object v = w;
        for (std::size_t i = 0; i < axes; ++i) v = v[py::int_(0)];
        return self().attr("decide_type_r")(py::type::of(v));
      },
      py::arg("w"), "The element type for the value or chunk w, decided by its first scalar.");

  m.def(
      "dim", [](py::object v) { return shape_of(v).size(); }, py::arg("v"), "The number of axes of v.");

  m.def(
      "vol_write",
      [](py::object fn, py::object vols, py::object log_key) {
        require_exact(fn, &PyUnicode_Type, "vol_write", "fn");
        require_exact(vols, &PyDict_Type, "vol_write", "vols");
        require_exact(log_key, &PyUnicode_Type, "vol_write", "log_key");
        std::string path = fs_path(fn);
        std::string lk = link_name(log_key, "vol_write");
        std::string vols_name = link_name(self().attr("NAME_OF_VOLS"), "vol_write");

        h5::Quiet quiet;
        h5::Id file = open_writable(path, h5::Mode::Append);

        // First pass: the values of every sweep variable, converted.
        h5::Id log, group;
        if (h5::find(file, lk) != h5::Kind::None) {
          log = h5::open_group(file, lk);
          if (h5::find(log, vols_name) != h5::Kind::None) group = h5::open_group(log, vols_name);
        }
        struct Vol {
          std::string name;
          py::array values;
          h5::Elem elem;
        };
        std::vector<Vol> todo;
        std::vector<std::string> names;
        for (auto item : py::reinterpret_borrow<py::dict>(vols)) {
          std::string name = link_name(item.first, "vol_write");
          std::string context =
              "-vol_write-, writing file " + vx::quoted_text(fn, '"') + ", the sweep variable " +
              vx::quoted_text(item.first, '"') + " ";
          if (!storable_name(name))
            vx::raise(PyExc_ValueError, context + "cannot be stored: its \"/\"-separated parts must not be empty or \".\"\n");
          for (const std::string& other : names)
            if (nested_in(name, other) || nested_in(other, name))
              vx::raise(PyExc_ValueError, context + "cannot be stored: it clashes with \"" +
                                              vx::display_text(member_name(other)) + "\"\n");
          if (group.valid() && h5::find(group, name) == h5::Kind::Blocked)
            vx::raise(PyExc_ValueError, context + "cannot be stored: a leading part of it names a dataset\n");
          py::object d = self().attr("cm").attr("get_iter")(item.second);
          py::array values;
          if (py::len(d) == 0) {
            values = np().attr("empty")(0, np().attr("float64"));
          } else {
            values = sweep_values(d);
          }
          if (values.ndim() != 1)
            vx::raise(PyExc_ValueError, context + "cannot be stored: its values have the shape " +
                                            py::repr(values.attr("shape")).cast<std::string>() +
                                            ", not one axis\n");
          h5::Elem elem = elem_of(values.dtype(), context.substr(0, context.size() - 1));
          names.push_back(name);
          todo.push_back({name, values, elem});
        }

        // Second pass: replace the datasets. A name that holds something
        // already gets its new dataset under a spare name first; only once
        // every new dataset is written do the old objects move aside and the
        // new ones into place, and the old ones are deleted last. Nothing is
        // allocated after the deletion, so the space it frees is never used
        // again in this open: a write that fails or is killed leaves every
        // old value where the file on disk says it is (see h5ordered.cpp).
        h5::abandon_on_failure(file, [&] {
          if (!log.valid()) log = h5::create_group(file, lk);
          if (!group.valid()) group = h5::create_group(log, vols_name);
          std::vector<std::string> taken = names;
          auto spare = [&](const std::string& name, const char* tag) {
            for (int k = 0;; ++k) {
              std::string candidate = name + tag + (k ? std::to_string(k) : "");
              bool clash = h5::find(group, candidate) != h5::Kind::None;
              for (const std::string& t : taken)
                clash = clash || t == candidate || nested_in(t, candidate) || nested_in(candidate, t);
              if (!clash) {
                taken.push_back(candidate);
                return candidate;
              }
            }
          };
          struct Swap {
            std::string name, fresh, old;
          };
          std::vector<Swap> swaps;
          for (Vol& v : todo) {
            std::string at = v.name;
            if (h5::find(group, v.name) != h5::Kind::None) {
              swaps.push_back({v.name, spare(v.name, ".~new"), spare(v.name, ".~old")});
              at = swaps.back().fresh;
            }
            hsize_t dims[1] = {static_cast<hsize_t>(v.values.shape(0))};
            h5::Id space = h5::own_space(H5Screate_simple(1, dims, nullptr));
            h5::Id type = h5::make_type(v.elem);
            h5::Id lcpl = h5::link_props(at);
            h5::Id ds = h5::own_dataset(H5Dcreate2(group, at.c_str(), type, space, lcpl, H5P_DEFAULT, H5P_DEFAULT),
                                        "Unable to create dataset");
            const void* buf = v.values.data();
            if (dims[0] > 0)
              h5::check(vx::without_gil([&] { return H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf); }),
                        "Unable to write data");
            ds.close("Unable to close dataset");
          }
          for (const Swap& w : swaps) {
            h5::check(H5Lmove(group, w.name.c_str(), group, w.old.c_str(), h5::link_props(w.old), H5P_DEFAULT),
                      "Unable to move dataset");
            h5::check(H5Lmove(group, w.fresh.c_str(), group, w.name.c_str(), h5::link_props(w.name), H5P_DEFAULT),
                      "Unable to move dataset");
          }
          for (const Swap& w : swaps)
            h5::check(H5Ldelete(group, w.old.c_str(), H5P_DEFAULT), "Unable to delete dataset");
          group.close("Unable to close group");
          log.close("Unable to close group");
        });
        vx::without_gil([&] { h5::close_written(file, path); });
      },
      py::arg("fn"), py::arg("vols"), py::arg("log_key"), "Store the values of every sweep variable of a run.");

  m.def(
      "data_write",
      [](py::object fn, py::object chunked_data, py::object chunked_names, py::object log_key) {
        require_exact(fn, &PyUnicode_Type, "data_write", "fn");
        require_exact(chunked_names, &PyList_Type, "data_write", "chunked_names");
        require_exact(log_key, &PyUnicode_Type, "data_write", "log_key");
        std::string path = fs_path(fn);
        std::string lk = link_name(log_key, "data_write");
        std::string data_name = link_name(self().attr("DATA_MATRIX_NAME"), "data_write");

        h5::Quiet quiet;
        h5::Id file = open_writable(path, h5::Mode::Append);

        // First pass: every chunk checked and converted.
        h5::Id log, data;
        bool has_log = h5::find(file, lk) != h5::Kind::None, has_data = false;
        if (has_log) {
          log = h5::open_group(file, lk);
          has_data = h5::find(log, data_name) != h5::Kind::None;
          if (has_data) data = h5::open_group(log, data_name);
        }
        std::vector<Plan> plans;
        std::map<std::string, std::size_t> by_name;
        std::vector<std::string> created;
        std::vector<py::array> keep;  // the converted chunks, alive until written
        py::list names = py::reinterpret_borrow<py::list>(chunked_names);
        for (std::size_t i = 0; i < names.size(); ++i) {
          py::object name = names[i];
          py::object chunk = chunked_data[py::int_(i)];
          std::vector<Py_ssize_t> shape = shape_of(chunk);
          std::string head = "-chunk_write-, writing file " + vx::quoted_text(fn, '"') + ", the channel name " +
                             vx::quoted_text(name, '"');
          if (shape.empty()) refuse(head + ", shape not storable as " + shape_text(shape) + "\n");
          std::string key = link_name(name, "chunk_write");
          hsize_t chunk_len = static_cast<hsize_t>(shape[0]);
          py::array converted;
          bool have_converted = false;
          auto found = by_name.find(key);
          if (found == by_name.end()) {
            Plan p;
            p.name = key;
            if (!storable_name(key))
              vx::raise(PyExc_ValueError, head + " cannot be stored: its \"/\"-separated parts must not be empty or \".\"\n");
            // An existing dataset (the usual case) by one look-up; anything else by find().
            if (has_data) p.dataset = h5::open_dataset_if_there(data, key);
            h5::Kind kind = p.dataset.valid() ? h5::Kind::Dataset : has_data ? h5::find(data, key) : h5::Kind::None;
            if (kind == h5::Kind::Dataset) {
              if (!p.dataset.valid()) p.dataset = h5::open_dataset(data, key);
              h5::Id space = h5::own_space(H5Dget_space(p.dataset));
              std::vector<hsize_t> dims = h5::extent(space);
              if (dims.empty()) vx::raise(PyExc_ValueError, head + " names a dataset without a point axis\n");
              h5::Id type = h5::own_type(H5Dget_type(p.dataset));
              p.elem = h5::describe(type);
              p.old_rows = dims[0];
              p.tail.assign(dims.begin() + 1, dims.end());
            } else {
              std::string why = obstacle(has_data ? data.get() : -1, key, created);
              if (!why.empty()) vx::raise(PyExc_ValueError, head + " cannot be stored: " + why + "\n");
              py::object t = self().attr("decide_type")(chunk);
              converted = np().attr("asarray")(chunk, py::arg("dtype") = t, py::arg("order") = "C");
              have_converted = true;
              p.elem = elem_of(converted.dtype(), head);
              p.create = true;
              p.chunk_rows = chunk_len;
              p.tail = to_dims({shape.begin() + 1, shape.end()});
              unsigned long long bytes = p.elem.size;
              for (hsize_t d : p.tail) bytes *= d;
              if (bytes * chunk_len > MAX_CHUNK_BYTES)
                vx::raise(PyExc_ValueError, head + " cannot be stored: its first chunk exceeds 4 GiB\n");
              created.push_back(key);
            }
            by_name[key] = plans.size();
            plans.push_back(std::move(p));
            found = by_name.find(key);
          }
          Plan& p = plans[found->second];
          std::vector<Py_ssize_t> now(1, static_cast<Py_ssize_t>(p.old_rows + p.added));
          now.insert(now.end(), p.tail.begin(), p.tail.end());
          if (shape.size() != now.size())
            refuse(head + "\n chunk dimention changed , input is <" + shape_text(shape) + "> , dataset is <" +
                   shape_text(now) + "> \n");
          std::vector<Py_ssize_t> sub(shape.begin() + 1, shape.end()), dsub(now.begin() + 1, now.end());
          if (sub != dsub)
            refuse(head + "\n chunk sub dimention must be same , input is <" + shape_text(sub) + "> , dataset is <" +
                   shape_text(dsub) + "> \n");
          if (!have_converted) converted = np().attr("asarray")(chunk, py::arg("dtype") = dtype_of(p.elem), py::arg("order") = "C");
          std::vector<Py_ssize_t> got(converted.shape(), converted.shape() + converted.ndim());
          if (got != shape)
            vx::raise(PyExc_ValueError, head + " converts to the shape " + shape_text(got) + ", not " + shape_text(shape) + "\n");
          if (chunk_len > 0) {
            keep.push_back(converted);
            p.parts.push_back({converted.data(), chunk_len});
            p.added += chunk_len;
          }
        }

        // Second pass: create, grow and fill.
        vx::without_gil([&] {
          h5::abandon_on_failure(file, [&] { apply(file, lk, has_log, log, has_data, data, data_name, plans); });
          h5::close_written(file, path);
        });
      },
      py::arg("fn"), py::arg("chunked_data"), py::arg("chunked_names"), py::arg("log_key"),
      "Append one chunk of points per channel to the run's datasets.");
}

}  // namespace hdfio
