// The experiment root class: a plain class (no base) whose state lives in
// the instance __dict__ and whose methods are the C++ functions of the
// root_*.cpp units, bound in a fixed order.
#include "root.hpp"
#include "support/classes.hpp"

namespace sweepcore {

void register_root(py::module_& m) {
  using namespace root;
  root::register_walk_type(m);
  py::object cls = vx::new_class(m, "Root");
  vx::add_method(cls, "__init__", &init, py::arg("addr"), py::arg("TIMEOUT") = 6666);
  vx::add_method(cls, "ctx", &ctx);
  vx::add_method(cls, "connect", &connect);
  vx::add_method(cls, "sdrc", &sdrc, py::arg("w"));
  vx::add_method(cls, "wmethod", &wmethod, py::arg("k"), py::arg("v"));
  vx::add_method(cls, "wbash", &wbash, py::arg("d"));
  vx::add_method(cls, "qmethod", &qmethod, py::arg("k"));
  vx::add_method(cls, "qbash", &qbash, py::arg("l"));
  vx::add_method(cls, "keys", &keys);
  vx::add_method(cls, "__setitem__", &setitem, py::arg("ks_"), py::arg("v"));
  vx::add_method(cls, "map", &map, py::arg("k_"));
  vx::add_method(cls, "set", &set, py::arg("ks_"), py::arg("v"));
  vx::add_method(cls, "__getitem__", &getitem, py::arg("ks_"));
  vx::add_method(cls, "eval_hier", &eval_hier, py::arg("w"));
  vx::add_method(cls, "eval_str", &eval_str, py::arg("s_"));
  vx::add_method(cls, "eval_str_tmp", &eval_str_tmp, py::arg("s_"));
  vx::add_method(cls, "keep", &ctx);
  vx::add_method(cls, "order", &order);
  vx::add_method(cls, "decide_run_keys", &decide_run_keys, py::arg("L"), py::arg("sidx") = 0,
                 py::arg("rec_extra") = py::dict());
  vx::add_method(cls, "sort", &sort);
  vx::add_method(cls, "show_order", &show_order);
  vx::add_method(cls, "get_vols", &get_vols);
  vx::add_method(cls, "get_opts", &get_opts);
  vx::add_method(cls, "total", &total);
  vx::add_method(cls, "gen", &gen, py::arg("stack") = py::list(), py::arg("idx") = 0, py::arg("tp") = -1);
  vx::add_method(cls, "gen_rec", &gen_rec, py::arg("stack") = py::list(), py::arg("idx") = 0, py::arg("tp") = -1);
  vx::add_method(cls, "dict_to_root_rec", &dict_to_root_rec, py::arg("droot"), py::arg("prx"), py::arg("d"),
                 py::arg("dpath") = "");
  vx::add_method(cls, "load", &load, py::arg("d"), py::arg("prx") = "");
  vx::add_method(cls, "load_dir", &load_dir, py::arg("path"), py::arg("prx") = "");
  vx::add_method(cls, "am", &am);
  vx::add_method(cls, "chunk_size", &chunk_size);
  vx::add_method(cls, "path", &path);
  m.attr("Root") = cls;
}

}  // namespace sweepcore
