// Settings documents: the reader with "::" selector resolution against a
// macro table, and the tab-indented writer.
#include "treetext.hpp"
#include "support/module_init.hpp"

VX_MODULE(treetext, m) {
  m.doc() = "Settings documents: reading, selector resolution and the tab-indented writer";
  treetext::set_globals(m.attr("__dict__"));
  treetext::load_modules(m);
  treetext::register_writer(m);
  treetext::register_files(m);
  treetext::register_mux(m);
}
