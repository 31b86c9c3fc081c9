#pragma once

#include <span>
#include <string_view>

namespace voruduv_studio::utils {

// A file compiled into the program (see cmake/EmbedFiles.cmake); lives as long as the program.
struct EmbeddedFile {
  std::string_view name;  // its path relative to the embedded folder
  std::span<const unsigned char> bytes;
};

}  // namespace voruduv_studio::utils
