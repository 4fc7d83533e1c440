#pragma once
// The experiment root: one heap class whose methods are defined across the
// root_*.cpp units and bound, in order, by register_root (root.cpp).
#include <string>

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

// Whether self.<name> is the Root class's own method (not overridden on a
// subclass nor patched on the instance), so that a caller may run the C++
// function directly. `name` is an interned str. (root.cpp)
bool method_is_ours(py::handle self, PyObject* name);

// Request link (root_link.cpp)
// The AssertionError message of a server's error reply that told `told`,
// and back: what the server told, from such a message (else the message).
std::string error_reply_message(const std::string& told);
std::string told_in_error_reply(const std::string& message);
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
void ensure_builtins(py::handle globals);

// Loading (root_load.cpp)
void dict_to_root_rec(py::object self, py::object droot, py::object prx, py::object d, py::object dpath);
void load(py::object self, py::object d, py::object prx);
void load_dir(py::object self, py::object path, py::object prx);
void am(py::object self, py::kwargs kw);
// What the user wrote, for messages (empty when not known): a setting by its
// global key, a failing text by the channel or setting it was made from.
std::string written_setting(py::handle self, py::handle key);
std::string written_origin(py::handle self, py::handle text);
// `"name": "text" (RUN POINT of where)` for a channel whose text is still the
// one a settings document gave it; empty otherwise.
std::string written_channel(py::handle self, py::handle name, py::handle text);
// Note a channel of the plan (name None: forget those of the last plan).
void note_channel(py::handle self, py::handle name, py::handle written, py::handle compiled, py::handle reads);
// `BEF of where` for a key that a settings document gave in the section BEF
// (or AFF); empty otherwise.
std::string written_read(py::handle self, const char* section, py::handle key);
// An AHEAD entry as written (`["!a", "!b"]`), followed by ` (AHEAD of where)`
// when a settings document gave it.
std::string written_ahead(py::handle self, py::handle entry);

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

// Run engine (root_run.cpp)
py::object progress_default();
py::object quiet_bar_replace(py::object a, py::args b, py::kwargs c);
bool initiate_run(py::object self, py::object choose);
void copy_settings(py::object self);
void run(py::object self, py::object choose, py::object block, py::object mode, py::object run_whole,
         py::object action);
void set_val(py::object self, py::object st);
void set_single(py::object self, py::object k, py::object v);
py::object run_action(py::object self, py::object idx, py::object ret_data, py::object progress);
void stop(py::object self);
void pause(py::object self);
void unpause(py::object self);
void ap(py::object self, py::kwargs kw);
void at(py::object self, py::kwargs kw);
void disable_roll(py::object self);
void enable_roll(py::object self);
void disable_grapher(py::object self);
void setup_opt(py::object self, py::object choose, py::object handler);
void set_iter_zero(py::object self);
py::object opt_function(py::object self, py::object arg);
py::object opt_function2(py::object self, py::object arg);
py::object run_action_ahead(py::object self, py::object idx, py::object ret_data, py::object progress);
py::object run_action_ahead2(py::object self, py::object idx, py::object ret_data, py::object progress);
void del(py::object self);

}  // namespace sweepcore::root
