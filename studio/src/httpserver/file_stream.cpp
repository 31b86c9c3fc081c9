/*
 * Hands the response a provider that reads the open file piece by piece as the transport asks for
 * more. The descriptor and one 64 KiB buffer live as long as the provider does.
 */
#include "httpserver/file_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace voruduv_studio::httpserver::file_stream {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

void stream(utils::files::UniqueFd fd, uint64_t offset, uint64_t length,
            std::optional<std::string_view> type, Response& response) {
  // A `std::function` must be copyable and the descriptor can only be moved, so copies of the
  // provider share it.
  auto owned = std::make_shared<utils::files::UniqueFd>(std::move(fd));
  auto buffer = std::make_shared<std::vector<char>>(kReadChunk);
  response.set_content_provider(
      static_cast<size_t>(length), std::string(type.value_or("")),
      [owned, buffer, offset](size_t at, size_t want, DataSink& sink) {
        size_t chunk = std::min(want, buffer->size());
        ssize_t got = 0;
        do {
          // `at` counts from the start of the body, not of the file: with `offset` 1000 and `at`
          // 65536 the read begins at byte 66536. `pread` leaves the descriptor's own position
          // alone.
          got = ::pread(owned->get(), buffer->data(), chunk, static_cast<off_t>(offset + at));
        } while (got < 0 && errno == EINTR);
        // Zero means the file ended before the promised length; failing here keeps the client from
        // taking a short body as complete.
        if (got <= 0) return false;
        return sink.write(buffer->data(), static_cast<size_t>(got));
      });
  // The provider adds its own header; an empty value tells the transport to send none at all.
  response.headers.erase("Content-Type");
  response.headers.emplace("Content-Type", std::string(type.value_or("")));
}

}  // namespace voruduv_studio::httpserver::file_stream
