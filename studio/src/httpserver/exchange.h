#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "httpserver/route.h"
#include "utils/files.h"

namespace voruduv_studio::httpserver {

// One request and its reply as they pass between the transport and the frame.
struct Exchange {
  Request request;
  Response response;
  // The body's declared length (no Content-Length: none); a chunked body's, once it is in.
  size_t body_length = 0;
  bool chunked = false;
  // What the route takes of a chunked body, counted as it arrives.
  size_t body_limit = 0;

  // What the frame wants after `admit`: the reply as it stands, or the body first.
  enum class Next { kReply, kReadBody, kSpoolBody };
  Next next = Next::kReply;

  const Route* route = nullptr;
  std::unique_ptr<RouteRequest> routed;
  // A multipart body goes to an unlinked temporary file, then to the handler through `reader`.
  utils::files::UniqueFd spool;
  std::optional<ContentReader> reader;
};

}  // namespace voruduv_studio::httpserver
