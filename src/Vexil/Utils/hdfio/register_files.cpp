// Run folders, log keys, creation of a data file with its name tables, and
// the test whether a file can take a further run.
#include <set>

#include "hdfio.hpp"
#include "support/errors.hpp"

namespace hdfio {

namespace {

// Width in bytes of every entry in a name table; it is also the fixed string width of the dataset
// type in write_name_table, so the two must agree.
constexpr std::size_t NAME_WIDTH = 128;

// The name tables hold each name with its characters outside ASCII dropped,
// cut or NUL-padded to 128 bytes.
std::string name_table(py::handle names, const char* func, std::size_t& count) {
  std::string block;
  count = 0;
  // Any name that is not text raises TypeError before anything is built, so create_basic fails
  // before the file is opened.
  for (py::handle name : names) {
    if (!PyUnicode_Check(name.ptr()))
      vx::raise(PyExc_TypeError, std::string("-") + func + "- a name must be text, not " + Py_TYPE(name.ptr())->tp_name);
    std::string ascii;
    Py_ssize_t len = PyUnicode_GET_LENGTH(name.ptr());
    int kind = PyUnicode_KIND(name.ptr());
    const void* data = PyUnicode_DATA(name.ptr());
    // Characters from U+0080 up are skipped, and the loop stops once 128 kept characters are
    // collected; "µV" keeps only "V".
    for (Py_ssize_t i = 0; i < len && ascii.size() < NAME_WIDTH; ++i) {
      Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c < 0x80) ascii.push_back(static_cast<char>(c));
    }
    // The kept text is at most 128 bytes here, so this only pads with NULs; each entry then fills
    // exactly one table slot.
    ascii.resize(NAME_WIDTH, '\0');
    // The block is count times 128 bytes, laid out entry after entry in the order the names were
    // given.
    block += ascii;
    ++count;
  }
  return block;
}

void write_name_table(hid_t file, const char* name, const std::string& block, std::size_t count) {
  hsize_t dims[1] = {count};
  h5::Id space = h5::own_space(H5Screate_simple(1, dims, nullptr));
  h5::Id type = h5::make_type({h5::Elem::Str, NAME_WIDTH});
  h5::Id ds = h5::own_dataset(H5Dcreate2(file, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                              std::string("Unable to create dataset \"") + name + "\"");
  // An empty name list still creates a zero-length dataset; only the write is skipped.
  if (count > 0) h5::check(H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, block.data()), "Unable to write names");
  ds.close("Unable to close dataset");
}

py::str str_attr(const char* name) { return self().attr(name); }

}  // namespace

