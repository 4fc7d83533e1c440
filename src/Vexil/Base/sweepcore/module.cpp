// The experiment module: settings tree, references and ordering, experiment
// root and run engine share this one module namespace. The start-up binds
// its modules, constants, functions and classes in a fixed order.
#include "sweepcore.hpp"
#include "support/module_init.hpp"

VX_MODULE(sweepcore, m) {
  m.doc() = "Settings trees, references, ordering, the experiment root and its run engine";
  sweepcore::State& st = sweepcore::state();
  st.module = m;
  st.globals = m.attr("__dict__");

  sweepcore::load_modules(m);
  sweepcore::register_run_helpers(m);
  sweepcore::register_climax(m);
  sweepcore::register_sweep_values(m);
  sweepcore::register_patterns(m);
  sweepcore::register_do_nums(m);
  sweepcore::register_keypaths(m);
  sweepcore::register_tree_access(m);
  sweepcore::register_key_tests(m);
  sweepcore::register_ref_lists(m);
  sweepcore::register_resolve(m);
  sweepcore::register_iev(m);
  sweepcore::register_marking(m);
  sweepcore::register_kahn(m);
  sweepcore::register_sweepnest(m);
  sweepcore::register_flatten(m);
  sweepcore::register_keymap(m);
  sweepcore::register_stack_records(m);
  sweepcore::register_root(m);
}
