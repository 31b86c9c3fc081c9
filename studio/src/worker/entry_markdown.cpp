/*
 * Fills a fixed front matter template; a value with a line break would spill into the next line,
 * since nothing is escaped.
 */
#include "worker/entry_markdown.h"

#include <fmt/format.h>

namespace voruduv_studio::worker::entry_markdown {

std::string render(const FrontMatter& front, std::string_view body) {
  return fmt::format(
      "---\nschema_version: 1\nuuid: {}\nstardate: {}\nmode: {}\ncapture_surface: {}\n---\n\n{}\n",
      front.id, front.stardate, front.mode, front.capture_surface, body);
}

}  // namespace voruduv_studio::worker::entry_markdown
