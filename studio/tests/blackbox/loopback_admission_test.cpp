/*
 * Checks whether callers on loopback addresses need a token, once with auth off and once with it
 * on. A request is written by hand on a raw socket bound to a chosen source address, and only the
 * status code of the reply is read. No request carries a token, so the answer depends on the
 * source address and the require_auth setting.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "blackbox/studio_process.h"
#include "utils/files.h"

namespace voruduv_studio::testing {
namespace {

// The status of a GET sent from the source address `from` to the studio on 127.0.0.1.
int status_from(const std::string& from, uint16_t port, const std::string& path) {
  utils::files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Each step that can fail has its own negative result, from -1 for the socket to -5 for an
  // unusable reply, so a failed expectation shows where it stopped and cannot be mistaken for an
  // HTTP status.
  if (!fd.valid()) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return -2;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return -3;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nAccept: application/json\r\n"
                              "Connection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
  // end the test process.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return -4;
  }
  std::string reply;
  char buffer[4096];
  // Reads only until the first line is complete. A closed connection or an error also ends the
  // loop, and whatever arrived is judged below.
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    if (reply.find("\r\n") != std::string::npos) break;
  }
  // "HTTP/1.1 " takes nine characters, so the code sits at positions 9 to 11 and "HTTP/1.1 200",
  // at twelve, is the shortest usable reply.
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return -5;
  return std::stoi(reply.substr(9, 3));
}

TEST(LoopbackAdmission, WithAuthOffEveryLoopbackAddressGoesWithoutAToken) {
  StudioProcess studio;
  studio.top_level["require_auth"] = "false";
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  EXPECT_EQ(status_from("127.0.0.1", studio.port(), "/entries"), 200);
  EXPECT_EQ(status_from("127.0.0.2", studio.port(), "/entries"), 200);
  EXPECT_EQ(status_from("127.0.0.2", studio.port(), "/settings/config"), 200);
  EXPECT_EQ(status_from("127.0.0.2", studio.port(), "/liveness"), 200);
}

// require_auth is not overridden here, so the studio runs with the fixture's default, under which
// a token is required.
TEST(LoopbackAdmission, WithAuthOnLoopbackStillNeedsTheToken) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  EXPECT_EQ(status_from("127.0.0.2", studio.port(), "/entries"), 401);
  EXPECT_EQ(status_from("127.0.0.2", studio.port(), "/liveness"), 401);
}

}  // namespace
}  // namespace voruduv_studio::testing
