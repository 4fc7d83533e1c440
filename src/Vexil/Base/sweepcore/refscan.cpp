#include "refscan.hpp"

namespace refscan {

namespace {

struct Tables {
  bool path[256] = {};
  bool suffix[256] = {};
  Tables() {
    for (unsigned char c : std::string_view("/!-_~#")) path[c] = true;
    for (int c = '0'; c <= '9'; ++c) path[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) path[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) path[c] = true;
    for (unsigned char c : std::string_view("pnumkKMGT")) suffix[c] = true;
  }
};
const Tables tables;

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t path_run(std::string_view s, std::size_t i) {
  std::size_t j = i;
  const std::size_t n = s.size();
  while (j < n) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (tables.path[c]) {
      ++j;
    } else if (c == '.' && j + 1 < n && s[j + 1] == '.') {
      j += 2;
    } else {
      break;
    }
  }
  return j - i;
}

bool is_path_char(unsigned char c) { return tables.path[c]; }
bool is_suffix(unsigned char c) { return tables.suffix[c]; }

std::vector<Span> plain_refs(std::string_view s, char sigil) {
  std::vector<Span> out;
  each_plain_ref(s, sigil, [&](std::size_t b, std::size_t e) { out.emplace_back(b, e); });
  return out;
}

std::vector<Span> braced_refs(std::string_view s, char sigil) {
  std::vector<Span> out;
  each_braced_ref(s, sigil, [&](std::size_t b, std::size_t e) { out.emplace_back(b, e); });
  return out;
}

// At each position the decimal form (digits "." digits suffix) is tried
// before the plain form (digits suffix). Digit runs are taken whole: a shorter
// run is always followed by another digit, which neither form accepts, so a
// failed start can skip to the end of its digit run.
std::vector<Span> suffixed_numbers(std::string_view s) {
  std::vector<Span> out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (!digit(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && digit(static_cast<unsigned char>(s[j]))) ++j;
    if (j + 1 < n && s[j] == '.' && digit(static_cast<unsigned char>(s[j + 1]))) {
      std::size_t k = j + 1;
      while (k < n && digit(static_cast<unsigned char>(s[k]))) ++k;
      if (k < n && tables.suffix[static_cast<unsigned char>(s[k])]) {
        out.emplace_back(i, k + 1);
        i = k + 1;
        continue;
      }
    }
    if (j < n && tables.suffix[static_cast<unsigned char>(s[j])]) {
      out.emplace_back(i, j + 1);
      i = j + 1;
      continue;
    }
    i = j;
  }
  return out;
}

}  // namespace refscan
