/*
 * Runs a multipart form parser over complete and broken bodies and checks which parts come out and
 * whether the body is accepted. A helper cuts each body into pieces, feeds them in order and
 * gathers what the two callbacks deliver, so one table of cases serves several piece sizes.
 * Separate tests cover a callback that stops the parse and the reading of the boundary from a
 * Content-Type value.
 */
#include "httpserver/wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace voruduv_studio::httpserver::wire {
namespace {

struct Part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
  // Compares all four fields, which lets whole vectors of parts be checked with one EXPECT_EQ.
  bool operator==(const Part&) const = default;
};

struct Parsed {
  std::vector<Part> parts;
  // True only when no feed was refused and finish() accepted the end of the body.
  bool ok = false;
};

// Feeds `body` in pieces of `piece` bytes (0: whole); the outcome must not depend on the cuts.
Parsed parse(const std::string& boundary, const std::string& body, size_t piece) {
  Parsed parsed;
  MultipartParser parser(
      boundary,
      [&](const MultipartFormData& part) {
        parsed.parts.push_back({part.name, part.filename, part.content_type, {}});
        return true;
      },
      [&](const char* data, size_t length) {
        // Data belongs to the part announced last, so the header callback has to run first.
        // Appending lets one part's data arrive over several calls.
        parsed.parts.back().data.append(data, length);
        return true;
      });
  bool fed = true;
  // An empty body leaves the piece at 0, but the loop below then never runs, so it cannot spin.
  if (piece == 0) piece = body.size();
  for (size_t at = 0; fed && at < body.size(); at += piece) {
    // The last piece may be shorter: 10 bytes in pieces of 3 go in as 3, 3, 3 and 1. A refusal
    // ends the loop, and finish() is then not called.
    fed = parser.feed(body.data() + at, std::min(piece, body.size() - at));
  }
  parsed.ok = fed && parser.finish();
  return parsed;
}

// Ends with the blank line that closes the part's headers, so whatever a case appends starts as
// data.
constexpr const char* kField = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";

TEST(MultipartParser, ParsesWellFormedBodiesAndRefusesBrokenOnesHoweverTheyArrive) {
  const std::string large_header(9000, 'x');
  struct Case {
    const char* name;
    std::string boundary;
    std::string body;
    bool ok;
    // For a refused body only the number of parts and their names are compared, not the data
    // listed here.
    std::vector<Part> parts;
  };
  const std::vector<Case> cases = {
      {"field and file", "b",
       std::string(kField) +
           "x\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"r.wav\"\r\n"
           "Content-Type: audio/wav\r\n\r\nRIFF\r\n--b--\r\n",
       true,
       {{"a", "", "", "x"}, {"f", "r.wav", "audio/wav", "RIFF"}}},
      {"preamble and epilogue", "b", "ignored\r\n" + std::string(kField) + "x\r\n--b--\r\nafter",
       true, {{"a", "", "", "x"}}},
      {"header names and disposition in any case", "b",
       "--b\r\nCONTENT-DISPOSITION: Form-Data; NAME=\"a\"\r\n\r\nx\r\n--b--", true,
       {{"a", "", "", "x"}}},
      {"near-boundary bytes stay data", "b", std::string(kField) + "a\r\n-b\r\n--c\r\n--b--", true,
       {{"a", "", "", "a\r\n-b\r\n--c"}}},
      {"empty part", "b", std::string(kField) + "\r\n--b--", true, {{"a", "", "", ""}}},
      {"padding after a delimiter", "b",
       std::string(kField) + "x\r\n--b  \r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n"
                             "y\r\n--b--",
       true, {{"a", "", "", "x"}, {"c", "", "", "y"}}},
      {"no closing delimiter", "b", std::string(kField) + "x", false, {{"a", "", "", ""}}},
      {"no first delimiter", "b", "Content-Disposition: form-data; name=\"a\"\r\n\r\nx", false, {}},
      {"no disposition", "b", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", false, {}},
      {"disposition not form-data", "b",
       "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--", false, {}},
      {"text after a delimiter", "b", std::string(kField) + "x\r\n--bjunk\r\n--b--", false,
       {{"a", "", "", "x"}}},
      {"part headers over the limit", "b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + large_header +
           "\r\n\r\nx\r\n--b--",
       false, {}},
      {"empty boundary", "", std::string(kField) + "x\r\n--b--", false, {}},
  };
  for (const Case& c : cases) {
    // The delimiter "\r\n--b" is five bytes long, so pieces of 1 and 3 always split it.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
      SCOPED_TRACE(::testing::Message() << c.name << " in pieces of " << piece);
      Parsed parsed = parse(c.boundary, c.body, piece);
      EXPECT_EQ(parsed.ok, c.ok);
      // A body that gets refused may have delivered the start of its first part's data.
      if (c.ok) {
        EXPECT_EQ(parsed.parts, c.parts);
      } else {
        // A wrong count leaves the test here, before the loop below could index past the end of
        // the parsed parts.
        ASSERT_EQ(parsed.parts.size(), c.parts.size());
        for (size_t i = 0; i < c.parts.size(); ++i) EXPECT_EQ(parsed.parts[i].name, c.parts[i].name);
      }
    }
  }
}

TEST(MultipartParser, ACallbackThatRefusesStopsTheParse) {
  int headers = 0;
  // Accepts the first part (1 < 2) and refuses the second (2 < 2 is false).
  MultipartParser parser(
      "b", [&](const MultipartFormData&) { return ++headers < 2; },
      [](const char*, size_t) { return true; });
  std::string body = std::string(kField) + "x\r\n" + std::string(kField) + "y\r\n--b--";
  EXPECT_FALSE(parser.feed(body.data(), body.size()));
  // A refusal is final: finish() fails too, and the count below shows no further header callback.
  EXPECT_FALSE(parser.finish());
  EXPECT_EQ(headers, 2);
}

TEST(MultipartBoundary, ReadsTheBoundaryOfAFormContentTypeOnly) {
  struct Case {
    const char* content_type;
    const char* boundary;
  };
  // An empty result stands both for a form without a boundary and for another content type; the
  // parser test above expects an empty boundary to be refused.
  const Case cases[] = {
      {"multipart/form-data; boundary=xyz", "xyz"},
      {"Multipart/Form-Data; BOUNDARY=\"a b\"; charset=utf-8", "a b"},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=xyz", ""},
      {"application/json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary);
  }
}

}  // namespace
}  // namespace voruduv_studio::httpserver::wire
