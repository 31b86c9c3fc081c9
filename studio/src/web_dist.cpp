#include "web_dist.h"

namespace voruduv_studio::web_dist {

// The web interface is not embedded yet, so the set is empty.
const std::map<std::string, std::string, std::less<>>& embedded_files() {
  static const std::map<std::string, std::string, std::less<>> kFiles;
  return kFiles;
}

std::optional<std::string_view> find(std::string_view path) {
  auto found = embedded_files().find(path);
  if (found == embedded_files().end()) return std::nullopt;
  return std::string_view(found->second);
}

}  // namespace voruduv_studio::web_dist
