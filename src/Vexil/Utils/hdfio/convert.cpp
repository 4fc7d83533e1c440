// Conversions between the host's objects and the HDF5 layer: argument
// checks, paths and names, numpy dtypes and whole reads into arrays.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "hdfio.hpp"
#include "support/checks.hpp"
#include "support/errors.hpp"

namespace hdfio {

namespace {
// Both stay null until set_self runs, and self() and np() dereference them without a check, so
// set_self has to come first.
py::module_* g_self = nullptr;
py::module_* g_np = nullptr;
}  // namespace

void set_self(py::module_ m) {
  // Kept for the life of the process, like the module itself.
  g_self = new py::module_(std::move(m));
  // numpy is imported once here, so dtype_of and the reads below reuse this one module object
  // instead of importing it on every call.
  g_np = new py::module_(py::module_::import("numpy"));
}
py::module_& self() { return *g_self; }
py::module_& np() { return *g_np; }

// Only the exact type passes. A subclass instance has a different Py_TYPE, so it is refused with a
// TypeError that names the function, the argument and both types.
void require_exact(py::handle v, PyTypeObject* t, const char* func, const char* arg) {
  if (Py_TYPE(v.ptr()) == t) return;
  vx::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be " + t->tp_name + ", not " +
                                 Py_TYPE(v.ptr())->tp_name);
}

// The Check macros also admit subclasses of str and bytes. Anything else, os.PathLike objects
// included, raises TypeError.
void require_path(py::handle v, const char* func, const char* arg) {
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return;
  vx::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be str or bytes, not " +
                                 Py_TYPE(v.ptr())->tp_name);
}

// os.fsdecode turns bytes into text with the file-system encoding, so a path reads the same in
// messages whichever form the caller gave.
py::str path_text(py::handle fn) { return py::module_::import("os").attr("fsdecode")(fn); }

std::string fs_path(py::handle fn) {
  // os.fsencode yields bytes in the file-system encoding, and any surrogate escapes in a str come
  // back as the bytes they stood for.
  py::object raw = py::module_::import("os").attr("fsencode")(fn);
  std::string path = raw.cast<std::string>();
  // A C path ends at its first NUL, so a path holding one would name another file; it is refused
  // with ValueError instead.
  if (path.find('\0') != std::string::npos) vx::raise(PyExc_ValueError, "embedded null byte in file path");
  return path;
}

std::string link_name(py::handle name, const char* func) {
  if (!PyUnicode_Check(name.ptr()))
    vx::raise(PyExc_TypeError, std::string("-") + func + "- a name must be text, not " + Py_TYPE(name.ptr())->tp_name);
  PyObject* b = PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogateescape");
  if (!b) throw py::error_already_set();
  // The new reference from PyUnicode_AsEncodedString is taken over, so it is released when bytes
  // goes out of scope.
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  return bytes.cast<std::string>();
}

// Inverse of link_name: bytes that are not valid UTF-8 become lone surrogates instead of raising,
// so any stored name can still be listed.
py::str member_name(const std::string& raw) {
  PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "surrogateescape");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Formats the shape as numpy does, through the repr of a tuple: {3} gives "(3,)" and {} gives
