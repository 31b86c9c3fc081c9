/*
 * Implements lookups and body setters for the request and response values. Headers and query
 * parameters are multimaps, so both share the helpers that pick the nth value or count values of
 * one name. The body setters only record content, or a provider and its length, in the response;
 * the transport reads those fields later.
 */
#include "httpserver/message.h"

#include <algorithm>
#include <iterator>

namespace voruduv_studio::httpserver {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A CR or LF would let a value end the header line and start another.
bool breaks_line(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

template <typename Map>
std::string value_at(const Map& map, std::string_view name, size_t index) {
  // Equal keys keep their insertion order in a multimap, so index 0 is the value added first. An
  // index past the end gives an empty string, which looks the same as an empty value; `has_header`
  // or the count tells them apart.
  auto [it, end] = map.equal_range(name);
  for (; it != end; ++it) {
    if (index-- == 0) return it->second;
  }
  return {};
}

template <typename Map>
size_t count(const Map& map, std::string_view name) {
  auto [it, end] = map.equal_range(name);
  return static_cast<size_t>(std::distance(it, end));
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view left, std::string_view right) const {
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                      [](char a, char b) {
                                        // Compares as unsigned so that bytes above 127 sort the
                                        // same whether or not `char` is signed on the platform.
                                        return static_cast<unsigned char>(lower(a)) <
                                               static_cast<unsigned char>(lower(b));
                                      });
}

bool HeaderFields::has_header(std::string_view name) const { return headers.contains(name); }

std::string HeaderFields::get_header_value(std::string_view name, size_t index) const {
  return value_at(headers, name, index);
}

size_t HeaderFields::get_header_value_count(std::string_view name) const {
  return count(headers, name);
}

void HeaderFields::set_header(std::string_view name, std::string_view value) {
  // The field is dropped without a sign to the caller, so a value built from outside input may not
  // arrive.
  if (breaks_line(name) || breaks_line(value)) return;
  headers.emplace(std::string(name), std::string(value));
}

bool Request::has_param(std::string_view name) const { return params.contains(name); }

std::string Request::get_param_value(std::string_view name, size_t index) const {
  return value_at(params, name, index);
}

size_t Request::get_param_value_count(std::string_view name) const { return count(params, name); }

bool Request::is_multipart_form_data() const {
  // Tests only the start, because a boundary parameter follows the type.
  return get_header_value("Content-Type").starts_with("multipart/form-data");
}

void Response::set_content(std::string_view content, std::string_view content_type) {
  body.assign(content);
  // `set_header` adds rather than replaces, so without this a second call would leave two
  // Content-Type headers.
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
}

void Response::set_content_provider(size_t length, std::string_view content_type,
                                    ContentProvider provider) {
  // Unlike `set_content`, this keeps a Content-Type set earlier and adds another beside it.
  set_header("Content-Type", content_type);
  content_length_ = length;
  // A body of zero bytes needs no producer, so the provider is not stored.
  if (length > 0) content_provider_ = std::move(provider);
  is_chunked_content_provider_ = false;
}

void Response::set_chunked_content_provider(std::string_view content_type,
                                            ContentProviderWithoutLength provider) {
  set_header("Content-Type", content_type);
  content_length_ = 0;
  // Wraps the provider to fit the common signature by dropping the length argument; the flag
  // below, not the zero length, marks the body as chunked.
  content_provider_ = [provider = std::move(provider)](size_t offset, size_t, DataSink& sink) {
    return provider(offset, sink);
  };
  is_chunked_content_provider_ = true;
}

}  // namespace voruduv_studio::httpserver
