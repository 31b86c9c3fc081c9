#pragma once

#include "fsroot.h"

namespace voruduv_studio::fsroot::internal {

// rename(2) or a stand-in that fails the way a test needs.
using RenameFn = int (*)(const char* from, const char* to);

Result<fs::path> promote_to_entries_with(RenameFn rename_fn, const fs::path& staged,
                                         const utils::Uuid& id, utils::time::Instant time,
                                         const fs::path& data_root);

}  // namespace voruduv_studio::fsroot::internal
