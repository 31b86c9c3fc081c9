/*
 * Checks how requests and responses store headers, query values and body providers, without a
 * socket. Values go in through the setters or the params map and are read back by name and index.
 * The provider test also calls a stored provider with a hand-made sink to see what reaches the
 * callback.
 */
#include "httpserver/message.h"

#include <string>

#include <gtest/gtest.h>

namespace voruduv_studio::httpserver {
namespace {

TEST(Message, HeaderNamesMatchInAnyCaseAndKeepEveryValue) {
  Request request;
  request.set_header("X-Upload-Token", "one");
  // set_header adds a value and doesn't replace: one stays at index 0, the default, and two lands
  // at index 1.
  request.set_header("x-upload-token", "two");
  EXPECT_TRUE(request.has_header("X-UPLOAD-TOKEN"));
  EXPECT_EQ(request.get_header_value_count("x-Upload-token"), 2u);
  EXPECT_EQ(request.get_header_value("X-Upload-Token"), "one");
  EXPECT_EQ(request.get_header_value("X-Upload-Token", 1), "two");
  EXPECT_EQ(request.get_header_value("X-Upload-Token", 2), "");
  EXPECT_FALSE(request.has_header("Host"));
}

TEST(Message, AHeaderThatWouldBreakItsLineIsDropped) {
  Response response;
  for (const char* value : {"a\r\nSet-Cookie: x=1", "a\nb", "a\rb"}) {
    SCOPED_TRACE(value);
    response.set_header("X-Test", value);
    // The same text is tried as a name too. A lone CR or LF is enough for either to be dropped.
    response.set_header(value, "v");
  }
  EXPECT_TRUE(response.headers.empty());
}

TEST(Message, SetContentReplacesTheContentTypeOnly) {
  Response response;
  response.set_header("Content-Type", "text/plain");
  response.set_header("Cache-Control", "no-store");
  // Since set_header only adds, set_content has to remove the old type first, or the count below
  // would be 2.
  response.set_content("{}", "application/json");
  EXPECT_EQ(response.body, "{}");
  EXPECT_EQ(response.get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(response.get_header_value("Cache-Control"), "no-store");
}

TEST(Message, QueryValuesAreCountedPerName) {
  Request request;
  request.params.emplace("tag", "a");
  request.params.emplace("tag", "b");
  EXPECT_TRUE(request.has_param("tag"));
  EXPECT_FALSE(request.has_param("Tag"));
  EXPECT_EQ(request.get_param_value_count("tag"), 2u);
  EXPECT_EQ(request.get_param_value("tag", 1), "b");
}

TEST(Message, ProvidersRecordHowTheBodyIsSent) {
  Response fixed;
  fixed.set_content_provider(4, "audio/wav", [](size_t, size_t, DataSink&) { return true; });
  EXPECT_EQ(fixed.content_length_, 4u);
  EXPECT_TRUE(fixed.content_provider_);
  EXPECT_FALSE(fixed.is_chunked_content_provider_);

  Response empty;
  // A length of zero stores no provider, so the callback can't be relied on to run for an empty
  // body.
  empty.set_content_provider(0, "audio/wav", [](size_t, size_t, DataSink&) { return true; });
  EXPECT_FALSE(empty.content_provider_);

  Response chunked;
  size_t seen = 0;
  chunked.set_chunked_content_provider("text/event-stream", [&](size_t offset, DataSink& sink) {
    seen = offset;
    return sink.write("x", 1);
  });
  EXPECT_TRUE(chunked.is_chunked_content_provider_);
  EXPECT_EQ(chunked.get_header_value("Content-Type"), "text/event-stream");
  std::string written;
  DataSink sink;
  sink.write = [&](const char* data, size_t length) {
    written.append(data, length);
    return true;
  };
  // The chunked callback is kept behind the three-argument form: offset 5 is passed on and the
  // length, 0 here, is not.
  EXPECT_TRUE(chunked.content_provider_(5, 0, sink));
  EXPECT_EQ(seen, 5u);
  EXPECT_EQ(written, "x");
}

}  // namespace
}  // namespace voruduv_studio::httpserver
