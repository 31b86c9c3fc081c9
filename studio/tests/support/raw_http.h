#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace voruduv_studio::testing {

// What a server sent back on one loopback connection to the bytes it was given.
struct RawExchange {
  std::string received;
  // The server closed the connection (rather than the wait running out).
  bool closed = false;
  std::chrono::milliseconds waited{0};

  // How many responses came back: status lines at the start of a line.
  size_t answers() const;
  // The status code of each response, in order.
  std::string statuses() const;
};

// Connects to 127.0.0.1:`port`, writes `request` in one go, and reads until the server closes
// or `wait` passes without a byte.
RawExchange raw_http(uint16_t port, std::string_view request,
                     std::chrono::milliseconds wait = std::chrono::seconds(5));

// A connected loopback socket (-1 on failure); the caller closes it.
int raw_connect(uint16_t port);

}  // namespace voruduv_studio::testing
