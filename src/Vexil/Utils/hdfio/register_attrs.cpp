// Root attributes (the record browser's flags and code) and the tree listing.
#include "hdfio.hpp"
#include "support/checks.hpp"
#include "support/codesign.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"

namespace hdfio {

namespace {

// An attribute value prepared for writing: the element, the shape (empty for
// a scalar) and either a contiguous array or UTF-8 texts.
struct AttrValue {
  // Defaults to a one-byte Bool element, and `prepare` overwrites it on every path before the
  // value is used.
  h5::Elem elem{h5::Elem::Bool, 1};
  std::vector<hsize_t> shape;
  py::array array;
  std::vector<std::string> texts;
};

// Uses the length that CPython reports rather than the first NUL, so a text with an embedded NUL
// keeps all its bytes. A text that cannot be encoded as UTF-8 raises the pending Python error.
std::string utf8(py::handle s) {
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &len);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<std::size_t>(len));
}

// The checks run in a fixed order: booleans, then str, then bytes, then anything numpy can turn
// into an array. A scalar leaves `shape` empty, so the caller makes an HDF5 scalar space.
AttrValue prepare(py::handle attr) {
  AttrValue v;
  py::object bool_ = np().attr("bool_");
  // Python True/False and numpy bool_ are caught here before the general array path, so they are
  // always stored as the Bool element.
  if (PyBool_Check(attr.ptr()) || py::isinstance(attr, bool_)) {
    v.elem = {h5::Elem::Bool, 1};
    v.array = np().attr("asarray")(attr, py::arg("dtype") = bool_);
    return v;
  }
  if (PyUnicode_Check(attr.ptr())) {
    v.elem = {h5::Elem::VStr, sizeof(char*), true};
    v.texts.push_back(utf8(attr));
    return v;
  }
  // Bytes become a fixed-length string as long as the value: b"abc" gives S3. Empty bytes get size
  // 1 because a zero-size string element cannot be made.
  if (PyBytes_Check(attr.ptr())) {
    Py_ssize_t n = PyBytes_GET_SIZE(attr.ptr());
    v.elem = {h5::Elem::Str, static_cast<std::size_t>(n > 0 ? n : 1)};
    v.array = np().attr("asarray")(attr, py::arg("dtype") = "S" + std::to_string(v.elem.size));
    return v;
  }
  // Each numpy dimension becomes one entry of `shape`: [[1,2,3],[4,5,6]] gives {2,3}.
  py::array a = np().attr("asarray")(attr);
  for (py::ssize_t i = 0; i < a.ndim(); ++i) v.shape.push_back(static_cast<hsize_t>(a.shape(i)));
  char kind = a.dtype().kind();
  // Unicode arrays and object arrays are flattened and stored as variable-length texts. Every item
  // must be a str; otherwise a TypeError naming the type of the whole value is raised.
  if (kind == 'U' || kind == 'O') {
    for (py::handle item : a.attr("ravel")()) {
      if (!PyUnicode_Check(item.ptr()))
        vx::raise(PyExc_TypeError, "-set_attr- a value of type " + std::string(Py_TYPE(attr.ptr())->tp_name) +
                                       " cannot be stored as an attribute");
      v.texts.push_back(utf8(item));
    }
    v.elem = {h5::Elem::VStr, sizeof(char*), true};
    return v;
  }
  // Converts to native byte order and a contiguous buffer, so `v.array.data()` can be handed
  // straight to H5Awrite with the type made from `elem`.
  py::object native = a.dtype().attr("newbyteorder")("=");
  v.array = np().attr("ascontiguousarray")(a, py::arg("dtype") = native);
  v.elem = elem_of(v.array.dtype(), "-set_attr- the value");
  return v;
}

// Builds one line such as <dataset "x": shape (3, 4), type float64>. Types that `describe` cannot
// map fall back to the numeric HDF5 class.
std::string dataset_text(hid_t ds, const std::string& name) {
  h5::Id space = h5::own_space(H5Dget_space(ds));
  std::vector<hsize_t> dims = h5::extent(space);
  std::vector<Py_ssize_t> shape(dims.begin(), dims.end());
  h5::Id type = h5::own_type(H5Dget_type(ds));
  std::string type_text;
  try {
    h5::Elem e = h5::describe(type);
    type_text = e.kind == h5::Elem::VStr ? std::string("variable-length text") : py::str(dtype_of(e)).cast<std::string>();
  } catch (const h5::Error&) {
    type_text = "HDF5 class " + std::to_string(int(H5Tget_class(type)));
  }
  return "<dataset \"" + name + "\": shape " + shape_text(shape) + ", type " + type_text + ">";
}

