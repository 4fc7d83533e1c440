// The record browser `Archivist`: run folders, their data files, a figure
// canvas, an editor and a console.
#include "archivist.hpp"
#include "support/module_init.hpp"

VX_MODULE(archivist, m) {
  m.doc() = "Record browser: lists run folders, opens their data files and plots them";
  archivist::set_self_module(m);
  archivist::register_basics(m);
  archivist::register_folders(m);
  archivist::register_dim1(m);
  archivist::register_dim2(m);
  archivist::register_console(m);
  archivist::register_window(m);
  archivist::register_folder_ops(m);
  archivist::register_runs(m);
}
