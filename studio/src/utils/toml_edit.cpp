/*
 * Changes single values in a TOML document by splicing its text, so that comments, order and
 * spacing elsewhere survive. Document::parse() has the TOML library judge the text and then keeps
 * the text, not the parsed tree. Each Document::set() runs a Scanner over it to find the byte
 * offsets of headers and entries, then replaces a value or inserts a line. Offsets hold just for
 * the text that was scanned, so a Layout must not be used after an edit.
 */
#include "utils/toml_edit.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "utils/toml_nesting.h"

namespace voruduv_studio::utils::toml_edit {
namespace {

// Vectors cannot grow to this many headers, so the value cannot clash with a real index.
constexpr size_t kRoot = std::numeric_limits<size_t>::max();

// Where a header line or a key-value line sits in the text.
struct Header {
  // Decoded parts, without quotes: [a."b.c"] gives "a" and "b.c".
  std::vector<std::string> key;
  bool array_of_tables = false;
  size_t next_line = 0;  // first byte after the header's line
};

struct Entry {
  size_t table = kRoot;  // index into the headers, kRoot before the first header
  std::vector<std::string> key;
  // Offset of the byte right behind '=', before any blank.
  size_t after_equals = 0;
  size_t line_end = 0;   // start of the line's newline, or the end of the text
  size_t next_line = 0;  // first byte after the newline
};

// Both lists are in text order, and Entry::table indexes into headers.
struct Layout {
  std::vector<Header> headers;
  std::vector<Entry> entries;
};

// Encodes one code point as one to four UTF-8 bytes. The lead byte carries the length and the top
// bits, and each later byte carries six bits: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Serves both reading and writing, so a key that render_key() leaves unquoted is also one that
// simple_key() reads whole.
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Finds where the lines of an already validated document begin and end. It reads only as much
// of each value as it takes to step over it; the parser has judged the document beforehand.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Result<Layout> run() {
    Layout layout;
    // A byte order mark is not part of the first key or header, but it stays in the text and
    // counts in the offsets.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    // Each header takes over the entries that follow it, until the next header.
    size_t table = kRoot;
    while (!at_end()) {
      skip_blanks();
      if (peek() == '#') skip_comment();
      if (at_line_end()) {
        skip_newline();
        continue;
      }
      if (peek() == '[') {
        Header header;
        header.array_of_tables = peek(1) == '[';
        pos_ += header.array_of_tables ? 2 : 1;
        skip_blanks();
        auto key = dotted_key();
        if (!key) return std::unexpected(std::move(key.error()));
        header.key = std::move(*key);
        skip_blanks();
        std::string_view close = header.array_of_tables ? "]]" : "]";
        if (!text_.substr(pos_).starts_with(close)) return error("expected ']'");
        pos_ += close.size();
        if (auto rest = line_rest(); !rest) return std::unexpected(std::move(rest.error()));
        skip_newline();
        header.next_line = pos_;
        layout.headers.push_back(std::move(header));
        table = layout.headers.size() - 1;
        continue;
      }
      Entry entry;
      entry.table = table;
      auto key = dotted_key();
      if (!key) return std::unexpected(std::move(key.error()));
      entry.key = std::move(*key);
      skip_blanks();
      if (peek() != '=') return error("expected '='");
      ++pos_;
      entry.after_equals = pos_;
      skip_blanks();
      // A value may span several lines, so the line recorded next is the one on which it ends.
      if (auto v = value(); !v) return std::unexpected(std::move(v.error()));
      if (auto rest = line_rest(); !rest) return std::unexpected(std::move(rest.error()));
      entry.line_end = pos_;
      skip_newline();
      entry.next_line = pos_;
      layout.entries.push_back(std::move(entry));
    }
    return layout;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(size_t ahead = 0) const {
    // Past the end this yields '\0', which matches none of the characters tested for, so callers
    // can look ahead without checking bounds.
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool at(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  // A carriage return counts just when a line feed follows. The end of the text counts too, since
  // the last line may lack a newline.
  bool at_line_end() const { return at_end() || peek() == '\n' || at("\r\n"); }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t')
      ++pos_;
  }
  void skip_comment() {
    while (!at_end() && peek() != '\n' && !at("\r\n"))
      ++pos_;
  }
  void skip_newline() {
    if (at("\r\n")) {
      pos_ += 2;
    } else if (peek() == '\n') {
      ++pos_;
    }
  }
  // Blanks, comments and line ends, as they may stand between the elements of an array.
  void skip_space_and_lines() {
    while (true) {
      skip_blanks();
      if (peek() == '#') skip_comment();
      // at_line_end() is also true at the end of the text, where skip_newline() cannot move, so
      // without the first test this would loop forever.
      if (at_end() || !at_line_end()) return;
      skip_newline();
    }
  }
  // After a header or a value only blanks and a comment may follow on the line.
  Status line_rest() {
    skip_blanks();
    if (peek() == '#') skip_comment();
    // On success pos_ rests on the newline itself, which run() records as line_end before stepping
    // over it.
    if (!at_line_end()) return error("expected the end of the line");
    return {};
  }

  std::unexpected<Error> error(std::string_view what) const {
    return fail(ErrorKind::kInvalid, fmt::format("{} at byte {}", what, pos_));
  }

  // Reads parts joined by dots, with blanks allowed around each dot. Trailing blanks are consumed,
  // so callers can test the next character directly.
  Result<std::vector<std::string>> dotted_key() {
    std::vector<std::string> parts;
    while (true) {
      auto part = simple_key();
      if (!part) return std::unexpected(std::move(part.error()));
      parts.push_back(std::move(*part));
      skip_blanks();
      if (peek() != '.') return parts;
      ++pos_;
      skip_blanks();
    }
  }

  Result<std::string> simple_key() {
    if (peek() == '"') return basic_string();
    if (peek() == '\'') return literal_string();
    size_t begin = pos_;
    while (is_bare_key_char(peek()))
      ++pos_;
    if (pos_ == begin) return error("expected a key");
    return std::string(text_.substr(begin, pos_ - begin));
  }

  // Returns the decoded text; keys are compared by it.
  Result<std::string> basic_string() {
    ++pos_;
    std::string out;
    while (true) {
      // A raw line feed cannot stand in a single-line string, so a missing quote is noticed on its
      // own line.
      if (at_end() || peek() == '\n') return error("unterminated string");
      char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      char e = peek(1);
      // Moves past the backslash and the letter, which puts pos_ on the first hex digit for 'u'
      // and 'U'.
      pos_ += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'e':
          out.push_back('\x1B');
          break;
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case 'u':
        case 'U': {
          size_t digits = e == 'u' ? 4 : 8;
          if (pos_ + digits > text_.size()) return error("short unicode escape");
          uint32_t cp = 0;
          const char* first = text_.data() + pos_;
          auto [end, ec] = std::from_chars(first, first + digits, cp, 16);
          // from_chars succeeds on a partial number, so "00G1" would pass as 0 without the check
          // that all digits were used.
          if (ec != std::errc() || end != first + digits) return error("bad unicode escape");
          pos_ += digits;
          append_utf8(out, cp);
          break;
        }
        default:
          return error("bad escape");
      }
    }
  }