// Each member prints its name indented by `depth` copies of the module's TABS. Its contents go one
// level deeper, and subgroups are entered recursively under a recursion guard.
void print_group(hid_t group, long depth) {
  py::str tabs = self().attr("TABS");
  for (const h5::Member& mem : h5::members(group)) {
    py::object indent = tabs * py::int_(depth);
    vx::print_line(vx::display_text(indent + member_name(mem.name) + py::str(":")));
    py::object inner = tabs * py::int_(depth + 1);
    if (mem.kind == h5::Kind::Group) {
      vx::RecursionGuard guard(" in print_tree");
      h5::Id sub = h5::open_group(group, mem.name);
      print_group(sub, depth + 1);
    } else if (mem.kind == h5::Kind::Dataset) {
      h5::Id ds = h5::open_dataset_header(group, mem.name);
      std::string shown = vx::display_text(member_name(mem.name));
      // A dataset whose data lies outside the file is named with where that is, and its type and
      // shape are not read.
      std::string outside = h5::stored_outside(ds);
      std::string leaf = outside.empty()
                             ? dataset_text(ds, shown)
                             : "<dataset \"" + shown + "\": data outside the file (" + outside + "), not read>";
      vx::print_line(vx::display_text(inner) + " " + leaf);
    } else {
      vx::print_line(vx::display_text(inner + py::str(" <other object>")));
    }
  }
}

// The signature to keep beside the code attribute `name` about to be set to
// `attr`, or "" when it is stored unsigned: a value that is not one text, or
// a user key that cannot be made or read (printed, the text is still stored).
std::string code_signature(py::handle attr, const AttrValue& v, const std::string& name) {
  // Only a single str is signed; any other value, including a list of texts, is stored without a
  // signature.
  if (!PyUnicode_Check(attr.ptr())) return "";
  try {
    // What the file keeps: a variable-length text ends at its first NUL.
    return vx::codesign::sign(v.texts.front().c_str());
  } catch (const vx::codesign::KeyUnavailable& e) {
    // A missing key does not stop the write: the caller gets "" and `store_signature` then only
    // removes any old signature.
    vx::print_line("-set_attr- " + name + " is stored unsigned, so opening the run will not run it: " + e.what());
    return "";
  }
}

// Replace the signature beside the code attribute `name`; an empty signature
// only removes the old one.
void store_signature(hid_t file, const std::string& name, const std::string& signature) {
  // The old signature is always deleted first, so a value rewritten unsigned never keeps a
  // signature made for an earlier value.
  std::string sig_name = vx::codesign::signature_attribute(name);
  if (h5::check(H5Aexists(file, sig_name.c_str()), "Unable to look up attribute"))
    h5::check(H5Adelete(file, sig_name.c_str()), "Unable to delete attribute");
  if (signature.empty()) return;
  h5::Id space = h5::own_space(H5Screate(H5S_SCALAR));
  h5::Id type = h5::make_type({h5::Elem::VStr, sizeof(char*), true});
  h5::Id at = h5::own_attr(H5Acreate2(file, sig_name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT),
                           "Unable to create attribute");
  const char* text = signature.c_str();
  h5::check(H5Awrite(at, type, &text), "Unable to write attribute");
  at.close("Unable to close attribute");
}

}  // namespace

