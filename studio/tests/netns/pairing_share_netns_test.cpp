// The pending pairing places under a flood from a few LAN addresses, inside a network namespace
// of the test's own: each address fills its own share, and a device at another address still
// finds a place. Skips, saying why, where the machine cannot make the namespace.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "blackbox/studio_process.h"
#include "handlers/pair/grant.h"
#include "netns/lan_namespace.h"
#include "support/raw_http.h"
#include "utils/uuid.h"

namespace voruduv_studio::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStudioLan = "192.0.2.1";
constexpr int kFlooders = 7;

std::string device_address(int i) { return fmt::format("192.0.2.{}", 11 + i); }

// The status and body of one pairing request for a fresh device from `from`.
std::string pair_from(const std::string& from, uint16_t port) {
  const std::string body = fmt::format(R"({{"schema_version":1,"device_id":"{}"}})",
                                       utils::new_uuid_v4());
  const std::string request = fmt::format(
      "POST /pair HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      kStudioLan, port, body.size(), body);
  auto exchange = raw_http(port, request, 5s, {kStudioLan, from});
  return exchange.statuses() + " " + exchange.received.substr(exchange.received.find("\r\n\r\n") + 4);
}

std::optional<std::string> flood_and_pair() {
  std::vector<std::string> addresses = {kStudioLan};
  for (int i = 0; i <= kFlooders; ++i) addresses.push_back(device_address(i));
  if (auto skipped = enter_lan_namespace(addresses)) return skipped;
  StudioProcess studio;
  studio.top_level["lan_interface"] = "\"0.0.0.0\"";
  if (!studio.start()) {
    ADD_FAILURE() << studio.diagnostics();
    return std::nullopt;
  }
  // Each flooder asks as often as the pairing rate allows (ten a minute), together more than the
  // table holds; past its share every request is refused.
  for (int i = 0; i < kFlooders; ++i) {
    SCOPED_TRACE(device_address(i));
    for (size_t n = 0; n < 10; ++n) {
      const std::string answer = pair_from(device_address(i), studio.port());
      if (n < handlers::pair::kPendingPerAddress) {
        EXPECT_TRUE(answer.starts_with("202 ")) << n << " " << answer;
      } else {
        EXPECT_TRUE(answer.starts_with("429 ")) << n << " " << answer;
        EXPECT_NE(answer.find("too many pending pairing requests"), std::string::npos) << answer;
      }
    }
  }
  const std::string owner = pair_from(device_address(kFlooders), studio.port());
  EXPECT_TRUE(owner.starts_with("202 ")) << owner;
  return std::nullopt;
}

TEST(PairingShareNamespace, AFloodFromSevenAddressesLeavesAPlaceForAnEighth) {
  if (auto skipped = on_own_thread(flood_and_pair)) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace voruduv_studio::testing