  Result<std::string> literal_string() {
    size_t begin = ++pos_;
    while (!at_end() && peek() != '\'' && peek() != '\n')
      ++pos_;
    if (peek() != '\'') return error("unterminated string");
    // The length uses pos_ before the increment, so the closing quote is left out of the result
    // but stepped over.
    return std::string(text_.substr(begin, pos_++ - begin));
  }

  // Steps over a multi-line string; up to two quotes may stand right before the closing three.
  Status multi_line_string(char quote, bool escapes) {
    pos_ += 3;
    const std::string closing(3, quote);
    while (!at_end()) {
      // Skipping the escaped character as well keeps an escaped quote from being taken as part of
      // the closing three.
      if (escapes && peek() == '\\') {
        pos_ += 2;
        continue;
      }
      if (at(closing)) {
        // Takes the whole run of quotes: in """a""""" the first two of the five belong to the
        // text. Stopping after three would leave them behind for line_rest() to reject.
        while (peek() == quote)
          ++pos_;
        return {};
      }
      ++pos_;
    }
    return error("unterminated multi-line string");
  }

  Status value() {
    // Three quotes must be tested before one, or the first two would read as an empty string.
    if (at("\"\"\"")) return multi_line_string('"', true);
    if (at("'''")) return multi_line_string('\'', false);
    if (peek() == '"' || peek() == '\'') {
      auto text = peek() == '"' ? basic_string() : literal_string();
      if (!text) return std::unexpected(std::move(text.error()));
      return {};
    }
    if (peek() == '[') return array();
    if (peek() == '{') return inline_table();
    return scalar();
  }

  // Calls value() for each element, which comes back here for nested arrays, so stack use grows
  // with the nesting depth.
  Status array() {
    ++pos_;
    while (true) {
      skip_space_and_lines();
      // Tested at the top of each pass, so an empty array and a comma before the bracket, as in
      // [1, 2,], both end here.
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      if (auto v = value(); !v) return v;
      skip_space_and_lines();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        return error("expected ',' or ']'");
      }
    }
  }

