#pragma once
// Scanners for "$"/"&" references and SI-suffixed numbers. They find exactly
// the matches that the module's reference and number patterns find with a
// left-to-right find-all, on the UTF-8 bytes of the text (every character
// that can be part of a match is ASCII).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace refscan {

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) in bytes

// Length of the greedy run of path units starting at i: single path
// characters and ".." pairs; a lone "." ends the run.
std::size_t path_run(std::string_view s, std::size_t i);

// Call emit(begin, end) for each match, left to right, without overlaps.
template <typename Emit>
void each_plain_ref(std::string_view s, char sigil, Emit&& emit) {
  std::size_t i = 0;
  while ((i = s.find(sigil, i)) != std::string_view::npos) {
    std::size_t len = path_run(s, i + 1);
    if (len > 0) {
      emit(i, i + 1 + len);
      i += 1 + len;
    } else {
      ++i;
    }
  }
}

template <typename Emit>
void each_braced_ref(std::string_view s, char sigil, Emit&& emit) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while ((i = s.find(sigil, i)) != std::string_view::npos) {
    if (i + 1 < n && s[i + 1] == '{') {
      std::size_t len = path_run(s, i + 2);
      std::size_t close = i + 2 + len;
      if (len > 0 && close < n && s[close] == '}') {
        emit(i, close + 1);
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
}

// "$" (or "&") followed by one or more path units.
std::vector<Span> plain_refs(std::string_view s, char sigil);
// "${" (or "&{"), one or more path units, "}".
std::vector<Span> braced_refs(std::string_view s, char sigil);
// Numbers with one SI suffix letter: digits[.digits] followed by p n u m k K M G T.
std::vector<Span> suffixed_numbers(std::string_view s);

bool is_path_char(unsigned char c);
bool is_suffix(unsigned char c);

}  // namespace refscan
