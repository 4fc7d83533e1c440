#pragma once
// The hash of the rollback journal (its pieces, its parts, the names of
// journals of long file names): the same on every machine and version, as
// stored journals and names depend on it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vx {

// A 64-bit hash of `n` bytes given in parts (not a cryptographic one: it
// tells bytes apart that nobody chose to collide, as a journal's pieces).
class Hasher {
 public:
  explicit Hasher(std::size_t n) : h_(0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full)) {}
  void update(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (fill_ == 0 && n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        mix(w);
        p += 8;
        n -= 8;
        continue;
      }
      std::size_t k = std::min<std::size_t>(8 - fill_, n);
      std::memcpy(buf_ + fill_, p, k);
      fill_ += k;
      p += k;
      n -= k;
      if (fill_ == 8) {
        std::uint64_t w;
        std::memcpy(&w, buf_, 8);
        mix(w);
        fill_ = 0;
      }
    }
  }
  std::uint64_t done() {
    std::uint64_t tail = 0;
    std::memcpy(&tail, buf_, fill_);
    mix(tail ^ (static_cast<std::uint64_t>(fill_) << 56));
    h_ *= 0xC4CEB9FE1A85EC53ull;
    return h_ ^ (h_ >> 31);
  }

 private:
  void mix(std::uint64_t w) {
    h_ = (h_ ^ w) * 0xFF51AFD7ED558CCDull;
    h_ ^= h_ >> 29;
  }
  std::uint64_t h_;
  unsigned char buf_[8] = {};
  std::size_t fill_ = 0;
};

inline std::uint64_t hash(const unsigned char* p, std::size_t n) {
  Hasher h(n);
  h.update(p, n);
  return h.done();
}

}  // namespace vx