// "()".
std::string shape_text(const std::vector<Py_ssize_t>& shape) {
  py::tuple t(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
  return py::repr(t).cast<std::string>();
}

// ---- dtypes ----------------------------------------------------------------

py::dtype dtype_of(const h5::Elem& e) {
  py::object make = np().attr("dtype");
  // The type code is followed by the byte size, so an Int of size 4 becomes "i4" and a UInt of
  // size 1 becomes "u1".
  std::string sz = std::to_string(e.size);
  switch (e.kind) {
    case h5::Elem::Bool: return make("?");
    case h5::Elem::Int: return make("i" + sz);
    case h5::Elem::UInt: return make("u" + sz);
    case h5::Elem::Float:
      // Float sizes other than 2, 4 and 8 are the long double width that the element types admit,
      // so numpy's own longdouble is used instead of an "f" code.
      return e.size == 2 || e.size == 4 || e.size == 8 ? make("f" + sz) : make(np().attr("longdouble"));
    case h5::Elem::Complex:
      return e.size == 8 || e.size == 16 ? make("c" + sz) : make(np().attr("clongdouble"));
    case h5::Elem::Str: return make("S" + sz);
    // Variable-length strings give an object array whose cells read_all fills one by one.
    case h5::Elem::VStr: return make("O");
  }
  throw h5::Error(h5::Error::Kind::BadType, 0, "unknown element kind");
}

h5::Elem elem_of(py::handle dtype, const std::string& what) {
  py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
  char kind = dt.kind();
  std::size_t size = static_cast<std::size_t>(dt.itemsize());
  bool native = dt.attr("isnative").cast<bool>();
  // Non-native byte order is refused unless order cannot matter: one-byte items and byte strings
  // have none. ">i4" is refused, while ">i1" and "S5" pass.
  if (native || size == 1 || kind == 'S') {
    switch (kind) {
      case 'b': return {h5::Elem::Bool, 1};
      case 'i': return {h5::Elem::Int, size};
      case 'u': return {h5::Elem::UInt, size};
      case 'f':
        if (size == 2 || size == 4 || size == 8 || size == sizeof(long double)) return {h5::Elem::Float, size};
        break;
      case 'c':
        if (size == 8 || size == 16 || size == 2 * sizeof(long double)) return {h5::Elem::Complex, size};
        break;
      case 'S':
        // "S0" holds no bytes per item, so it falls through to the TypeError.
        if (size > 0) return {h5::Elem::Str, size};
        break;
    }
  }
  // Reached for every kind or size not returned above, such as object, unicode 'U' or datetime
  // dtypes.
  vx::raise(PyExc_TypeError, what + ": element type " + py::str(dtype).cast<std::string>() + " cannot be stored");
}

// ---- fresh buffers ---------------------------------------------------------

namespace {
// Below this a second thread costs more than the pages it would fault in.
constexpr std::size_t PREFAULT_MIN_BYTES = std::size_t(8) << 20;
// Pages are faulted in by steps of this, so that the thread stops soon after
// the caller is done (or failed) instead of going on through a large buffer.
constexpr std::size_t PREFAULT_STEP = std::size_t(2) << 20;
}  // namespace

PrefaultAhead::PrefaultAhead(void* buf, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (bytes < PREFAULT_MIN_BYTES) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Population starts an eighth of the way in, leaving the head to the caller's own first touches.
  // For a 64 MiB buffer it starts at 8 MiB, rounded up to a page.
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(buf) + bytes / 8;
  // With 4096-byte pages, a buffer ending at 0x10001800 stops population at 0x10001000.
  std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(buf) + bytes) & ~(page - 1);
  start = (start + page - 1) & ~(page - 1);  // whole pages inside the buffer only
  // A buffer with no whole page left between start and end gets no thread.
  if (start >= end) return;
  try {
    // If the thread cannot be started, the catch below lets the read go on without prefaulting.
    worker_ = std::thread([this, start, end] {
      // Populating maps the pages writable without changing what they hold;
      // a failure (an older kernel, no memory) leaves the rest to fault in
      // on first use.
      for (std::uintptr_t p = start; p < end && !stop_.load(std::memory_order_relaxed); p += PREFAULT_STEP) {
        // The last step is shortened to what remains before end.
        std::size_t len = std::min<std::uintptr_t>(PREFAULT_STEP, end - p);
        if (madvise(reinterpret_cast<void*>(p), len, MADV_POPULATE_WRITE) != 0) break;
      }
    });
  } catch (const std::system_error&) {
  }
#else
  (void)buf;
  (void)bytes;
#endif
}

PrefaultAhead::~PrefaultAhead() {
  // The flag is checked before each step, so the join waits for at most one 2 MiB madvise after
  // the read has finished or thrown.
  stop_.store(true, std::memory_order_relaxed);
  if (worker_.joinable()) worker_.join();
}

// ---- whole reads -----------------------------------------------------------

