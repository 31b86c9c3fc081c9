#pragma once

#include <memory>

#include "utils/error.h"

namespace voruduv_studio::httpserver {

class HttpServer;

// The connections of one server: a few I/O threads read and write every socket without blocking,
// each with its own deadlines, and hand each framed request to the server's worker pool.
class Transport {
 public:
  explicit Transport(HttpServer& server);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Status bind();
  // Runs until `stop`.
  Status serve();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace voruduv_studio::httpserver
