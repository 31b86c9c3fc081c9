/*
 * Carries a pending pairing request to its end: granted, refused, or dropped when its time runs
 * out. A grant changes both the WireGuard interface and the peer row, so the order of steps and
 * the undo after a failed write keep the two in agreement. The grant lock serialises grants,
 * refusals and lapses, while the map of request addresses belongs to the request lock. The
 * lifetime rules share one whole-second age calculation, and a background loop lapses grants
 * nobody collected.
 */
#include "handlers/pair/grant.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <vector>

#include <spdlog/spdlog.h>

#include "handlers/entries/frame.h"
#include "store/peers.h"
#include "utils/json.h"
#include "utils/log.h"

namespace voruduv_studio::handlers::pair {
namespace {

using utils::log::kv;

constexpr uint16_t kKeepaliveS = 25;

Reply not_pending() {
  return entries::error_reply(404, "pending_token not found or already resolved");
}

Reply missing_key() {
  utils::json::Json body = utils::json::Json::object();
  body["error"] = "pending row has no wg_pubkey — device must re-POST /pair";
  body["hint"] = "the device's pairing request predates wg_pubkey storage; have the device re-pair";
  return entries::json_reply(body, 422);
}

// Whole seconds from `then` to `now`, truncated toward zero.
std::optional<int64_t> seconds_since(const std::optional<std::string>& then,
                                     utils::time::Instant now) {
  if (!then) return std::nullopt;
  auto parsed = utils::time::parse_rfc3339(*then);
  if (!parsed) return std::nullopt;
  // Nanoseconds since 1970 fit a 64-bit integer for only about 292 years either way, and a parsed
  // time may lie further off, hence the 128-bit arithmetic.
  auto nanos = [](const utils::time::Instant& at) {
    return static_cast<__int128>(at.seconds.time_since_epoch().count()) * 1'000'000'000 + at.nanos;
  };
  // Subtracting before dividing keeps the fractions: from 10.9 s to 12.1 s is 1.2 s and gives 1,
  // where whole seconds alone would give 2. A time half a second ahead gives 0, not -1.
  __int128 elapsed = nanos(now) - nanos(parsed->utc);
  return static_cast<int64_t>(elapsed / 1'000'000'000);
}

}  // namespace

PairingLocks& PairingLocks::get() {
  static PairingLocks locks;
  return locks;
}

bool is_expired(const std::optional<std::string>& requested_at, uint64_t expires_s,
                utils::time::Instant now) {
  auto elapsed = seconds_since(requested_at, now);
  // The negative case must leave before the cast below, where -1 would become a huge unsigned age
  // and count as expired. With a lifetime of 300, an age of 299 is still alive and 300 is expired.
  if (!elapsed || *elapsed < 0) return false;
  return static_cast<uint64_t>(*elapsed) >= expires_s;
}

bool within_grant_window(const std::optional<std::string>& approved_at, uint64_t expires_s,
                         utils::time::Instant now) {
  auto elapsed = seconds_since(approved_at, now);
  // For a missing or unreadable time both this and is_expired answer false, so neither can be
  // replaced by the negation of the other.
  if (!elapsed) return false;
  return *elapsed < 0 || static_cast<uint64_t>(*elapsed) < expires_s;
}

namespace {

// The address each waiting request came from, by its pending token; under the request lock.
std::map<std::string, httpserver::IpAddr, std::less<>>& request_addresses() {
  // The caller gets a reference to the map itself, so the request lock must be held for as long as
  // that reference is used, not just for this call.
  static std::map<std::string, httpserver::IpAddr, std::less<>> addresses;
  return addresses;
}

}  // namespace

void note_request_address(std::string_view pending_token,
                          const std::optional<httpserver::IpAddr>& from) {
  // A token noted again takes the newer address. An unknown address records nothing, so that
  // request counts against the table alone.
  if (from) request_addresses().insert_or_assign(std::string(pending_token), *from);
}

Result<std::optional<uint64_t>> make_room_for_request(
    db::Connection& db, uint64_t expires_s, const std::optional<httpserver::IpAddr>& from) {
  // One reading of the clock judges all rows, so a row cannot be alive in one step and expired in
  // the next.
  const utils::time::Instant now = utils::time::now();
  auto waiting = store::peers::list_pending(db);
  if (!waiting) return wrap(std::move(waiting), "listing pending requests");
  auto refused = store::peers::list_refused(db);
  if (!refused) return wrap(std::move(refused), "listing refused requests");
  auto forget = [&](const Peer& row) -> Status {
    // Requests are forgotten by token, so a row without one is passed over as a success.
    if (!row.pending_token) return {};
    return store::peers::forget_request(db, *row.pending_token);
  };
  // These pointers lead into the list held by `waiting`, which must stay unchanged until the
  // function returns.
  std::vector<const Peer*> kept;
  for (const Peer& row : *waiting) {
    if (!is_expired(row.requested_at, expires_s, now)) {
      kept.push_back(&row);
    } else if (auto forgotten = forget(row); !forgotten) {
      return wrap(std::move(forgotten), "forgetting an expired request");
    }
  }
  for (const Peer& row : *refused) {
    // A refusal's age runs from the decision, not from the request, so a device refused late still
    // has a full lifetime to learn of it.
    if (!is_expired(row.denied_at, expires_s, now)) continue;
    if (auto forgotten = forget(row); !forgotten)
      return wrap(std::move(forgotten), "forgetting a refused request");
  }
  // Only requests still waiting keep their address; the rest were decided or forgotten.
  auto& addresses = request_addresses();
  // Built afresh from the rows still waiting, which keeps the map from growing with tokens that
  // were decided or forgotten.
  std::map<std::string, httpserver::IpAddr, std::less<>> still;
  std::vector<const Peer*> mine;
  for (const Peer* row : kept) {
    if (!row->pending_token) continue;
    auto found = addresses.find(*row->pending_token);
    if (found == addresses.end()) continue;
    // The machine's own requests count against the table alone: the shares keep the network's
    // devices from crowding each other out.
    if (from && !from->is_loopback() && found->second == *from) mine.push_back(row);
    still.insert(*found);
  }
  addresses = std::move(still);
  // Oldest first, so the first row of each list is the next to expire.
  if (mine.size() >= kPendingPerAddress) {
    // With a share of 8, seven waiting requests let another in and eight hold it back, even while
    // the table has room. The wait is measured on this address's oldest request, as that one frees
    // its place.
    return std::optional<uint64_t>(seconds_until_expiry(mine.front()->requested_at, expires_s, now));
  }
  if (kept.size() < kMaxPendingRequests) return std::optional<uint64_t>();
  return std::optional<uint64_t>(seconds_until_expiry(kept.front()->requested_at, expires_s, now));
}

uint64_t seconds_until_expiry(const std::optional<std::string>& requested_at, uint64_t expires_s,
                              utils::time::Instant now) {
  const int64_t age = seconds_since(requested_at, now).value_or(0);
  // The min keeps the unsigned subtraction from wrapping. With a lifetime of 300, an age of 40
  // leaves 260, an age of -5 leaves 300, and an age of 500 leaves 0, which the next line raises to
  // 1.
  const uint64_t left = age <= 0 ? expires_s : expires_s - std::min<uint64_t>(expires_s, age);
  return std::max<uint64_t>(1, left);
}

Status lapse_uncollected_grants(db::Connection& db, const StudioContext& studio) {
  // Taken here, so a caller must not already hold the grant lock: std::mutex cannot be locked
  // twice by one thread.
  std::lock_guard lock(PairingLocks::get().grant);
  auto granted = store::peers::list_uncollected_grants(db);
  if (!granted) return wrap(std::move(granted), "listing uncollected grants");
  const uint64_t lifetime = studio.config.pairing.pending_expires_s;
  const utils::time::Instant now = utils::time::now();
  for (const Peer& row : *granted) {
    if (!is_expired(row.approved_at, lifetime, now)) continue;
    if (studio.wgctl && row.wg_pubkey) {
      // The key comes off before the row is forgotten. If removal fails, the row stays and still
      // names the key, so a later pass can try again.
      if (auto removed = studio.wgctl->remove_peer(*row.wg_pubkey); !removed)
        return wrap(std::move(removed), "taking an uncollected grant off the interface");
    }
    if (auto forgotten = store::peers::forget_uncollected_grant(db, *row.pending_token); !forgotten)
      return wrap(std::move(forgotten), "forgetting an uncollected grant");
    spdlog::info("granted token never collected — grant lapsed {}", kv("device_id", row.device_id));
  }
  return {};
}

void lapse_grants_on_time(std::stop_token stop, const db::DbPool& pool,
                          const StudioContext& studio) {
  // Guards no data; the condition variable needs a mutex to wait on.
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    // The lease's scope closes before the wait, so no connection is held while sleeping. A failed
    // checkout just waits for the next round.
    if (auto lease = pool.checkout()) {
      if (auto lapsed = lapse_uncollected_grants(lease->connection(), studio); !lapsed) {
        spdlog::warn("lapsing uncollected grants failed {}", kv("error", lapsed.error().message()));
      }
    }
    std::unique_lock lock(mutex);
    // The predicate is never true, so the wait ends after a second or as soon as a stop is
    // requested.
    wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
  }
}

Reply execute_grant(db::Connection& db, std::string_view pending_token,
                    const StudioContext& studio) {
  std::unique_lock lock(PairingLocks::get().grant);
  // Looked up under the lock, so the second of two grants, or a grant after a refusal, finds no
  // pending row and gets 404.
  auto found = store::peers::get_pending_by_token(db, pending_token);
  if (!found) {
    spdlog::error("db query failed at execute_grant {}", kv("error", found.error().message()));
    return service_unavailable("database unavailable");
  }
  if (!*found) return not_pending();
  const Peer& row = **found;

  // A studio has no WireGuard key: its grant is the token alone.
  const bool wireguard = !studio.lan_only() && row.node_kind != "studio";
  std::optional<std::string> allocated;
  if (wireguard) {
    auto ip = store::peers::allocate_ip(db, studio.config.pairing.wg_subnet,
                                        studio.config.pairing.wg_allocation_floor);
    if (!ip) {
      spdlog::error("IP allocation failed at grant {}", kv("error", ip.error().message()));
      return service_unavailable("no free WireGuard IPs available");
    }
    // These checks and the holder lookup come before add_peer, so their early returns leave
    // nothing on the interface to undo.
    if (!row.wg_pubkey) return missing_key();
    if (!studio.wgctl) return service_unavailable("WG controller unavailable");
    // Adding a key another phone holds would move that phone's tunnel, and undoing it after a
    // failed row update would take the other phone off the interface.
    auto holder = store::peers::get_by_wg_pubkey(db, *row.wg_pubkey);
    if (!holder) {
      spdlog::error("db query failed at execute_grant {}", kv("error", holder.error().message()));
      return service_unavailable("database unavailable");
    }
    if (*holder && (*holder)->device_id != row.device_id)
      return conflict("key already in use by different device", **holder);
    // The interface comes before the row, so no device is marked active while its key is still
    // unknown to WireGuard.
    if (auto added = studio.wgctl->add_peer(*row.wg_pubkey, *ip, kKeepaliveS); !added) {
      spdlog::error("wg add_peer failed at grant {}", kv("error", added.error().message()));
      return service_unavailable("failed to register WireGuard peer");
    }
    allocated = std::move(*ip);
  }

  const std::string upload_token = mint_token();
  const std::string granted_at = utils::time::now_iso8601();
  auto granted =
      store::peers::grant_pending(db, pending_token, row.wg_pubkey, upload_token, allocated,
                                  granted_at);
  if (!granted) {
    spdlog::error("grant_pending db update failed {}", kv("error", granted.error().message()));
    // `allocated` is set only after add_peer succeeded, so it also tells whether there is a key to
    // take back.
    if (allocated) {
      // The row stays pending, so the key must not stay on the interface with an address that
      // the next grant may hand to another phone.
      if (auto removed = studio.wgctl->remove_peer(*row.wg_pubkey); !removed) {
        spdlog::error("wg remove_peer failed after a failed grant {}",
                      kv("error", removed.error().message()));
      }
    }
    return service_unavailable("database write failed");
  }
  // The outcome is stored by now, so logging and building the reply need not hold up other
  // decisions.
  lock.unlock();
  spdlog::info("peer granted — now active {} {} {}", kv("device_id", granted->device_id),
               kv("device_label", granted->device_label.value_or("")),
               kv("allocated_ip", allocated.value_or("")));
  return build_granted_response(*granted, studio);
}

Reply execute_refusal(db::Connection& db, std::string_view pending_token) {
  std::lock_guard lock(PairingLocks::get().grant);
  // The same lock and lookup as a grant: a request granted a moment earlier is no longer pending
  // and gets 404.
  auto found = store::peers::get_pending_by_token(db, pending_token);
  if (!found) {
    spdlog::error("db query failed at refuse_pending {}", kv("error", found.error().message()));
    return service_unavailable("database unavailable");
  }
  if (!*found) return not_pending();
  spdlog::info("operator refused pairing request {} {}", kv("device_id", (*found)->device_id),
               kv("device_label", (*found)->device_label.value_or("")));
  if (auto refused = store::peers::refuse_pending(db, pending_token); !refused) {
    spdlog::error("refuse_pending db update failed {}", kv("error", refused.error().message()));
    return service_unavailable("database write failed");
  }
  utils::json::Json body = utils::json::Json::object();
  body["status"] = "refused";
  return entries::json_reply(body, 200);
}

}  // namespace voruduv_studio::handlers::pair
