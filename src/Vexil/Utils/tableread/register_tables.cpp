// Loading matrix tables: named blocks of numeric rows in a CSV text file.
#include <pybind11/numpy.h>

#include <cstring>

#include "csvscan.hpp"
#include "tableread.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"
#include "support/module_names.hpp"

namespace tableread {

namespace {

// The module's __dict__, stored once by load_modules with a reference of its own. global() hands
// it to vx::name_in on each call, so no looked-up object is cached in this file.
PyObject* g_globals = nullptr;  // the module namespace
// The pattern object that register_tables published as `names`, held with its own reference.
// load_mtx_csv compares identities with it to decide whether the C++ test is_name may stand in for
// the pattern's match().
PyObject* g_names = nullptr;    // the block-name pattern as compiled at start-up

py::object global(const char* name) { return vx::name_in(g_globals, name); }

// "[_a-zA-Z][_a-zA-Z0-9]" at the start of the cell.
inline bool alpha_(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Mirrors re.match of "[_a-zA-Z][_a-zA-Z0-9]": only the first two characters are tested and
// anything may follow. For example, "ab c" and "x1" pass, while "a" (too short) and "1a" (digit
// first) fail.
inline bool is_name(std::string_view cell) {
  return cell.size() >= 2 && alpha_(cell[0]) &&
         (alpha_(cell[1]) || (cell[1] >= '0' && cell[1] <= '9'));
}

// Decoding with surrogatepass lets a cell holding lone surrogates become a str instead of failing.
// Any other decode failure is raised as the host's exception.
py::str text(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// The file is read as host text and scanned into cells without the GIL. Header rows are then
// found, and each block runs from the row after its header to the next header or the end. Rows
// above the first header belong to no block and are dropped. If two blocks share a name, the later
// one replaces the earlier one in the dict.
py::dict load_mtx_csv(py::object fn) {
  py::object content = vx::read_text_file(fn);
  // A text the host decoded with surrogate escapes keeps them.
  const vx::Utf8 held(content);
  std::string_view utf8 = held;
  // The csv module's field_size_limit is read on every call, so a limit changed through
  // csv.field_size_limit() applies to the next load.
  const long limit = py::module_::import("csv").attr("field_size_limit")().cast<long>();

  CellTable t;
  bool failed = false;
  std::string failure;
  {
    // Only scan_csv runs without the GIL, and it works on the view borrowed from `held`. For this
    // reason the failure is carried out as a plain string and raised only after the GIL is back.
    py::gil_scoped_release nogil;
    try {
      t = scan_csv(utf8, limit);
    } catch (const CsvError& e) {
      failed = true;
      failure = e.what();
    }
  }
  // The failure surfaces as the csv module's own Error type, carrying scan_csv's message.
  if (failed) {
    vx::raise(py::module_::import("csv").attr("Error").ptr(), failure);
  }

  // Name rows: the first cell passes the pattern held in `names`.
  py::object names = global("names");
  // The identity test takes the fast path only while `names` is still the start-up pattern. A
  // rebound `names` has its match() called on each non-empty row instead.
  const bool native = names.ptr() == g_names;
  std::vector<std::size_t> heads;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    // A row with no cells cannot be a header, and it has no first cell to read.
    if (!t.cells(r)) continue;
    std::string_view first = t.cell(t.first_cell(r));
    bool head = native ? is_name(first) : PyObject_IsTrue(names.attr("match")(text(first)).ptr()) == 1;
    if (head) heads.push_back(r);
  }

  py::dict out;
  for (std::size_t h = 0; h < heads.size(); ++h) {
    // Example: with heads = [2, 7] and 10 rows, the first block takes rows 3 to 6 and the second
    // takes rows 8 and 9.
    const std::size_t stop = h + 1 < heads.size() ? heads[h + 1] : t.rows();
    Block b;
    for (std::size_t r = heads[h] + 1; r < stop; ++r) {
      const std::size_t first = b.values.size();
      const std::size_t c0 = t.first_cell(r);
      for (std::size_t c = c0; c < c0 + t.cells(r); ++c) {
        double x;
        // Cells that float() refuses are dropped without error, so the row "1, x, 2" keeps two
        // values. end_row adds no count for a row that kept nothing.
        if (cell_number(t.cell(c), &x)) b.values.push_back(x);
      }
      b.end_row(first);
    }
    // The key is the whole first cell of the header row, not just the two characters the pattern
    // tested.
    py::str name = text(t.cell(t.first_cell(heads[h])));
    out[name] = block_value(b, name);
  }
  return out;
}

// Follows the same rules as one block of load_mtx_csv, but takes host objects: each cell goes
// through object_number. An empty name handle means an error message names no block.
py::object digest(py::object lines) {
  Block b;
  for (py::handle row : lines) {
    const std::size_t first = b.values.size();
    for (py::handle cell : row) {
      double x;
      if (object_number(cell.ptr(), &x)) b.values.push_back(x);
    }
    b.end_row(first);
  }
  return block_value(b, py::handle());
}

}  // namespace

// Picks the shape from the counts. With no kept rows the result is an empty 1-D array. One row
// [3.5] gives the float 3.5. One row [1, 2, 3] gives shape (3,). Rows [1, 2] and [3, 4] give shape
// (2, 2).
py::object block_value(const Block& b, py::handle name) {
  const std::size_t rows = b.counts.size();
  if (rows == 0) return py::array_t<double>(0);
  // counts[0] is at least 1, because end_row never records an empty row.
  const std::size_t cols = b.counts[0];
  if (rows == 1 && cols == 1) return py::float_(b.values[0]);
  if (rows == 1) {
    py::array_t<double> a(static_cast<py::ssize_t>(cols));
    std::memcpy(a.mutable_data(), b.values.data(), cols * sizeof(double));
    return std::move(a);
  }
  // Row counts are compared only when there are two or more rows. Example: counts [3, 2] fail with
  // "rows hold different numbers of values (3 and 2)".
  for (std::size_t r = 1; r < rows; ++r) {
    if (b.counts[r] != cols) {
      py::str msg = name ? py::str("block \"{}\": rows hold different numbers of values ({} and {})")
                               .format(name, cols, b.counts[r])
                         : py::str("rows hold different numbers of values ({} and {})").format(cols, b.counts[r]);
      PyErr_SetObject(PyExc_ValueError, msg.ptr());
      throw py::error_already_set();
    }
  }
  py::array_t<double> a({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  // Once every count equals cols, values holds exactly rows * cols doubles back to back, which
  // fills the C-ordered array row by row.
  std::memcpy(a.mutable_data(), b.values.data(), b.values.size() * sizeof(double));
  return std::move(a);
}

// Must run before register_tables, which compiles its pattern through the `re` set here. It also
// imports Vexil.Utils.common and calls its rl with that module itself.
void load_modules(py::module_& m) {
  g_globals = m.attr("__dict__").ptr();
  Py_INCREF(g_globals);  // lives as long as the process
  py::module_ cm = py::module_::import("Vexil.Utils.common");
  m.attr("cm") = cm;
  cm.attr("rl")(cm);
  m.attr("np") = py::module_::import("numpy");
  m.attr("csv") = py::module_::import("csv");
  m.attr("re") = py::module_::import("re");
}

void register_tables(py::module_& m) {
  // The same object is published as `names` and remembered in g_names; that identity is what
  // selects is_name in load_mtx_csv.
  m.attr("names") = m.attr("re").attr("compile")("[_a-zA-Z][_a-zA-Z0-9]");
  g_names = m.attr("names").ptr();
  Py_INCREF(g_names);
  m.def("load_mtx_csv", &load_mtx_csv, py::arg("fn"),
        "Read a matrix table file as a dictionary of depth one: each block name maps to a scalar,\n"
        "a one-dimensional or a two-dimensional array, by the size of the block.");
  m.def("digest", &digest, py::arg("_lines_"),
        "Take a list of rows of cell texts and return a scalar, a one-dimensional or a\n"
        "two-dimensional array, by size.");
}

}  // namespace tableread
