#pragma once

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
};

}  // namespace voruduv_studio::httpserver
