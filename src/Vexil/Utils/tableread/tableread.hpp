#pragma once
// Shared declarations of the matrix table module.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace tableread {
namespace py = pybind11;

// The host's float() of a cell text given as UTF-8: true and the value when
// it reads as a number; false when float() would refuse it with ValueError.
bool cell_number(std::string_view cell, double* out);
// The same for a cell object: texts as above, anything else through float().
bool object_number(PyObject* cell, double* out);

// Kept rows of one block: their values back to back and each row's count.
struct Block {
  std::vector<double> values;
  std::vector<std::size_t> counts;
  void end_row(std::size_t first) {
    if (values.size() > first) counts.push_back(values.size() - first);
  }
};

// Block value: empty 1-D array, a float, a 1-D or a 2-D array by size.
// Rows of unequal counts fail with ValueError, naming the block if `name`.
py::object block_value(const Block& b, py::handle name);

void load_modules(py::module_& m);    // cm (reloaded), np, csv, re
void register_tables(py::module_& m);  // names, load_mtx_csv, digest

}  // namespace tableread
