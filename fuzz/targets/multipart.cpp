// The upload route's multipart form reader. The first line is the request's Content-Type (the
// boundary comes from it), the next byte how the body is cut into reads, the rest the body.
#include <unistd.h>

#include <filesystem>

#include "handlers/upload/form.h"
#include "httpserver/wire.h"
#include "input.h"

using namespace voruduv_studio;

namespace {

// Made once, on the first call, and reused by later runs in the same process. The process id in
// the name keeps fuzzers running side by side out of each other's files.
const std::filesystem::path& tmp_dir() {
  static const std::filesystem::path dir = [] {
    auto made = std::filesystem::temp_directory_path() / ("ostrelle-fuzz-form-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrelle_fuzz::Input in(data, size);
  const std::string content_type(in.line());
  // Between 1 and 64 bytes per read: a byte of 0 gives 1, 63 gives 64 and 64 gives 1 again. It
  // must not be 0, or the loop in feed would not advance.
  const size_t piece = in.byte() % 64 + 1;
  const std::string_view body = in.rest();

  httpserver::Request request;
  request.method = "POST";
  request.path = "/upload";
  request.set_header("Content-Type", content_type);
  request.set_header("Content-Length", std::to_string(body.size()));
  // Each call starts again at the front of the body. A body of 10 bytes with a piece of 4 arrives
  // as 4, 4 and 2. A receiver that returns false ends the reading, and the caller sees the
  // failure.
  auto feed = [&](const httpserver::ContentReceiver& receiver) {
    for (size_t at = 0; at < body.size(); at += piece) {
      if (!receiver(body.data() + at, std::min(piece, body.size() - at))) return false;
    }
    return true;
  };
  const std::string boundary = httpserver::wire::multipart_boundary(content_type);
  httpserver::ContentReader reader(
      [&](httpserver::ContentReceiver receiver) { return feed(receiver); },
      [&](httpserver::MultipartContentHeader header, httpserver::ContentReceiver receiver) {
        httpserver::wire::MultipartParser parser(boundary, std::move(header), std::move(receiver));
        // The parser is asked to finish only after it has taken every piece.
        return feed([&parser](const char* d, size_t n) { return parser.feed(d, n); }) &&
               parser.finish();
      });
  auto form = handlers::upload::read_form(request, reader, tmp_dir());
  if (form) (void)handlers::upload::audio_extension(*form);
  return 0;
}
