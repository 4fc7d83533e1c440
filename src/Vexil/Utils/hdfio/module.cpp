// Measurement data files: run folders and log keys, file creation, chunked
// appends, root attributes, and reading a run back onto its sweep grid.
#include "hdfio.hpp"
#include "support/module_init.hpp"

VX_MODULE(hdfio, m) {
  m.doc() = "HDF5 measurement data files of the runs";
  hdfio::register_layout(m);
  hdfio::register_files(m);
  hdfio::register_writer(m);
  hdfio::register_attrs(m);
  hdfio::register_reader(m);
}
