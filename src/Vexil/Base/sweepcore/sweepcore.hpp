#pragma once
// Shared declarations of the experiment module: the module state that the
// translation units share and the registration functions that module.cpp
// calls in start-up order.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/hosttext.hpp"

namespace sweepcore {
namespace py = pybind11;

// Objects made once at start-up and kept for the life of the process.
struct State {
  py::module_ module;
  py::dict globals;  // the module namespace, for by-name lookups
  py::object incons_exc;  // InConsistentException
  py::object iev_class;   // IEV
  py::object iev_gv;      // IEV.gv as found on the class at start-up
  // The patterns and tables as bound at start-up; a script may rebind the
  // names, in which case the functions fall back to the rebound objects.
  py::object nums, ref1, ref2, ref4, ref5, nreps;
};
State& state();

// A module-namespace name read at the time of use.
py::object global(const char* name);

// WRITE_TIME as the module binds it: seconds after which the point loops
// write the complete points they hold. A pause tries a busy file again at
// this interval too when a script set WRITE_TIME to None.
constexpr int default_write_seconds = 2;

// The UTF-8 bytes of a str with lone surrogates kept, and back (see
// support/hosttext.hpp). Hold utf8's result in a named object while a view of
// it is in use.
inline vx::Utf8 utf8(py::handle s) { return vx::Utf8(s); }
inline py::str make_str(std::string_view s) { return vx::str_from_utf8(s); }

// The identity function used as the default unwrap function `m`.
py::object make_identity();
bool is_identity(py::handle m);

// Start-up steps, in the order the module runs them.
void load_modules(py::module_& m);          // steps 1-10
void register_run_helpers(py::module_& m);  // step 11: empl, empd, quiet_bar_replace
void register_climax(py::module_& m);       // step 12
void register_sweep_values(py::module_& m);  // step 13: opt, vol, vlin, vspn, vstp
void register_patterns(py::module_& m);     // step 14
void register_do_nums(py::module_& m);      // step 15 (first definition)
void register_keypaths(py::module_& m);     // step 15
void register_tree_access(py::module_& m);  // steps 16-17
void register_key_tests(py::module_& m);    // step 18: have_key ... have_local_key_str
void register_ref_lists(py::module_& m);    // step 18: ref_str, get_refs, get_refs_mach
void register_resolve(py::module_& m);      // step 18: _resolve_path_, expand_settings
void register_iev(py::module_& m);          // step 19
void register_marking(py::module_& m);      // step 20: toiev ... mark_ref_extra
void register_kahn(py::module_& m);         // step 21: Kahn ordering
void register_sweepnest(py::module_& m);    // step 21: sweep nesting and listing
void register_flatten(py::module_& m);      // step 21: dfs_create_list, locate_cab
void register_keymap(py::module_& m);       // step 22: DICT, MDICT, to_global_ref_*
void register_stack_records(py::module_& m);  // step 22: popn, RK
void register_root(py::module_& m);         // step 23: Root, the last definition

// C++ entry points shared between translation units.
py::list spk(py::handle ks);
py::str jnk(py::handle ks);
py::object get_key(py::handle t, py::handle k);
py::object get_key_list(py::handle r, py::handle ks, py::handle m);
py::object get_key_str(py::handle r, py::handle s, py::handle m);
bool have_key(py::handle t, py::handle k);
bool have_key_list(py::handle r, py::handle ks, py::handle m);
bool have_key_str(py::handle r, py::handle s, py::handle m);
py::list resolve_local_key_list(py::handle cur_list, py::handle key_list);
py::object resolve_path(py::handle r, py::handle cur_str, py::handle path_str, py::handle m);
py::object unwrap(py::handle m, py::handle node);
py::object list_index(py::handle k);  // int(k[1:]) of a "#" component

// The top-level key of the setting whose references the last failed
// mark_ref_rec of this thread could not resolve; None when not known. Taken
// once: a second call gives None.
py::object take_marking_failure_key();

// Ordering entry points shared between translation units.
std::vector<std::pair<py::object, py::object>> dict_entries(py::handle d);  // (key, value) in order
void clear_ref_kiev(py::handle kiev);
void load_ref_kiev(py::handle kiev);
py::dict topo_KAHN_dict_iev(py::handle kiev);
void clear_ref_liev(py::handle liev);
void load_ref_liev(py::handle liev);
py::list topo_KAHN_list_iev(py::handle liev);
py::dict general_kahn_dict(py::handle kiev);


}  // namespace sweepcore
