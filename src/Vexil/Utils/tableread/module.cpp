// Matrix tables: CSV files of named blocks of numbers, loaded into arrays.
#include "tableread.hpp"
#include "support/module_init.hpp"

VX_MODULE(tableread, m) {
  m.doc() = "Matrix tables: named blocks of numbers in CSV files";
  tableread::load_modules(m);
  tableread::register_tables(m);
}
