/*
 * Decodes the pieces of HTTP that arrive as text or as a byte stream: URLs, queries, range
 * headers, multipart form bodies and chunked bodies. The free functions hold no state and turn one
 * string into one result. The two parsers are fed bytes as they arrive and keep their position
 * between calls, so a delimiter or line may be split at any point across feeds. Decoded bytes go
 * out through callbacks while the body is still arriving. A parser that has failed stays failed,
 * and one that is done takes no more input.
 */
#include "httpserver/wire.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "utils/text.h"

namespace voruduv_studio::httpserver::wire {
namespace {

// Also caps how much is buffered while the blank line that ends a part's headers has not arrived.
constexpr size_t kPartHeaderLimit = 8 << 10;
// A chunk-size line with its extensions, and all trailer lines together.
constexpr size_t kChunkLineLimit = 4 << 10;
constexpr size_t kTrailerLimit = 16 << 10;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `count` hex digits or nothing: "2F" gives 2 * 16 + 15 = 47, while a short or
// non-hex run gives nullopt.
std::optional<unsigned> hex_run(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = 0; i < count; ++i) {
    int digit = hex_value(text[at + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// Three bytes are enough because the caller passes four hex digits, at most 0xFFFF. For example
// 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Calls `fn` with each trimmed, non-blank piece of `text` between `separator`s.
template <typename Fn>
void split(std::string_view text, char separator, Fn fn) {
  size_t start = 0;
  // `<=` lets `start` equal the size after a trailing separator; the last step moves it to size +
  // 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = utils::text::trim(text.substr(start, end - start));
    if (!piece.empty()) fn(piece);
    start = end + 1;
  }
}

// Removes one surrounding pair of quotes. A lone quote stays, and backslash escapes are left as
// they are.
std::string unquote(std::string_view value) {
  value = utils::text::trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// Returns -1 for an empty bound. Negative numbers are refused, so -1 can only mean "absent";
// trailing characters and overflow give nullopt.
std::optional<ssize_t> parse_offset(std::string_view text) {
  if (text.empty()) return -1;
  ssize_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

// A malformed escape is copied through literally instead of failing. Output is not decoded again,
// so "%2541" yields "%41", and "%00" puts a zero byte in the result.
std::string decode_url(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 1 < text.size() && text[i + 1] == 'u') {
      if (auto code = hex_run(text, i + 2, 4)) {
        append_utf8(out, *code);
        // With the loop's own increment this skips all six characters of "%uXXXX".
        i += 5;
        continue;
      }
    } else if (c == '%') {
      if (auto code = hex_run(text, i + 1, 2)) {
        out.push_back(static_cast<char>(*code));
        i += 2;
        continue;
      }
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Splits before decoding, so an encoded "%26" or "%3D" remains part of a key or value. Repeats are
// compared in raw form: "a=1&a=1" is added once, but "a=1&a=%31" is passed on twice.
void parse_query(std::string_view query, Params& params) {
  std::set<std::string_view> seen;
  split(query, '&', [&](std::string_view pair) {
    if (!seen.insert(pair).second) return;
    std::string_view key;
    std::string_view value;
    bool have_key = false;
    split(pair, '=', [&](std::string_view piece) {
      if (!have_key) {
        key = piece;
        have_key = true;
      } else {
        value = piece;
      }
    });
    if (!key.empty()) params.emplace(decode_url(key, true), decode_url(value, true));
  });
}

// Accepts a single range, with -1 for a missing side: "bytes=500-" gives {500, -1} and
// "bytes=-200" gives {-1, 200}. Nothing is checked against the content's size here, so the caller
// has to do that.
std::optional<Range> parse_range(std::string_view header) {
  header = utils::text::trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = utils::text::trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_offset(utils::text::trim(spec.substr(0, dash)));
  auto last = parse_offset(utils::text::trim(spec.substr(dash + 1)));
  if (!first || !last || (*first < 0 && *last < 0)) return std::nullopt;
  if (*first >= 0 && *last >= 0 && *last < *first) return std::nullopt;
  return Range{*first, *last};
}

std::string multipart_boundary(std::string_view content_type) {
  // The lowered copy is only for searching. The boundary is cut from the original at the same
  // offset, because its case matters when matching the body.
  std::string lowered = utils::text::ascii_lower(content_type);
  if (!utils::text::trim(lowered).starts_with("multipart/form-data")) return {};
  size_t at = lowered.find("boundary=");
  if (at == std::string::npos) return {};
  std::string_view rest = content_type.substr(at + 9);
  rest = rest.substr(0, rest.find(';'));
  return unquote(rest);
}

// The first delimiter has no leading line break because a body may open with it. Later ones
// include it, so the CRLF before a boundary is not delivered as part data.
MultipartParser::MultipartParser(std::string boundary, MultipartContentHeader on_header,
                                 ContentReceiver on_data)
    : first_delimiter_("--" + boundary + "\r\n"),
      delimiter_("\r\n--" + boundary),
      on_header_(std::move(on_header)),
      on_data_(std::move(on_data)) {
  if (boundary.empty()) state_ = State::kFailed;
}

// Fails when the part lacks a form-data disposition or when the header callback refuses it. Lines
// without a colon are skipped.
bool MultipartParser::parse_headers(std::string_view block) {
  MultipartFormData part;
  bool disposition = false;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find("\r\n", start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    start = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = utils::text::ascii_lower(utils::text::trim(line.substr(0, colon)));
    std::string_view value = utils::text::trim(line.substr(colon + 1));
    if (name == "content-type") {
      part.content_type = std::string(value);
    } else if (name == "content-disposition") {
      bool form_data = false;
      split(value, ';', [&](std::string_view param) {
        size_t eq = param.find('=');
        std::string key = utils::text::ascii_lower(utils::text::trim(param.substr(0, eq)));
        if (eq == std::string_view::npos) {
          if (key == "form-data") form_data = true;
          return;
        }
        if (key == "name") part.name = unquote(param.substr(eq + 1));
        if (key == "filename") part.filename = unquote(param.substr(eq + 1));
      });
      disposition = form_data;
    }
  }
  if (!disposition) return false;
  return on_header_(part);
}

// `at` marks how much of `buffer_` is consumed; each pass changes state or stops to wait for more
// bytes. One part's body may reach `on_data_` in several pieces, or in none if empty, and the
// pointer is valid only during the call. No callback marks the end of a part.
bool MultipartParser::feed(const char* data, size_t length) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kDone) return true;  // an epilogue is ignored
  buffer_.append(data, length);
  size_t at = 0;
  auto fail = [this] {
    state_ = State::kFailed;
    // Invalidates `rest`, so callers return at once.
    buffer_.clear();
    return false;
  };
  while (true) {
    std::string_view rest = std::string_view(buffer_).substr(at);
    if (state_ == State::kStart) {
      // A preamble before the first boundary is skipped.
      size_t found = rest.find(first_delimiter_);
      if (found == std::string_view::npos) {
        // The tail may be the start of a delimiter split across feeds, so one byte less than its
        // length is kept.
        size_t keep = std::min(rest.size(), first_delimiter_.size() - 1);
        at += rest.size() - keep;
        break;
      }
      at += found + first_delimiter_.size();
      state_ = State::kHeaders;
    } else if (state_ == State::kHeaders) {
      size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kPartHeaderLimit) return fail();
        break;
      }
      if (end > kPartHeaderLimit || !parse_headers(rest.substr(0, end))) return fail();
      at += end + 4;
      state_ = State::kBody;
    } else if (state_ == State::kBody) {
      size_t found = rest.find(delimiter_);
      size_t usable = found;
      if (found == std::string_view::npos) {
        // Holds back a possible partial delimiter. With boundary "x" the delimiter is 5 bytes, so
        // of 12 buffered bytes 8 are delivered and 4 wait.
        usable = rest.size() >= delimiter_.size() ? rest.size() - (delimiter_.size() - 1) : 0;
      }
      if (usable > 0 && !on_data_(rest.data(), usable)) return fail();
      at += usable;
      if (found == std::string_view::npos) break;
      at += delimiter_.size();
      state_ = State::kAfterBoundary;
    } else if (state_ == State::kAfterBoundary) {
      // Two bytes are needed to recognise the closing "--".
      if (rest.size() < 2) break;
      if (rest.starts_with("--")) {
        state_ = State::kDone;
        buffer_.clear();
        return true;
      }
      // Transport padding after a delimiter is allowed before its line break.
      size_t line_end = rest.find("\r\n");
      if (line_end == std::string_view::npos) {
        if (rest.size() > 256) return fail();
        break;
      }
      // Other text here means the boundary was only a prefix, as "--xy" is for "x", and the body
      // is rejected.
      if (!utils::text::trim(rest.substr(0, line_end)).empty()) return fail();
      at += line_end + 2;
      state_ = State::kHeaders;
    } else {
      break;
    }
  }
  buffer_.erase(0, at);
  return true;
}

// Handles one line, already without its CRLF, according to the current step: the empty line after
// chunk data, a trailer line, or a chunk size. Trailer contents are dropped, and an empty trailer
// line completes the body.
bool ChunkedDecoder::take_line(std::string_view line) {
  if (step_ == Step::kDataEnd) {
    if (!line.empty()) return false;
    step_ = Step::kSize;
    return true;
  }
  if (step_ == Step::kTrailer) {
    if (line.empty()) state_ = State::kDone;
    return true;
  }
  std::string_view size = line.substr(0, line.find(';'));
  while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
  // Fifteen hex digits are 60 bits, so the sum below cannot overflow. "1a;x=y" gives 1 * 16 + 10 =
  // 26.
  if (size.empty() || size.size() > 15) return false;
  uint64_t value = 0;
  for (char c : size) {
    int digit = hex_value(c);
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  left_ = value;
  step_ = value == 0 ? Step::kTrailer : Step::kData;
  return true;
}

// Returns the number of bytes consumed. After the final line this can be less than `length`, and
// the remainder belongs to whatever follows the body. Chunk data is passed straight from the
// caller's buffer; only line text is stored.
size_t ChunkedDecoder::feed(const char* data, size_t length,
                            const std::function<void(const char*, size_t)>& on_data) {
  size_t at = 0;
  while (at < length && state_ == State::kMore) {
    if (step_ == Step::kData) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(left_, length - at));
      on_data(data + at, take);
      at += take;
      left_ -= take;
      if (left_ == 0) step_ = Step::kDataEnd;
      continue;
    }
    char c = data[at++];
    if (step_ == Step::kTrailer) ++trailer_bytes_;
    if (c == '\n') {
      // Only CRLF ends a line: a bare LF is read differently by other parsers.
      if (line_.empty() || line_.back() != '\r') {
        state_ = State::kFailed;
        break;
      }
      line_.pop_back();
      // `take_line` may also set the state to done, which ends the loop right after this line.
      if (!take_line(line_)) state_ = State::kFailed;
      line_.clear();
      continue;
    }
    line_.push_back(c);
    if (line_.size() > kChunkLineLimit || trailer_bytes_ > kTrailerLimit) state_ = State::kFailed;
  }
  return at;
}

}  // namespace voruduv_studio::httpserver::wire
