#pragma once
// Wave blocks in POSIX shared memory, one per key, named "/hollo_nb.<key>".
//
// Layout (native byte order):
//   0   magic "HOLLONB\0"            8 bytes
//   8   version (1)                 uint32
//   12  header size (64)            uint32
//   16  length n                    uint64
//   24  sequence counter            uint64 (odd while a writer is at work)
//   32  reserved                    up to 64
//   64  X  n float64, then W n complex128, then S n complex128
//
// A block keeps its length for life: a write of another length unlinks the
// old block and makes a new one, so a reader's mapping never shrinks under
// it. Writes of the same length go in place under the sequence counter; a
// reader copies between two equal even readings of it.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace hollo {

constexpr char kMagic[8] = {'H', 'O', 'L', 'L', 'O', 'N', 'B', '\0'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kBytesPerPoint = sizeof(double) + 2 * sizeof(std::complex<double>);
// How long a reader waits for a writer to finish before giving up.
constexpr double kReadWaitSeconds = 2.0;

// Errors, mapped onto the host's exceptions by the binding layer.
struct BadKey : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
struct BadBlock : std::invalid_argument {  // not a complete block of this format
  using std::invalid_argument::invalid_argument;
};
struct NoBlock : std::runtime_error {  // no block of that key
  using std::runtime_error::runtime_error;
};
struct Busy : std::runtime_error {  // a writer did not finish in time
  using std::runtime_error::runtime_error;
};
struct Foreign : std::runtime_error {  // a block that is not the effective user's alone
  using std::runtime_error::runtime_error;
};
struct SysError : std::runtime_error {  // an OS call failed; errno kept
  SysError(const std::string& what, int err) : std::runtime_error(what), errnum(err) {}
  int errnum;
};

// Checks `key` against [A-Za-z0-9_.-]{1,200}; BadKey otherwise.
void check_key(const std::string& key);
// "/hollo_nb." + key (key checked).
std::string shm_name(const std::string& key);

// A block mapped read-only. Validated when opened: it belongs to the
// effective user and no one else may open it (BadBlock naming its owner
// otherwise), the header is complete, of this format, and the stored length
// fits inside the mapping.
class ReadMapping {
 public:
  explicit ReadMapping(const std::string& key);
  ~ReadMapping();
  ReadMapping(const ReadMapping&) = delete;
  ReadMapping& operator=(const ReadMapping&) = delete;

  const std::string& key() const { return key_; }
  std::size_t length() const { return length_; }
  std::size_t mapped_bytes() const { return size_; }
  bool open() const { return base_ != nullptr; }
  void close();

  // Copies the first n points into x, w, s (each room for n) as one
  // consistent version. Busy when no consistent copy was had in
  // kReadWaitSeconds. Call without the host's lock held.
  void copy(std::size_t n, double* x, std::complex<double>* w, std::complex<double>* s) const;

 private:
  std::string key_;
  const unsigned char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t length_ = 0;
};

// Creates the block of `key` or replaces its contents; x, w, s hold n points.
// A block of another user, or one that others may open, is left as it is:
// Foreign, naming the key and the owner.
void write_block(const std::string& key, std::size_t n, const double* x, const std::complex<double>* w,
                 const std::complex<double>* s);
// Unlinks the block of `key`; NoBlock when there is none, Foreign (naming
// the owner) when what lies at its name is another user's.
void remove_block(const std::string& key);

}  // namespace hollo
