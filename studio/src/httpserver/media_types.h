#pragma once

#include <optional>
#include <string_view>

// The frame's table of media types by file extension for the files it serves from disk.
namespace voruduv_studio::httpserver::media_types {

// The media type of a file name's extension, compared without regard to ASCII case; none for an
// extension the table lacks (m4a among them) or a name without one.
std::optional<std::string_view> for_file_name(std::string_view file_name);

}  // namespace voruduv_studio::httpserver::media_types
