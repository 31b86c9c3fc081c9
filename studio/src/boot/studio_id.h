#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace voruduv_studio::boot {

// The studio's one name that survives restarts: `configured` when not empty, else the trimmed
// content of "studio_id.txt" in the data root, else a new v4 UUID written there atomically (so a
// crash while writing never leaves a torn id behind).
Result<std::string> resolve_studio_id(std::string_view configured,
                                      const std::filesystem::path& data_root);

}  // namespace voruduv_studio::boot