  // Keys are read just to step over them; entries inside an inline table do not reach the Layout,
  // so set() sees the table as one value.
  Status inline_table() {
    ++pos_;
    while (true) {
      skip_space_and_lines();
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      if (auto key = dotted_key(); !key) return std::unexpected(std::move(key.error()));
      skip_blanks();
      if (peek() != '=') return error("expected '='");
      ++pos_;
      skip_blanks();
      if (auto v = value(); !v) return v;
      skip_space_and_lines();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != '}') {
        return error("expected ',' or '}'");
      }
    }
  }

  // Numbers, booleans, dates and times; a date and a time may be joined by a blank.
  Status scalar() {
    size_t begin = pos_;
    // '\0' is what peek() gives at the end of the text, so it stops the loop there.
    auto ends_token = [](char c) {
      return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' ||
             c == '}' || c == '#';
    };
    while (!ends_token(peek()))
      ++pos_;
    if (pos_ == begin) return error("expected a value");
    std::string_view token = text_.substr(begin, pos_ - begin);
    bool is_date = token.size() == 10 && token[4] == '-' && token[7] == '-';
    // In "1979-05-27 07:32:00" the first token ends at the blank. Two digits and a colon behind it
    // show that a time belongs to the value; otherwise the blank ends it, as before a comment.
    if (is_date && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':') {
      ++pos_;
      while (!ends_token(peek()))
        ++pos_;
    }
    return {};
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::string render_key(std::string_view name) {
  bool bare = !name.empty();
  for (char c : name)
    bare = bare && is_bare_key_char(c);
  // Quoting keeps a name such as "a.b" one key, where bare text would read as two dotted parts. An
  // empty name is quoted too.
  return bare ? std::string(name) : render(Value(std::string(name)));
}

std::string render_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out = fmt::format("{}", d);
  // A float needs a fraction or an exponent, or it would read back as an integer.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string render(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return render_float(*d);
  const auto& s = std::get<std::string>(value);
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<Document> Document::parse(std::string text) {
  // Runs before the library parser, which therefore does not see text that this check refuses.
  if (auto nesting = toml_nesting::check(text); !nesting) return std::unexpected(std::move(nesting.error()));
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(ErrorKind::kInvalid, fmt::format("{} at line {}, column {}", e.description(),
                                                 e.source().begin.line, e.source().begin.column));
  }
  return Document(std::move(text));
}

// Sets one key in a table whose header already exists. A key that is found has its value replaced;
// otherwise a new line is added. Nothing is written when the scan fails or the table is absent.
Result<Document::Outcome> Document::set(std::string_view table, std::string_view name,
                                        const Value& value) {
  auto layout = Scanner(text_).run();
  if (!layout) return std::unexpected(std::move(layout.error()));

  std::optional<size_t> header;
  for (size_t i = 0; i < layout->headers.size(); ++i) {
    const auto& h = layout->headers[i];
    // Matches a plain header with a single part: for "a", neither [a.b] nor [[a]] qualifies.
    if (!h.array_of_tables && h.key.size() == 1 && h.key[0] == table) {
      header = i;
      break;
    }
  }
  if (!header) return Outcome::kNoSuchTable;

  const std::string rendered = render(value);
  const Entry* last = nullptr;
  for (const auto& entry : layout->entries) {
    if (entry.table != *header) continue;
    if (entry.key.size() == 1 && entry.key[0] == name) {
      // In "[a]\nx = 1\n" the range is bytes 7 to 9, so " 1" gives way to " 2". The range runs to
      // the end of the line and covers a comment there too.
      text_.replace(entry.after_equals, entry.line_end - entry.after_equals, " " + rendered);
      return Outcome::kSet;
    }
    last = &entry;
  }

  // New keys go right behind the table's last entry, or behind its header when it has none. Blank
  // lines and comments before the next header stay below the new line.
  size_t at = last != nullptr ? last->next_line : layout->headers[*header].next_line;
  // Copies the line ending found just before the insertion point; without one there, a plain line
  // feed is used.
  bool crlf = at >= 2 && text_.compare(at - 2, 2, "\r\n") == 0;
  std::string newline = crlf ? "\r\n" : "\n";
  std::string line = render_key(name) + " = " + rendered + newline;
  // The table's last line may end the text without a newline of its own.
  if (at > 0 && text_[at - 1] != '\n') line = newline + line;
  text_.insert(at, line);
  return Outcome::kSet;
}

}  // namespace voruduv_studio::utils::toml_edit
