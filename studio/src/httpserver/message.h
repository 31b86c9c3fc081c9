#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voruduv_studio::httpserver {

// The studio's own HTTP request and response, filled by the transport and the handlers. Plain
// values: one thread uses one at a time.

// Orders header names without regard to ASCII case; transparent, so lookups take a string_view.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view left, std::string_view right) const;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
// Query values by name, decoded.
using Params = std::multimap<std::string, std::string, std::less<>>;
// One "bytes=" range: (first, last), -1 for an open end.
using Range = std::pair<ssize_t, ssize_t>;
using Ranges = std::vector<Range>;

// Where a streamed body goes: `write` returns false once the client is gone; `done` ends it.
struct DataSink {
  DataSink() = default;
  DataSink(const DataSink&) = delete;
  DataSink& operator=(const DataSink&) = delete;

  std::function<bool(const char* data, size_t length)> write;
  std::function<void()> done;
  std::function<bool()> is_writable;
};

// Produces a body from `offset`, `length` bytes at most; false aborts the reply.
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;
// Produces a body of unknown length from `offset`.
using ContentProviderWithoutLength = std::function<bool(size_t offset, DataSink& sink)>;
// Takes the next piece of a request body; false stops the read.
using ContentReceiver = std::function<bool(const char* data, size_t length)>;

// One part of a multipart/form-data body as its headers name it (`content` stays empty: the
// bytes go to a ContentReceiver).
struct MultipartFormData {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using MultipartContentHeader = std::function<bool(const MultipartFormData& part)>;

// Reads a request body that the frame kept aside: whole, or part by part.
class ContentReader {
 public:
  using Reader = std::function<bool(ContentReceiver receiver)>;
  using MultipartReader = std::function<bool(MultipartContentHeader header, ContentReceiver receiver)>;

  ContentReader(Reader reader, MultipartReader multipart_reader)
      : reader_(std::move(reader)), multipart_reader_(std::move(multipart_reader)) {}

  bool operator()(ContentReceiver receiver) const { return reader_(std::move(receiver)); }
  bool operator()(MultipartContentHeader header, ContentReceiver receiver) const {
    return multipart_reader_(std::move(header), std::move(receiver));
  }

 private:
  Reader reader_;
  MultipartReader multipart_reader_;
};

// The header fields a request and a response share.
struct HeaderFields {
  Headers headers;

  bool has_header(std::string_view name) const;
  // The `index`th value of `name`, or empty.
  std::string get_header_value(std::string_view name, size_t index = 0) const;
  size_t get_header_value_count(std::string_view name) const;
  // Adds a value (a name may repeat); ignores a name or value holding CR or LF.
  void set_header(std::string_view name, std::string_view value);
};

struct Request : HeaderFields {
  std::string method;
  std::string path;  // decoded, without the query
  std::string body;

  std::string remote_addr;
  int remote_port = -1;
  std::string local_addr;
  int local_port = -1;

  std::string version;  // "HTTP/1.1"
  std::string target;   // as sent, query included
  Params params;
  Ranges ranges;

  bool has_param(std::string_view name) const;
  std::string get_param_value(std::string_view name, size_t index = 0) const;
  size_t get_param_value_count(std::string_view name) const;

  bool is_multipart_form_data() const;
};

struct Response : HeaderFields {
  // -1 until a handler answers.
  int status = -1;
  std::string body;

  // The body in full, replacing any Content-Type given before.
  void set_content(std::string_view content, std::string_view content_type);
  // A body of `length` bytes, produced as the client takes it.
  void set_content_provider(size_t length, std::string_view content_type,
                            ContentProvider provider);
  // A body of unknown length, sent chunked (HTTP/1.0: until close).
  void set_chunked_content_provider(std::string_view content_type,
                                    ContentProviderWithoutLength provider);

  // The transport waits this long before writing the reply.
  std::chrono::milliseconds hold{0};

  // Set through the calls above and read by the transport.
  size_t content_length_ = 0;
  ContentProvider content_provider_;
  bool is_chunked_content_provider_ = false;
};

}  // namespace voruduv_studio::httpserver
