/*
 * Unshares the calling thread's network, then builds the LAN there by running `ip` commands; a
 * helper supplies a disposable thread for that move.
 */
#include "netns/lan_namespace.h"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "utils/error.h"
#include "utils/process.h"

namespace voruduv_studio::testing {

std::optional<std::string> enter_lan_namespace(const std::vector<std::string>& addresses) {
  if (::unshare(CLONE_NEWNET) != 0) {
    return "cannot make a network namespace (needs CAP_SYS_ADMIN): " + errno_text(errno);
  }
  // A new namespace starts with even loopback down, and a veth end has carrier only once its peer
  // is up too.
  std::vector<std::vector<std::string>> setup = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
      {"ip", "link", "set", "lan0", "up"},
      {"ip", "link", "set", "lan1", "up"}};
  for (const auto& address : addresses) {
    setup.push_back({"ip", "addr", "add", address + "/32", "dev", "lan0"});
  }
  // The first failure ends the setup, leaving the thread in the half-configured namespace.
  for (const auto& argv : setup) {
    auto ran = utils::process::run(argv, std::chrono::seconds(10));
    if (!ran || !ran->success()) {
      return "cannot set up the namespace's network (" + argv[1] + " " + argv[2] + "): " +
             (ran ? ran->err : ran.error().message());
    }
  }
  return std::nullopt;
}

std::optional<std::string> on_own_thread(
    const std::function<std::optional<std::string>()>& inside) {
  std::optional<std::string> result;
  // The join makes capturing the local by reference valid; an exception escaping `inside` would
  // terminate the process.
  std::thread thread([&] { result = inside(); });
  thread.join();
  return result;
}

}  // namespace voruduv_studio::testing
