// Measurement data files: run folders and log keys, file creation, chunked
// appends, root attributes, and reading a run back onto its sweep grid.
#include "h5lib.hpp"
#include "hdfio.hpp"
#include "support/console.hpp"
#include "support/module_init.hpp"

namespace {
// Lines of the file driver about rollback journals, on the host's stderr;
// the open that met them may run without the GIL.
void print_notice(const std::string& line) {
  pybind11::gil_scoped_acquire gil;
  try {
    vx::write_err(line + "\n");
  } catch (pybind11::error_already_set&) {
    PyErr_Clear();  // nowhere to print: the line is dropped, the open goes on
  }
}
}  // namespace

VX_MODULE(hdfio, m) {
  m.doc() = "HDF5 measurement data files of the runs";
  h5::set_notice_printer(print_notice);
  hdfio::register_layout(m);
  hdfio::register_files(m);
  hdfio::register_writer(m);
  hdfio::register_attrs(m);
  hdfio::register_reader(m);
}
