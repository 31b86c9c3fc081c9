#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace voruduv_studio::testing {

// Moves the calling thread into a network namespace of its own, with loopback up and the given
// IPv4 addresses on a veth interface: a LAN of documentation addresses that nothing outside the
// namespace can reach. Processes the thread starts share it. The reason when it cannot be made
// (no CAP_SYS_ADMIN, no `ip`), for a skip.
std::optional<std::string> enter_lan_namespace(const std::vector<std::string>& addresses);

// Runs `inside` on a thread of its own, which it may move into a namespace without the test's
// other threads following; what `inside` returns (a skip reason).
std::optional<std::string> on_own_thread(const std::function<std::optional<std::string>()>& inside);

}  // namespace voruduv_studio::testing