// Registers `set_attr`, `get_attr`, `print_tree` and `print_tree_rec` on the module.
void register_attrs(py::module_& m) {
  m.def(
      "set_attr",
      [](py::object fn, py::object w, py::object attr) {
        // All argument checks, value conversion and signing happen before the file is opened. A
        // bad value therefore raises without touching the file.
        require_exact(w, &PyUnicode_Type, "set_attr", "w");
        std::string path = fs_path(fn);
        std::string name = link_name(w, "set_attr");
        AttrValue v = prepare(attr);
        bool code = vx::codesign::is_code_attribute(name);
        std::string signature = code ? code_signature(attr, v, name) : std::string();

        h5::Quiet quiet;
        h5::Id file = open_writable(path, h5::Mode::Append);
        h5::abandon_on_failure(file, [&] {
          htri_t there = h5::check(H5Aexists(file, name.c_str()), "Unable to look up attribute");
          // H5Acreate2 fails on a name that already exists, so an existing attribute is deleted
          // before it is recreated with the new type and shape.
          if (there) h5::check(H5Adelete(file, name.c_str()), "Unable to delete attribute");
          h5::Id space = v.shape.empty()
                             ? h5::own_space(H5Screate(H5S_SCALAR))
                             : h5::own_space(H5Screate_simple(static_cast<int>(v.shape.size()), v.shape.data(), nullptr));
          h5::Id type = h5::make_type(v.elem);
          h5::Id acpl = h5::own_plist(H5Pcreate(H5P_ATTRIBUTE_CREATE));
          // Any byte of 0x80 or above means the name is not plain ASCII, so the name is marked
          // UTF-8. Pure ASCII names keep the default encoding.
          for (unsigned char c : name)
            if (c >= 0x80) {
              h5::check(H5Pset_char_encoding(acpl, H5T_CSET_UTF8), "Unable to set attribute name encoding");
              break;
            }
          h5::Id at = h5::own_attr(H5Acreate2(file, name.c_str(), type, space, acpl, H5P_DEFAULT),
                                   "Unable to create attribute");
          if (v.elem.kind == h5::Elem::VStr) {
            std::vector<const char*> ptrs;
            for (const std::string& s : v.texts) ptrs.push_back(s.c_str());
            // An empty list of texts, such as an empty str array, creates the attribute but writes
            // nothing to it.
            if (!ptrs.empty()) h5::check(H5Awrite(at, type, ptrs.data()), "Unable to write attribute");
          } else if (v.array.size() > 0) {
            h5::check(H5Awrite(at, type, v.array.data()), "Unable to write attribute");
          }
          at.close("Unable to close attribute");
          // The signature is written in the same guarded block as the value, after the value's
          // attribute is closed.
          if (code) store_signature(file, name, signature);
        });
        // Closing the written file runs with the GIL released.
        vx::without_gil([&] { h5::close_written(file, path); });
      },
      py::arg("fn"), py::arg("w"), py::arg("attr"),
      "Set the root attribute w of the file fn; code texts are stored signed.");

  m.def(
      "get_attr",
      [](py::object fn, py::object w, py::object default_) -> py::object {
        require_exact(w, &PyUnicode_Type, "get_attr", "w");
        std::string path = fs_path(fn);
        std::string name = link_name(w, "get_attr");
        // The `bool&` given by read_live is not used here. The file is opened read-only, and
        // `default_` is returned when the attribute is absent.
        return read_live(path, [&](bool&) {
          h5::Quiet quiet;
          h5::Id file = h5::open_file(path, h5::Mode::Read);
          htri_t there = h5::check(H5Aexists(file, name.c_str()), "Unable to look up attribute");
          py::object value = default_;
          if (there) {
            h5::Id at = h5::own_attr(H5Aopen(file, name.c_str(), H5P_DEFAULT), "Unable to open attribute");
            value = read_attribute(at);
            at.close("Unable to close attribute");
          }
          file.close("Unable to close file");
          return value;
        });
      },
      py::arg("fn"), py::arg("w"), py::arg("default"), "The root attribute w of the file fn, or default.");

  // Only an exact str is accepted as the path.
  m.def(
      "print_tree",
      [](py::object fn) {
        require_exact(fn, &PyUnicode_Type, "print_tree", "fn");
        std::string path = fs_path(fn);
        h5::Quiet quiet;
        h5::Id file = h5::open_file(path, h5::Mode::Read);
        h5::Id root = h5::open_group(file, "/");
        print_group(root, 0);
        root.close("Unable to close group");
        file.close("Unable to close file");
      },
      py::arg("fn"), "Print the groups and datasets of a file.");

  m.def(
      "print_tree_rec",
      [](py::object w, py::object idt) {
        require_exact(idt, &PyLong_Type, "print_tree_rec", "idt");
        vx::RecursionGuard guard(" in print_tree_rec");
        // The indent is TABS repeated `idt` times. Anything with `keys` is treated as a mapping
        // and its items are walked; any other value is printed with str().
        py::object indent = py::object(self().attr("TABS")) * idt;
        if (py::hasattr(w, "keys")) {
          for (py::handle item : w.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::object>(item);
            vx::print_line(vx::display_text(indent + kv[0] + py::str(":")));
            // Recurses through the module's own `print_tree_rec` attribute with the indent one
            // deeper.
            self().attr("print_tree_rec")(kv[1], idt + py::int_(1));
          }
        } else {
          vx::print_line(vx::display_text(indent + py::str(" ") + py::str(w)));
        }
      },
      py::arg("w"), py::arg("idt") = 0, "Print a nested mapping (or a file's group) as an indented tree.");
}

}  // namespace hdfio
