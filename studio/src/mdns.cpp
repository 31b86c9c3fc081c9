/*
 * Switches the mDNS advertisement on and off while the studio runs. A thread takes control
 * messages in turn and is the sole owner of the advertisement handle, so the handle needs no lock.
 * imp::start answers with an unavailable error, so an enable that finds no handle logs a warning
 * and leaves it empty.
 */
#include "mdns.h"

#include <spdlog/spdlog.h>

#include "utils/log.h"

namespace voruduv_studio::mdns {

std::shared_ptr<DiscoveredStudios> new_discovered_studios() {
  return std::make_shared<DiscoveredStudios>();
}

namespace imp {

Result<std::unique_ptr<MdnsHandle>> start(const AdvertiseParams&) {
  return fail(ErrorKind::kUnavailable, "mDNS advertising is not available in this build");
}

}  // namespace imp

// Browsing arrives with pairing and discovery; until then nothing is found.
void start_browse(const config::Config&, std::string, std::shared_ptr<DiscoveredStudios>) {}

ControlTask::ControlTask(AdvertiseParams params, std::unique_ptr<imp::MdnsHandle> initial,
                         config::MdnsControlRx receiver)
    : thread_(&ControlTask::run, std::move(params), std::move(initial), std::move(receiver)) {}

void ControlTask::run(std::stop_token stop, AdvertiseParams params,
                      std::unique_ptr<imp::MdnsHandle> handle, config::MdnsControlRx receiver) {
  // Leaving the loop ends the function, which destroys `handle` and with it an advertisement still
  // running.
  while (auto message = receiver.receive(stop)) {
    if (*message == config::MdnsControl::kEnable) {
      // A repeated enable keeps the running advertisement instead of registering a second one.
      if (handle) continue;
      auto started = imp::start(params);
      if (started) {
        handle = std::move(*started);
        spdlog::info("mDNS enabled live");
      } else {
        spdlog::warn("mDNS live-enable failed {}",
                     utils::log::kv("error", started.error().message()));
      }
    } else {
      handle.reset();
      spdlog::info("mDNS disabled live");
    }
  }
}

}  // namespace voruduv_studio::mdns
