#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/message.h"

namespace voruduv_studio::httpserver::wire {

// Percent-decoding as browsers encode ("%uXXXX" too); "+" becomes a space only in query parts.
std::string decode_url(std::string_view text, bool plus_is_space);

// Splits a query into `params`: "&"-separated, blank and repeated identical pairs skipped,
// keys and values decoded.
void parse_query(std::string_view query, Params& params);

// One "bytes=" range: (first, last) with -1 for an open end, as the request's `ranges` holds it.
// Absent for anything but a single well-formed range.
std::optional<Range> parse_range(std::string_view header);

// The boundary named by a multipart/form-data Content-Type, or empty.
std::string multipart_boundary(std::string_view content_type);

// A multipart/form-data body parsed as it arrives: each part's headers go to `on_header`, its
// bytes to `on_data` in pieces. Either callback returning false stops the parse.
class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartContentHeader on_header, ContentReceiver on_data);
  bool feed(const char* data, size_t length);
  // True when the closing boundary was seen and nothing failed.
  bool finish() const { return state_ == State::kDone; }

 private:
  enum class State { kStart, kHeaders, kBody, kAfterBoundary, kDone, kFailed };
  bool parse_headers(std::string_view block);

  std::string first_delimiter_;  // "--boundary\r\n"
  std::string delimiter_;        // "\r\n--boundary"
  MultipartContentHeader on_header_;
  ContentReceiver on_data_;
  std::string buffer_;
  State state_ = State::kStart;
};

// A chunked request body decoded as it arrives: chunk sizes in hexadecimal, extensions skipped,
// lines ended by CRLF only, trailers read and dropped. Every line is bounded, so a body is only
// ever as large as its data.
class ChunkedDecoder {
 public:
  enum class State { kMore, kDone, kFailed };

  // Takes what it can of `data`, passing the body's bytes to `on_data` in pieces; stops at the end
  // of the body, so whatever follows it (a pipelined request) is left. How many bytes it took.
  size_t feed(const char* data, size_t length,
              const std::function<void(const char*, size_t)>& on_data);
  State state() const { return state_; }

 private:
  enum class Step { kSize, kData, kDataEnd, kTrailer };
  bool take_line(std::string_view line);

  Step step_ = Step::kSize;
  State state_ = State::kMore;
  std::string line_;
  uint64_t left_ = 0;
  size_t trailer_bytes_ = 0;
};

}  // namespace voruduv_studio::httpserver::wire
