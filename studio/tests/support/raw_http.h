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

// Where a raw connection goes, and where it comes from: `from` empty leaves the source address to
// the kernel; another address is one of a network namespace of the test's own.
struct RawPath {
  std::string to = "127.0.0.1";
  std::string from;
  int receive_buffer = 0;  // bytes, set before connecting; 0 keeps the system's
};

// Connects to `path.to`:`port`, writes `request` in one go, and reads until the server closes
// or `wait` passes without a byte.
RawExchange raw_http(uint16_t port, std::string_view request,
                     std::chrono::milliseconds wait = std::chrono::seconds(5),
                     const RawPath& path = {});

// A connected IPv4 socket (-1 on failure); the caller closes it.
int raw_connect(uint16_t port, const RawPath& path = {});

}  // namespace voruduv_studio::testing
