#include "csvscan.hpp"

namespace tableread {

namespace {

enum class State { StartRecord, StartField, InField, InQuotedField, QuoteInQuotedField, EatCrnl };

constexpr int kEol = -1;  // the end of one line of input

class Scanner {
 public:
  Scanner(CellTable& t, long limit) : t_(t), limit_(limit) {}

  // One character (a byte of UTF-8; only ASCII bytes have a meaning here).
  void step(int c) {
    switch (state_) {
      case State::StartRecord:
        if (c == kEol) return;  // a blank line: a row without cells
        if (c == '\n' || c == '\r') {
          state_ = State::EatCrnl;
          return;
        }
        state_ = State::StartField;
        [[fallthrough]];
      case State::StartField:
        if (c == '\n' || c == '\r' || c == kEol) {
          save_field();
          state_ = c == kEol ? State::StartRecord : State::EatCrnl;
        } else if (c == '"') {
          state_ = State::InQuotedField;
        } else if (c == ',') {
          save_field();
        } else {
          add(c);
          state_ = State::InField;
        }
        return;
      case State::InField:
        if (c == '\n' || c == '\r' || c == kEol) {
          save_field();
          state_ = c == kEol ? State::StartRecord : State::EatCrnl;
        } else if (c == ',') {
          save_field();
          state_ = State::StartField;
        } else {
          add(c);
        }
        return;
      case State::InQuotedField:
        if (c == kEol) return;  // the line end itself was kept as a character
        if (c == '"')
          state_ = State::QuoteInQuotedField;
        else
          add(c);
        return;
      case State::QuoteInQuotedField:
        if (c == '"') {
          add(c);  // a doubled quote
          state_ = State::InQuotedField;
        } else if (c == ',') {
          save_field();
          state_ = State::StartField;
        } else if (c == '\n' || c == '\r' || c == kEol) {
          save_field();
          state_ = c == kEol ? State::StartRecord : State::EatCrnl;
        } else {
          add(c);  // text after a closing quote joins the cell
          state_ = State::InField;
        }
        return;
      case State::EatCrnl:
        if (c == '\n' || c == '\r') return;
        if (c == kEol) {
          state_ = State::StartRecord;
          return;
        }
        throw CsvError("new-line character seen in unquoted field - do you need to open the file with newline=''?");
    }
  }

  void run(std::string_view text) {
    std::size_t pos = 0;
    const std::size_t n = text.size();
    for (;;) {
      field_len_ = 0;
      state_ = State::StartRecord;
      do {
        if (pos >= n) {
          // End of input: an open quoted cell or unfinished cell ends the row.
          if (field_len_ != 0 || state_ == State::InQuotedField) {
            save_field();
            break;
          }
          return;
        }
        std::size_t end = text.find('\n', pos);
        end = end == std::string_view::npos ? n : end + 1;
        for (std::size_t i = pos; i < end; ++i) step(static_cast<unsigned char>(text[i]));
        step(kEol);
        pos = end;
      } while (state_ != State::StartRecord);
      t_.row_end.push_back(t_.cell_end.size());
    }
  }

 private:
  void add(int c) {
    // Count characters, not bytes: a UTF-8 continuation byte adds none.
    if ((c & 0xC0) != 0x80) {
      if (field_len_ >= limit_) throw CsvError("field larger than field limit (" + std::to_string(limit_) + ")");
      ++field_len_;
    }
    t_.chars += static_cast<char>(c);
  }

  void save_field() {
    t_.cell_end.push_back(t_.chars.size());
    field_len_ = 0;
  }

  CellTable& t_;
  long limit_;
  long field_len_ = 0;
  State state_ = State::StartRecord;
};

}  // namespace

CellTable scan_csv(std::string_view text, long field_limit) {
  CellTable t;
  t.chars.reserve(text.size());
  Scanner(t, field_limit).run(text);
  return t;
}

}  // namespace tableread
