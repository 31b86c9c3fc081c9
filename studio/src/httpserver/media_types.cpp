/*
 * Looks up a media type by the extension after a file name's last dot, in a small constant table
 * searched from front to back.
 */
#include "httpserver/media_types.h"

#include <array>
#include <string>
#include <utility>

namespace voruduv_studio::httpserver::media_types {
namespace {

// Entry audio keeps the types its clients already expect, with no type for m4a at all.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTable = {{
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"aac", "audio/aac"},
    {"flac", "audio/flac"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
}};

}  // namespace

std::optional<std::string_view> for_file_name(std::string_view file_name) {
  size_t slash = file_name.find_last_of('/');
  // Dropping the directories first keeps a dot in a folder name from counting: "a.b/track" has no
  // extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  size_t dot = file_name.rfind('.');
  // A name that ends in a dot, such as "take.", counts as having no extension.
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return std::nullopt;
  std::string extension(file_name.substr(dot + 1));
  for (char& c : extension) {
    // Folds ASCII letters by hand, so the locale has no say: "REC.WAV" finds "wav".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [ext, type] : kTable) {
    if (ext == extension) return type;
  }
  return std::nullopt;
}

}  // namespace voruduv_studio::httpserver::media_types