void register_files(py::module_& m) {
  m.def(
      "dir_choices",
      [](py::object path) {
        py::object lexists = py::module_::import("os").attr("path").attr("lexists");
        py::object latest = py::none();
        py::object candidate = path;
        // Each candidate is built from the original path, so the suffixes do not stack. With "run"
        // and "run_1" present this returns ("run_1", "run_2"); with "run" absent it returns (None,
        // "run"). lexists also counts a dangling symbolic link as taken.
        for (long i = 1; lexists(candidate).cast<bool>(); ++i) {
          latest = candidate;
          candidate = self().attr("cm").attr("os_noslash")(path) + py::str("_" + std::to_string(i));
        }
        return py::make_tuple(latest, candidate);
      },
      py::arg("path"), "(latest existing run folder or None, next free run folder) for a save path.");

  m.def(
      "get_vnames",
      [](py::object vols) {  // a new list, also when vols is one
        // Listing a dict gives its keys in insertion order, and the result is always a new list.
        auto names = py::reinterpret_steal<py::list>(PySequence_List(vols.ptr()));
        if (!names) throw py::error_already_set();
        return names;
      },
      py::arg("vols"),
      "The names of a sweep-variable mapping, in order.");

  m.def(
      "create_basic",
      [](py::object fn, py::object vols, py::object pn_) {
        require_exact(fn, &PyUnicode_Type, "create_basic", "fn");
        require_exact(vols, &PyDict_Type, "create_basic", "vols");
        require_exact(pn_, &PyList_Type, "create_basic", "pn_");
        std::string path = fs_path(fn);
        // Everything that can fail on the names fails before the file is touched.
        std::size_t n_ch = 0, n_vol = 0;
        std::string channels = name_table(pn_, "create_basic", n_ch);
        std::string volnames = name_table(self().attr("get_vnames")(vols), "create_basic", n_vol);
        h5::Quiet quiet;
        // Truncate mode empties an existing file, so any logs already in it are lost.
        h5::Id file = open_writable(path, h5::Mode::Truncate);
        // The sweep-variable table is written before the channel table; should either write fail,
        // the writes of this open are abandoned.
        h5::abandon_on_failure(file, [&] {
          write_name_table(file, str_attr("NAME_OF_VOL_NAMES").cast<std::string>().c_str(), volnames, n_vol);
          write_name_table(file, str_attr("NAME_OF_CN").cast<std::string>().c_str(), channels, n_ch);
        });
        h5::close_written(file, path);
      },
      py::arg("fn"), py::arg("vols") = py::dict(), py::arg("pn_") = py::list(),
      "Create (or empty) a data file holding the sweep-variable and channel name tables.");

  m.def(
      "append_able",
      [](py::object fn, py::object vols, py::object pn_) {
        require_exact(fn, &PyUnicode_Type, "append_able", "fn");
        require_exact(vols, &PyDict_Type, "append_able", "vols");
        require_exact(pn_, &PyList_Type, "append_able", "pn_");
        std::string path = fs_path(fn);
        std::vector<std::string> stored_vols, stored_channels;
        py::list names;
        std::string vn = str_attr("NAME_OF_VOL_NAMES").cast<std::string>(), cn = str_attr("NAME_OF_CN").cast<std::string>();
        // The callback may run more than once, so everything it fills is overwritten on each run.
        // It never sets the torn flag.
        read_live(path, [&](bool&) {
          h5::Quiet quiet;
          h5::Id file = h5::open_file(path, h5::Mode::Read);
          // The sweep-variable names are taken again on every try, so names always comes from the
          // same try as the stored tables.
          names = self().attr("get_vnames")(vols);
          stored_vols = read_names(file, vn.c_str());
          stored_channels = read_names(file, cn.c_str());
          file.close("Unable to close file");
          return 0;
        });
        py::list channels = py::reinterpret_borrow<py::list>(pn_);
        // Different counts end the test before any name is compared, so the index loops below
        // never run past the shorter list.
        if (stored_vols.size() != names.size()) return false;
        if (stored_channels.size() != channels.size()) return false;
        auto same = [](const std::string& stored, py::handle given) {
          // Stored names are decoded as strict ASCII; a stored byte from 0x80 up raises instead of
          // giving false.
          PyObject* s = PyUnicode_DecodeASCII(stored.data(), static_cast<Py_ssize_t>(stored.size()), "strict");
          if (!s) throw py::error_already_set();
          // A given name that is not text never equals the decoded str, so it gives false.
          return py::reinterpret_steal<py::str>(s).equal(given);
        };
        for (std::size_t k = 0; k < stored_vols.size(); ++k)
          if (!same(stored_vols[k], names[k])) return false;
        for (std::size_t k = 0; k < stored_channels.size(); ++k)
          if (!same(stored_channels[k], channels[k])) return false;
        return true;
      },
      py::arg("fn"), py::arg("vols") = py::dict(), py::arg("pn_") = py::list(),
      "Whether the file's name tables hold exactly these sweep-variable and channel names.");

  m.def(
      "log_key_choices",
      [](py::object fn) {
        require_exact(fn, &PyUnicode_Type, "log_key_choices", "fn");
        std::string path = fs_path(fn);
        std::set<std::string> present;
        read_live(path, [&](bool&) {
          h5::Quiet quiet;
          h5::Id file = h5::open_file(path, h5::Mode::Read);
          // Cleared because read_live may call this again after a failed or changed read.
          present.clear();
          for (const h5::Member& mem : h5::members(file)) present.insert(mem.name);
          file.close("Unable to close file");
          return 0;
        });
        py::str prefix = str_attr("LOG_NAME") + py::str("_");
        py::object previous = py::none();
        // Counts up from 0 to the first free key. With LOG_0 and LOG_1 present this returns
        // ("LOG_1", "LOG_2"). A gap is filled: with LOG_0 and LOG_2 it returns ("LOG_0", "LOG_1").
        // With no logs it returns (None, "LOG_0").
        for (long i = 0;; ++i) {
          py::str candidate = prefix + py::str(std::to_string(i));
          // Each candidate is turned into its stored link name before the lookup, because present
          // holds the names as the file stores them.
          if (!present.count(link_name(candidate, "log_key_choices"))) return py::make_tuple(previous, candidate);
          previous = candidate;
        }
      },
      py::arg("fn"), "(previous log key or None, new log key) of a data file.");
}

}  // namespace hdfio
