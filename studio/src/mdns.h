#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "httpserver/ip_addr.h"
#include "mdns_control.h"
#include "utils/error.h"

namespace voruduv_studio::mdns {

// A studio found by browsing.
struct DiscoveredStudio {
  std::string studio_id;
  std::string instance_name;
  std::string address;
  uint16_t port = 0;
};

// The shared list that browsing fills and the come-aboard routes read.
struct DiscoveredStudios {
  mutable std::shared_mutex mutex;
  std::vector<DiscoveredStudio> studios;  // guarded by mutex
};

std::shared_ptr<DiscoveredStudios> new_discovered_studios();

// What an advertisement is made from.
struct AdvertiseParams {
  std::string service_name;
  std::string instance_name;
  uint16_t port = 0;
  std::optional<httpserver::IpAddr> lan_addr;
  std::optional<std::string> studio_pubkey;
  std::string studio_id;
};

namespace imp {

// A running advertisement; destroying it stops the advertisement.
class MdnsHandle {
 public:
  virtual ~MdnsHandle() = default;
};

// Starts advertising the studio on the local network.
Result<std::unique_ptr<MdnsHandle>> start(const AdvertiseParams& params);

}  // namespace imp

// Starts browsing for other studios into `found`; returns at once.
void start_browse(const config::Config& config, std::string studio_id,
                  std::shared_ptr<DiscoveredStudios> found);

// Owns the advertisement after boot and switches it on the live control messages, one at a time
// in arrival order, until every sender is gone. The thread is stopped and joined on destruction.
class ControlTask {
 public:
  ControlTask(AdvertiseParams params, std::unique_ptr<imp::MdnsHandle> initial,
              config::MdnsControlRx receiver);

 private:
  static void run(std::stop_token stop, AdvertiseParams params,
                  std::unique_ptr<imp::MdnsHandle> handle, config::MdnsControlRx receiver);
  std::jthread thread_;
};

}  // namespace voruduv_studio::mdns
