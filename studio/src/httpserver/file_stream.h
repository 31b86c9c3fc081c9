#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "httpserver/message.h"
#include "utils/files.h"

// Answering with a file from disk, streamed through one small buffer so a long recording never
// sits in memory.
namespace voruduv_studio::httpserver::file_stream {

// Streams `length` bytes from `offset` of the open file, with exactly one Content-Type header
// for a typed file and none for an untyped one. A file cut short under the answer ends the
// connection instead of padding it.
void stream(utils::files::UniqueFd fd, uint64_t offset, uint64_t length,
            std::optional<std::string_view> type, Response& response);

}  // namespace voruduv_studio::httpserver::file_stream
