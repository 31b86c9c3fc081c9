/*
 * Supplies three embedded speech clips and writes them to disk when needed. Each clip's bytes are
 * looked up by file name in the table from embedded(), and both find and seed_probe_clips walk the
 * one list that clips() builds.
 */
#include "handlers/probe_clips.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "utils/files.h"

namespace voruduv_studio::handlers::probe_clips {
namespace {

std::span<const unsigned char> bytes_of(std::string_view file_name) {
  for (const auto& file : embedded()) {
    if (file.name == file_name) return file.bytes;
  }
  return {};
}

}  // namespace

std::span<const Clip> clips() {
  // Built on the first call and kept for the life of the program, so the returned span and the
  // pointers from find stay valid.
  static const std::array<Clip, 3> kClips = {
      Clip{"varrowen", "varrowen.mp3", bytes_of("varrowen.mp3")},
      Clip{"tibb", "tibb.mp3", bytes_of("tibb.mp3")},
      Clip{"quenlo", "quenlo.mp3", bytes_of("quenlo.mp3")},
  };
  return kClips;
}

const Clip* find(std::string_view id) {
  for (const auto& clip : clips()) {
    if (clip.id == id) return &clip;
  }
  return nullptr;
}

Status seed_probe_clips(const std::filesystem::path& probe_dir) {
  if (auto made = utils::files::create_directories_durably(probe_dir); !made)
    return wrap(std::move(made), fmt::format("creating probe dir {}", probe_dir.string()));
  for (const auto& clip : clips()) {
    const std::filesystem::path path = probe_dir / clip.file_name;
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(path, size_ec);
    // A missing file sets size_ec and so is written; for a present one only the size is compared.
    if (!size_ec && size == clip.bytes.size()) continue;
    std::string_view content(reinterpret_cast<const char*>(clip.bytes.data()), clip.bytes.size());
    if (auto written = utils::files::write_atomically(path, content); !written) {
      return wrap(std::move(written), fmt::format("writing probe clip {}", path.string()));
    }
  }
  return {};
}

}  // namespace voruduv_studio::handlers::probe_clips
