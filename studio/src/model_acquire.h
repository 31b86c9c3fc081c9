#pragma once

#include <filesystem>
#include <string>

#include "utils/error.h"

namespace voruduv_studio::model_acquire {

// The file's SHA-256 as 64 lowercase hexadecimal characters, read in 8 KiB pieces so a model of
// several gigabytes never sits in memory. Fails with "opening <path> for hashing" or
// "hashing file" over the operating system's error. Blocking I/O.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace voruduv_studio::model_acquire
