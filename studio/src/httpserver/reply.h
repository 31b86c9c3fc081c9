#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace voruduv_studio::httpserver {

// A complete HTTP reply as the frame sends it: guards' refusals, catchers and handlers all end in
// one.
struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Kept back this long before it is written, holding no worker meanwhile.
  std::chrono::milliseconds hold{0};
};

}  // namespace voruduv_studio::httpserver
