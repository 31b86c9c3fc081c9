#include "fakes/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace voruduv_studio::testing {

namespace {

bool bindable(uint16_t port) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(sock);
  return ok;
}

}  // namespace

// Picked below the kernel's ephemeral range (32768 and up), so the outgoing connections of
// tests running alongside cannot take the port between this pick and the listener's bind.
uint16_t free_port() {
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> port(20000, 32767);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto candidate = static_cast<uint16_t>(port(pick));
    if (bindable(candidate)) return candidate;
  }
  throw std::runtime_error("no free port");
}

}  // namespace voruduv_studio::testing
