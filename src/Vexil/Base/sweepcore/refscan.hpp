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

// "$" (or "&") followed by one or more path units.
std::vector<Span> plain_refs(std::string_view s, char sigil);
// "${" (or "&{"), one or more path units, "}".
std::vector<Span> braced_refs(std::string_view s, char sigil);
// Numbers with one SI suffix letter: digits[.digits] followed by p n u m k K M G T.
std::vector<Span> suffixed_numbers(std::string_view s);

bool is_path_char(unsigned char c);
bool is_suffix(unsigned char c);

}  // namespace refscan
