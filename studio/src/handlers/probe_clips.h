#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "utils/embedded.h"
#include "utils/error.h"

// The three speech clips of the speech probe, compiled into the program and written to the
// probe directory when needed.
namespace voruduv_studio::handlers::probe_clips {

struct Clip {
  std::string_view id;
  std::string_view file_name;
  std::span<const unsigned char> bytes;
};

// "varrowen", "tibb", "quenlo", in that order.
std::span<const Clip> clips();
// The clip with exactly this id (case counts), or null.
const Clip* find(std::string_view id);

// Creates the directory and writes each clip that is missing or whose size is not the clip's
// (what an interrupted copy leaves), through a temporary sibling so that no reader ever sees a
// part of one. A complete clip file is left alone. Stops at the first failure, whose outermost
// phrase is "creating probe dir <path>" or "writing probe clip <path>".
Status seed_probe_clips(const std::filesystem::path& probe_dir);

// The generated table of the embedded clip files.
std::span<const utils::EmbeddedFile> embedded();

}  // namespace voruduv_studio::handlers::probe_clips
