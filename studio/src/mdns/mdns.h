#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/mdns_control.h"
#include "mdns/backend.h"
#include "utils/error.h"
#include "utils/json.h"

namespace voruduv_studio::mdns {

// A peer studio seen by browsing.
struct DiscoveredStudio {
  std::string callsign;  // empty when its record has no "callsign"
  std::string base_url;  // "http://" IPv4 ":" port
  std::string instance_name;

  bool operator==(const DiscoveredStudio&) const = default;
};

// {"callsign", "base_url", "instance_name"}, in that order.
utils::json::Json to_json(const DiscoveredStudio& studio);

// The shared list that browsing fills and GET /come-aboard/discovered reads: one entry per base
// URL, in the order base URLs were first seen, at most kCapacity of them.
class DiscoveredStudios {
 public:
  // Enough for any one network; the list must not grow without bound on a hostile one.
  static constexpr size_t kCapacity = 64;

  // Overwrites the entry with the same base URL in place, or appends, dropping the oldest entry
  // when the list is full.
  void record(DiscoveredStudio studio);
  std::vector<DiscoveredStudio> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<DiscoveredStudio> studios_;  // guarded by mutex_
};

std::shared_ptr<DiscoveredStudios> new_discovered_studios();

// What an advertisement is made from; fixed when the studio starts.
struct AdvertiseParams {
  std::string service_name;  // as configured
  std::string instance_name;
  uint16_t http_port = 0;
  uint16_t wireguard_endpoint_port = 0;
  std::optional<std::string> studio_pubkey;  // WireGuard mode only
  std::string studio_id;
};

AdvertiseParams advertise_params(const config::Config& config,
                                 std::optional<std::string> studio_pubkey, std::string studio_id);

// The studio's advertised callsign: of the WireGuard key when there is one, else of the studio id.
std::string own_callsign(const std::optional<std::string>& studio_pubkey,
                         std::string_view studio_id);

// ver, schema, http, lan_http_port, reconcile, [wg_port, wg_pubkey,] callsign.
TxtList build_properties(const AdvertiseParams& params);

// The reason a TXT pair cannot go into a record, or none when it can.
std::optional<std::string> txt_pair_refusal(std::string_view key, std::string_view value);

// The browse type: like imp::parse_service_type, but a missing protocol is tcp.
Result<ServiceType> parse_browse_type(std::string_view configured);

// Whether a resolved service is a peer studio to list. Ignores services without "reconcile",
// our own advertisement (by callsign) and IPv6 addresses.
std::optional<DiscoveredStudio> accept_peer(const Resolved& found, std::string_view own_callsign);

namespace imp {

// The advertised type from `mdns.service_name`; refuses a missing name or protocol.
Result<ServiceType> parse_service_type(std::string_view configured);

// A running advertisement; destroying it stops the registration thread, which withdraws the
// service, within about one 200 ms poll.
class MdnsHandle {
 public:
  MdnsHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
  MdnsHandle(const MdnsHandle&) = delete;
  MdnsHandle& operator=(const MdnsHandle&) = delete;
  ~MdnsHandle();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Registers the studio through `backend` on a thread of its own; blocks until that thread has
// reported whether the DNS-SD service took the registration.
Result<std::unique_ptr<MdnsHandle>> start(std::shared_ptr<Backend> backend,
                                          const AdvertiseParams& params);

}  // namespace imp

// Browsing on a thread of its own into the shared list; destroying it stops the thread.
class BrowseTask {
 public:
  BrowseTask(std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
  BrowseTask(const BrowseTask&) = delete;
  BrowseTask& operator=(const BrowseTask&) = delete;
  ~BrowseTask();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Starts browsing for peer studios into `found` and returns at once; none when `mdns.enabled`
// is false or the service type cannot be browsed (logged).
std::unique_ptr<BrowseTask> start_browse(std::shared_ptr<Backend> backend,
                                         const config::Config& config, std::string studio_id,
                                         std::optional<std::string> studio_pubkey,
                                         std::shared_ptr<DiscoveredStudios> found);

// Owns the advertisement after boot and switches it on the live control messages, one at a time
// in arrival order, until every sender is gone. The thread is stopped and joined on destruction.
class ControlTask {
 public:
  ControlTask(std::shared_ptr<Backend> backend, AdvertiseParams params,
              std::unique_ptr<imp::MdnsHandle> initial, config::MdnsControlRx receiver);

 private:
  static void run(std::stop_token stop, std::shared_ptr<Backend> backend, AdvertiseParams params,
                  std::unique_ptr<imp::MdnsHandle> handle, config::MdnsControlRx receiver);
  std::jthread thread_;
};

}  // namespace voruduv_studio::mdns