namespace {

// Read everything of a dataset or attribute into a fresh array.
template <typename Reader>
py::array read_all(hid_t type_id, hid_t space_id, Reader&& read, bool text_as_str) {
  h5::Elem e = h5::describe(type_id);
  std::vector<hsize_t> dims = h5::extent(space_id);
  // extent gives no dimensions for both scalar and null spaces. {0} makes a null space an empty
  // one-dimensional array, where a scalar stays a 0-d array of one element.
  if (H5Sget_simple_extent_type(space_id) == H5S_NULL) dims = {0};
  std::vector<py::ssize_t> shape(dims.begin(), dims.end());
  h5::Id mem = h5::make_type(e);
  py::dtype dt = dtype_of(e);
  py::array out(dt, shape);
  std::size_t n = static_cast<std::size_t>(out.size());
  // Empty arrays return before any HDF5 read, so no read is made into a zero-size buffer.
  if (n == 0) return out;
  if (e.kind != h5::Elem::VStr) {
    void* buf = out.mutable_data();
    // The prefault object lives until the return, and its destructor stops the thread after the
    // read.
    PrefaultAhead prefault(buf, static_cast<std::size_t>(out.nbytes()));
    // The GIL is released only around the fixed-size read, and the status is checked once it is
    // held again.
    herr_t r = vx::without_gil([&] { return read(mem.get(), buf); });
    h5::check(r, "Unable to read data");
    return out;
  }
  // Variable-length strings arrive as n pointers that HDF5 allocates, null for unset entries. They
  // are copied into Python objects and then freed by H5Dvlen_reclaim.
  std::vector<char*> ptrs(n, nullptr);
  h5::check(read(mem.get(), ptrs.data()), "Unable to read data");
  PyObject** cells = static_cast<PyObject**>(out.mutable_data());
  try {
    for (std::size_t i = 0; i < n; ++i) {
      const char* s = ptrs[i] ? ptrs[i] : "";
      Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(s));
      // Attributes pass text_as_str and get str; datasets get bytes.
      PyObject* o = text_as_str ? PyUnicode_DecodeUTF8(s, len, "surrogateescape") : PyBytes_FromStringAndSize(s, len);
      if (!o) throw py::error_already_set();
      // Py_XSETREF puts the new object in the cell and drops the reference to whatever the new
      // array held there.
      Py_XSETREF(cells[i], o);
    }
  } catch (...) {
    // The strings are reclaimed on both paths, so HDF5's allocations are freed even when a decode
    // fails.
    H5Dvlen_reclaim(mem, space_id, H5P_DEFAULT, ptrs.data());
    throw;
  }
  H5Dvlen_reclaim(mem, space_id, H5P_DEFAULT, ptrs.data());
  return out;
}

}  // namespace

py::array read_dataset(hid_t dset) {
  // Sparse chunked datasets are refused before an array the size of the whole extent is allocated.
  h5::refuse_mostly_unstored(dset);
  h5::Id type = h5::own_type(H5Dget_type(dset));
  h5::Id space = h5::own_space(H5Dget_space(dset));
  std::vector<hsize_t> dims = h5::extent(space);
  return read_all(type, space,
                  [dset, &dims](hid_t mem, void* buf) -> herr_t {
                    // Chunks stored as they are in memory are copied one by one,
                    // which is much faster than a general read for many small chunks.
                    if (h5::read_chunks_as_stored(dset, mem, dims, buf)) return 0;
                    return H5Dread(dset, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf);
                  },
                  false);
}

py::object read_attribute(hid_t attr) {
  h5::Id type = h5::own_type(H5Aget_type(attr));
  h5::Id space = h5::own_space(H5Aget_space(attr));
  if (H5Sget_simple_extent_type(space) == H5S_NULL) return py::none();
  py::array a = read_all(type, space, [attr](hid_t mem, void* buf) { return H5Aread(attr, mem, buf); }, true);
  // Indexing with an empty tuple turns a scalar attribute into a numpy scalar instead of a 0-d
  // array.
  if (a.ndim() == 0) return a[py::tuple()];
  return std::move(a);
}

std::vector<std::string> read_names(hid_t file, const char* dataset) {
  h5::Id ds = h5::open_dataset(file, dataset);
  // Every declared chunk or byte must be on file, so unwritten entries never come back as fill
  // values.
  h5::require_stored_in_full(ds);
  py::array a = read_dataset(ds);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(a.size()));
  char kind = a.dtype().kind();
  if (kind != 'O' && kind != 'S')
    vx::raise(PyExc_TypeError, std::string("the dataset \"") + dataset + "\" does not hold text");
  if (kind == 'O') {
    // read_dataset passes text_as_str false, so each object cell holds bytes and casts straight to
    // std::string.
    for (py::handle item : a.attr("ravel")()) out.push_back(item.cast<std::string>());
  } else {
    std::size_t width = static_cast<std::size_t>(a.itemsize());
    const char* p = static_cast<const char*>(a.data());
    for (py::ssize_t i = 0; i < a.size(); ++i, p += width) {
      std::size_t len = width;
      while (len > 0 && p[len - 1] == '\0') --len;
      out.emplace_back(p, len);
    }
  }
  return out;
}

}  // namespace hdfio

namespace hdfio {

h5::Id open_writable(const std::string& path, h5::Mode mode) {
  // Only EAGAIN, another writer holding the file, is retried. Any other error, or an EAGAIN after
  // one_write_seconds have passed, is rethrown.
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    try {
      return h5::open_file(path, mode);
    } catch (const h5::Error& e) {
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (e.err_no != EAGAIN || waited >= vx::write_waits::one_write_seconds) throw;
    }
    // The GIL is released only for the sleep; open_file itself runs with it held.
    py::gil_scoped_release release;
    std::this_thread::sleep_for(std::chrono::milliseconds(vx::write_waits::one_write_retry_ms));
  }
}

}  // namespace hdfio
