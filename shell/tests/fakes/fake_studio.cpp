/*
 * Serves loopback HTTP from one thread, one connection at a time: serve() accepts, reads until the
 * headers and the announced body are in, stores the raw bytes and answers with the current status.
 * The constructor opens the socket before it starts the thread, and the destructor joins the
 * thread before it closes the socket, so the loop does not poll a closed descriptor.
 */
#include "fakes/fake_studio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace voruduv_shell::testing {

FakeStudio::FakeStudio(uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  // Port 0 lets the kernel choose, so the port in use is read back from the socket.
  socklen_t size = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

FakeStudio::~FakeStudio() {
  thread_.request_stop();
  thread_ = {};
  ::close(listener_);
}

std::vector<std::string> FakeStudio::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeStudio::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd wait{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice a stop request while no client connects.
    if (::poll(&wait, 1, 50) <= 0) continue;
    const int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) continue;
    std::string request;
    size_t wanted = std::string::npos;
    char chunk[65536];
    while (request.size() < wanted) {
      pollfd readable{peer, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) break;
      const ssize_t got = ::read(peer, chunk, sizeof chunk);
      if (got <= 0) break;
      request.append(chunk, static_cast<size_t>(got));
      const size_t end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        const size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
        // Until now npos kept the loop reading. With the blank line found at 100 and a
        // Content-Length of 20 the request is complete at 100 + 4 + 20 = 124 bytes.
        wanted = end + 4 + length;
      }
    }
    {
      // Stored before the reply goes out, so a client that has its answer finds its request in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status.load()) +
                              " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!::write(peer, reply.data(), reply.size());
    ::close(peer);
  }
}

}  // namespace voruduv_shell::testing
