/*
 * Runs a table of file names through for_file_name and checks that the media type comes from the
 * text after the last dot of the last path segment, in any letter case, or is absent.
 */
#include "httpserver/media_types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace voruduv_studio::httpserver::media_types {
namespace {

TEST(MediaTypes, ByExtensionWithoutRegardToCase) {
  struct Case {
    std::string name;
    std::optional<std::string> type;
  } cases[] = {
      {"audio.wav", "audio/wav"},
      {"AUDIO.WAV", "audio/wav"},
      {"a.Ogg", "audio/ogg"},
      {"a.mp3", "audio/mpeg"},
      {"a.mp4", "video/mp4"},
      {"a.aac", "audio/aac"},
      {"a.flac", "audio/flac"},
      {"a.weba", "audio/webm"},
      {"a.webm", "video/webm"},
      {"dir.wav/audio.m4a", std::nullopt},
      {"a.M4A", std::nullopt},
      {"a.xyz", std::nullopt},
      {"noextension", std::nullopt},
      {"trailing.", std::nullopt},
      {"dir.mp3/plain", std::nullopt},
      {"/data/entries/2026/06/01/x/audio.tar.mp3", "audio/mpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto type = for_file_name(c.name);
    // A fatal check, because the comparison below dereferences both optionals; a row such as a.M4A
    // expects no type and then compares nothing further.
    ASSERT_EQ(type.has_value(), c.type.has_value());
    if (c.type) {
      EXPECT_EQ(*type, *c.type);
    }
  }
}

}  // namespace
}  // namespace voruduv_studio::httpserver::media_types
