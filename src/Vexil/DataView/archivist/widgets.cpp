// The Qt classes of the browser: the folder list that hands its keys to the
// window, the console's input line with its history, and the Python syntax
// highlighter of the editor and the console.
#include <QKeyEvent>

#include "archivist.hpp"

namespace archivist {

// With no owner window, the key gets the list's own handling. Otherwise the whole event goes to
// list_key_event and the base handler is not called in that branch.
void FolderList::keyPressEvent(QKeyEvent* e) {
  vx::qt::at_boundary([&] {
    py::object window = owner_.get();
    if (window.is_none()) {
      baseKeyPress(e);
      return;
    }
    py::object ev = vx::qt::wrap_as(e, vx::qt::QtGui().attr("QKeyEvent"));
    seen_in_console(window, [&] { window.attr("list_key_event")(ev); });
  });
}

// Empty lines and a repeat of the last entry are not stored. Each call puts the position one past
// the end and drops any saved draft; with history [a, b], remember("b") leaves two entries and
// pos_ at 2.
void HistoryLine::remember(const QString& line) {
  if (!line.isEmpty() && (history_.isEmpty() || history_.last() != line)) history_.append(line);
  pos_ = history_.size();
  pending_.clear();
}

// Up and Down are consumed here and never reach QLineEdit. With history [a, b] and "x" typed: Up
// saves "x" and shows b, Up shows a, a further Up does nothing, Down shows b, Down shows "x"
// again.
void HistoryLine::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Up) {
    if (pos_ > 0) {
      if (pos_ == history_.size()) pending_ = text();
      --pos_;
      setText(history_[pos_]);
    }
    return;
  }
  if (e->key() == Qt::Key_Down) {
    if (pos_ < history_.size()) {
      ++pos_;
      setText(pos_ == history_.size() ? pending_ : history_[pos_]);
    }
    return;
  }
  QLineEdit::keyPressEvent(e);
}

namespace {

QTextCharFormat char_format(const char* color, bool bold = false, bool italic = false) {
  QTextCharFormat f;
  f.setForeground(QColor(color));
  if (bold) f.setFontWeight(QFont::Bold);
  f.setFontItalic(italic);
  return f;
}

const char* const kKeywords[] = {
    "False", "None",   "True",  "and",    "as",       "assert", "async", "await",  "break",
    "class", "continue", "def", "del",    "elif",     "else",   "except", "finally", "for",
    "from",  "global", "if",    "import", "in",       "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise", "return", "try",      "while",  "with",   "yield"};
const char* const kBuiltins[] = {"abs", "all", "any", "dict", "enumerate", "float", "int", "len", "list",
                                 "max", "min", "print", "range", "repr", "set", "sorted", "str", "sum",
                                 "tuple", "zip", "self"};

// Builds \b(word|word|...)\b from the list; the words are plain identifiers, so none needs
// escaping.
QString word_pattern(const char* const* words, std::size_t n) {
  QStringList w;
  for (std::size_t i = 0; i < n; ++i) w << QString::fromLatin1(words[i]);
  return "\\b(" + w.join('|') + ")\\b";
}

// States of a block: 0 plain, 1 inside ''' , 2 inside """.
const QString kTriple[] = {QString(), QStringLiteral("'''"), QStringLiteral("\"\"\"")};

}  // namespace

PythonHighlighter::PythonHighlighter(QTextDocument* doc) : QSyntaxHighlighter(doc) {
  string_ = char_format("#a31515");
  comment_ = char_format("#008000", false, true);
  // Each rule's last field is the capture group to colour. Rules run in order, so a later match
  // recolours an earlier one.
  rules_.push_back({QRegularExpression(word_pattern(kKeywords, std::size(kKeywords))), char_format("#0000c0", true), 0});
  rules_.push_back({QRegularExpression(word_pattern(kBuiltins, std::size(kBuiltins))), char_format("#7a3e9d"), 0});
  rules_.push_back({QRegularExpression(QStringLiteral("@[A-Za-z_][A-Za-z0-9_.]*")), char_format("#808000"), 0});
  // Group 2 colours only the name after def or class; the keyword itself keeps the first rule's
  // colour.
  rules_.push_back({QRegularExpression(QStringLiteral("\\b(def|class)\\s+([A-Za-z_][A-Za-z0-9_]*)")),
                    char_format("#00627a", true), 2});
  // Matches numbers such as 1_000, 3.5e-2 and 2j.
  rules_.push_back({QRegularExpression(QStringLiteral(
                        "\\b(0[xX][0-9a-fA-F_]+|[0-9][0-9_]*\\.?[0-9_]*([eE][+-]?[0-9]+)?[jJ]?)\\b")),
                    char_format("#098658"), 0});
}

// The word rules run first, so the string and comment pass below paints over them, for example a
// keyword inside a string.
void PythonHighlighter::highlightBlock(const QString& text) {
  for (const Rule& r : rules_) {
    auto it = r.re.globalMatch(text);
    while (it.hasNext()) {
      auto mt = it.next();
      setFormat(mt.capturedStart(r.group), mt.capturedLength(r.group), r.fmt);
    }
  }
  // Strings and comments, scanned left to right so a '#' inside a string and
  // quotes inside a comment are taken for what they are.
  setCurrentBlockState(0);
  int i = 0;
  const int n = text.size();
  // previousBlockState() is -1 for the first block, so only 1 or 2 continue a triple-quoted
  // string.
  int state = previousBlockState() > 0 ? previousBlockState() : 0;
  if (state) {
    // With state 2 and the text abc""" x, end is 3, characters 0 to 5 become string, and scanning
    // resumes at 6. With no closing quotes, the whole block is string and the state passes on.
    int end = text.indexOf(kTriple[state]);
    if (end < 0) {
      setFormat(0, n, string_);
      setCurrentBlockState(state);
      return;
    }
    setFormat(0, end + 3, string_);
    i = end + 3;
  }
  while (i < n) {
    QChar c = text[i];
    // A '#' met outside a string makes the rest of the line a comment.
    if (c == '#') {
      setFormat(i, n - i, comment_);
      return;
    }
    if (c == '\'' || c == '"') {
      int kind = c == '\'' ? 1 : 2;
      // A triple quote left open makes the rest of the block string and stores its kind as the
      // block state.
      if (text.mid(i, 3) == kTriple[kind]) {
        int end = text.indexOf(kTriple[kind], i + 3);
        if (end < 0) {
          setFormat(i, n - i, string_);
          setCurrentBlockState(kind);
          return;
        }
        setFormat(i, end + 3 - i, string_);
        i = end + 3;
        continue;
      }
      // A backslash skips the next character. For 'a\'b' the scan stops at index 5, giving end 6.
      // An unclosed single-quoted string runs to the line's end but does not carry into the next
      // block, and min keeps end within the text.
      int j = i + 1;
      while (j < n && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      int end = std::min(j + 1, n);
      setFormat(i, end - i, string_);
      i = end;
      continue;
    }
    ++i;
  }
}

}  // namespace archivist
