/*
 * Speaks HTTP/1.1 over a plain IPv4 socket, so that a test can look at the exact bytes of a reply.
 * raw_http connects through raw_connect, sends the request, gathers what arrives and closes the
 * socket. The status codes are worked out afterwards from the stored bytes, which are walked again
 * on each call of answers or statuses.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <vector>

namespace voruduv_studio::testing {

namespace {

// The status of each response in order, each one's body skipped by its Content-Length.
std::vector<std::string> split_responses(const std::string& received) {
  std::vector<std::string> out;
  size_t at = 0;
  // A reply to HEAD declares a length it does not send: it is the last one read.
  while (at < received.size() && received.compare(at, 9, "HTTP/1.1 ") == 0) {
    out.push_back(received.substr(at + 9, 3));
    size_t end = received.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    std::string head = received.substr(at, end - at);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (size_t field = head.find("\r\ncontent-length:"); field != std::string::npos) {
      // The 17 characters are the line break, the field name and its colon; stoul passes over the
      // space and stops at the line's end.
      length = std::stoul(head.substr(field + 17));
    }
    // Moves past the blank line and the body: a head ending at 60 with a length of 10 puts the
    // next response at 74. A body cut short puts `at` beyond the end, which stops the loop.
    at = end + 4 + length;
  }
  return out;
}

}  // namespace

size_t RawExchange::answers() const {
  return split_responses(received).size();
}

std::string RawExchange::statuses() const {
  std::string out;
  for (const auto& status : split_responses(received)) {
    if (!out.empty()) out += ' ';
    out += status;
  }
  return out;
}

int raw_connect(uint16_t port, const RawPath& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, since TCP settles its window scaling in the handshake.
  if (path.receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &path.receive_buffer, sizeof path.receive_buffer);
  }
  if (!path.from.empty()) {
    sockaddr_in from{};
    // The port stays 0, so the kernel picks a free one.
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, path.from.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, path.to.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawExchange raw_http(uint16_t port, std::string_view request, std::chrono::milliseconds wait,
                     const RawPath& path) {
  RawExchange out;
  int fd = raw_connect(port, path);
  if (fd < 0) return out;
  auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, a server that had already closed could end the test process with
    // SIGPIPE.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buffer[4096];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    // The wait starts afresh after each chunk, so the whole exchange may last longer than `wait`.
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.received.append(buffer, static_cast<size_t>(n));
  }
  out.waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ::close(fd);
  return out;
}

}  // namespace voruduv_studio::testing
