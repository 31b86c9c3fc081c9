#pragma once

#include <string>
#include <string_view>

// The text of an entry's markdown file: front matter, then the body of the last pass that wrote
// it. Values go in as they are, unquoted.
namespace voruduv_studio::worker::entry_markdown {

struct FrontMatter {
  std::string_view id;
  std::string_view stardate;
  std::string_view mode;
  std::string_view capture_surface;  // empty when the entry has none
};

// "---", "schema_version: 1", "uuid: ", "stardate: ", "mode: ", "capture_surface: ", "---", an
// empty line, then the body and one line feed.
std::string render(const FrontMatter& front, std::string_view body);

}  // namespace voruduv_studio::worker::entry_markdown
