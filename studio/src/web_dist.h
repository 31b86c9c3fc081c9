#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// The web interface files built into the binary, by path inside the web dist ("entry/index.html").
namespace voruduv_studio::web_dist {

const std::map<std::string, std::string, std::less<>>& embedded_files();
std::optional<std::string_view> find(std::string_view path);

}  // namespace voruduv_studio::web_dist
