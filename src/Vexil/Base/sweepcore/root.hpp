#pragma once
// The experiment root: one heap class whose methods are defined across the
// root_*.cpp units and bound, in order, by register_root (root.cpp).
#include "sweepcore.hpp"

namespace sweepcore::root {

// Construction and key access (root_core.cpp)
void init(py::object self, py::object addr, py::object timeout);
void ctx(py::object self, py::kwargs kw);
py::list keys(py::object self);
void setitem(py::object self, py::object ks_, py::object v);
py::object map(py::object self, py::object k_);
void set(py::object self, py::object ks_, py::object v);
py::object getitem(py::object self, py::object ks_);
py::object path(py::object self);

// Request link (root_link.cpp)
void connect(py::object self);
py::object sdrc(py::object self, py::object w);
py::object wmethod(py::object self, py::object k, py::object v);
py::object wbash(py::object self, py::object d);
py::object qmethod(py::object self, py::object k);
py::object qbash(py::object self, py::object l);

// Expression evaluation (root_eval.cpp)
py::object eval_hier(py::object self, py::object w);
py::object eval_str(py::object self, py::object s_);
py::object eval_str_tmp(py::object self, py::object s_);
// eval_str without going through the instance, for the point walk. With
// `globals` given, the caller has called refresh_eval_cache() and read the
// root's namespace itself (once per walk instead of once per expression).
py::object eval_text(py::handle self, py::handle s_, bool temp, PyObject* globals = nullptr);
void refresh_eval_cache();
bool eval_str_is_ours(py::handle self);

// Loading (root_load.cpp)
void dict_to_root_rec(py::object self, py::object droot, py::object prx, py::object d, py::object dpath);
void load(py::object self, py::object d, py::object prx);
void load_dir(py::object self, py::object path, py::object prx);
void am(py::object self, py::kwargs kw);

// Planning (root_plan.cpp)
void order(py::object self, py::args orders);
py::tuple decide_run_keys(py::object self, py::object L, py::object sidx, py::object rec_extra);
void sort(py::object self);
void show_order(py::object self);
py::object get_vols(py::object self);
py::object get_opts(py::object self);

// Point generation (root_gen.cpp)
py::object total(py::object self);
py::object gen(py::object self, py::object stack, py::object idx, py::object tp);
py::object gen_rec(py::object self, py::object stack, py::object idx, py::object tp);
py::object chunk_size(py::object self);
void register_walk_type(py::module_& m);

}  // namespace sweepcore::root
