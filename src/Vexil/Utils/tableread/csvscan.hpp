#pragma once
// Splitting text into rows of cells the way the host's CSV reader does with
// its default dialect: "," between cells, double-quote quoting with a doubled
// quote standing for one, line ends inside quotes kept, nothing trimmed, a
// blank line a row without cells. The text is taken line by line ("\n" ends
// a line), as the reader takes the lines of a file opened as text.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tableread {

// All cells of a text, back to back.
struct CellTable {
  std::string chars;                 // the cells' texts, concatenated (UTF-8)
  std::vector<std::size_t> cell_end;  // end of each cell in `chars`
  std::vector<std::size_t> row_end;   // number of cells up to the end of each row

  std::size_t rows() const { return row_end.size(); }
  std::size_t first_cell(std::size_t r) const { return r ? row_end[r - 1] : 0; }
  std::size_t cells(std::size_t r) const { return row_end[r] - first_cell(r); }
  std::string_view cell(std::size_t c) const {
    std::size_t from = c ? cell_end[c - 1] : 0;
    return std::string_view(chars).substr(from, cell_end[c] - from);
  }
};

// A text the reader refuses; the message is the reader's own.
struct CsvError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Cells of `text` (UTF-8). A cell longer than `field_limit` characters fails.
CellTable scan_csv(std::string_view text, long field_limit);

}  // namespace tableread
