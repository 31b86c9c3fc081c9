#include "worker/reconcile_sync.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "store/content.h"
#include "store/entries.h"
#include "store/epoch.h"
#include "store/opinions.h"
#include "store/peers.h"
#include "store/reconcile.h"
#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/text.h"

namespace voruduv_studio::worker::reconcile_sync {
namespace {

namespace rec = store::reconcile;
namespace content = store::content;
using entry_notifier::DeviceRef;
using utils::log::kv;

// ["a", "b"], as the log lines name lists.
std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back("\"" + item + "\"");
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Runs `step` on one connection that goes back to the pool before the step's caller goes on.
template <typename Fn>
auto with_db(const PassContext& ctx, Fn&& step) -> std::invoke_result_t<Fn, db::Connection&> {
  auto lease = ctx.pool.checkout();
  if (!lease) return std::unexpected(std::move(lease.error()).context("checking out a connection"));
  return std::forward<Fn>(step)(lease->connection());
}

Result<utils::http::Response> send(const PassContext& ctx, std::string method,
                                   std::string url, std::string body, size_t cap,
                                   std::optional<std::string> range = std::nullopt) {
  utils::http::Request request;
  request.method = std::move(method);
  request.url = url;
  request.headers = {{"X-Upload-Token", ctx.token}, {"X-Device-Id", ctx.studio_id}};
  if (!body.empty() || request.method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (range) request.headers.emplace_back("Range", *range);
  request.body = std::move(body);
  request.timeout = ctx.timeout;
  request.max_response_bytes = cap;
  request.stop = ctx.stop;
  auto response = utils::http::perform(request);
  if (!response) {
    if (response.error().timed_out) return fail(ErrorKind::kUnavailable, "request to " + url + " timed out");
    return wrap(std::move(response.error().error), "requesting " + url);
  }
  return std::move(*response);
}

std::string exchange_url(const PassContext& ctx) { return ctx.base_url + "/reconcile/exchange"; }

std::string content_url(const PassContext& ctx, std::string_view id, std::string_view file) {
  return fmt::format("{}/reconcile/content/{}/{}", ctx.base_url, id, file);
}

Result<rec::ExchangeResponse> post_exchange(const PassContext& ctx,
                                            const rec::ExchangeRequest& request) {
  auto answer = send(ctx, "POST", exchange_url(ctx), rec::write_request(request), kExchangeBodyCap);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return fail(ErrorKind::kUnavailable, fmt::format("exchange answered {}", answer->status));
  }
  auto read = rec::read_response_text(answer->body);
  if (!read) return wrap(std::move(read), "reading the exchange answer");
  return std::move(*read);
}

struct LocalState {
  rec::KnownIds known;
  store::epoch::FleetEpoch epoch;
  std::vector<store::opinions::OpinionCell> opinions;
};

Result<LocalState> local_state(db::Connection& db, const std::filesystem::path& root) {
  LocalState state;
  auto known = rec::local_known_ids(db, root);
  if (!known) return wrap(std::move(known), "reading known ids");
  state.known = std::move(*known);
  auto epoch = store::epoch::get(db);
  if (!epoch) return wrap(std::move(epoch), "reading the fleet epoch");
  state.epoch = std::move(*epoch);
  auto cells = store::opinions::get_all(db);
  if (!cells) return wrap(std::move(cells), "reading opinions");
  state.opinions = std::move(*cells);
  return state;
}

Status cancelled_if_stopped(const PassContext& ctx) {
  if (ctx.stop.stop_requested()) return fail(ErrorKind::kUnavailable, "cancelled");
  return {};
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// GETs one file into the map; a 404 is skipped silently, another status logged as `warn_line`.
Status fetch_into(const PassContext& ctx, std::string_view id, std::string_view file,
                  std::string_view warn_line,
                  std::map<std::pair<std::string, std::string>, std::string>& fetched) {
  if (auto stopped = cancelled_if_stopped(ctx); !stopped) return stopped;
  std::string url = content_url(ctx, id, file);
  auto answer = send(ctx, "GET", url, "", kFileBodyCap);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status == 200) {
    fetched[{std::string(id), std::string(file)}] = std::move(answer->body);
  } else if (answer->status != 404) {
    spdlog::warn("{} {} {} {}", warn_line, kv("peer", ctx.peer), kv("url", url),
                 kv("status", answer->status));
  }
  return {};
}

enum class AudioStep { kNotFound, kDone };

// Fetches one audio name in checked ranges until it is whole, the peer stops serving it, or a
// range does not continue the partial file.
Result<AudioStep> fetch_audio(const PassContext& ctx, const content::AudioCandidate& entry,
                              const std::filesystem::path& dir, std::string_view name) {
  const auto& root = ctx.config.data_root;
  std::optional<uint64_t> rounds_left;
  for (;;) {
    if (auto stopped = cancelled_if_stopped(ctx); !stopped) return std::unexpected(stopped.error());
    content::PartState state = content::part_state(dir, name);
    const uint64_t have = state.have;
    std::string url = content_url(ctx, entry.id, name);
    auto answer = send(ctx, "GET", url, "", static_cast<size_t>(have + kAudioRangeBytes),
                       fmt::format("bytes={}-{}", have, have + kAudioRangeBytes - 1));
    if (!answer) return std::unexpected(std::move(answer.error()));
    content::AudioChunk chunk;
    if (answer->status == 404) return AudioStep::kNotFound;
    if (answer->status == 200) {
      if (answer->body.size() < have) return AudioStep::kDone;
      chunk = {have, answer->body.substr(have), answer->body.size()};
    } else if (answer->status == 206) {
      auto start = parse_content_range_start(answer->header("Content-Range"));
      if (!start || *start != have || answer->body.size() > kAudioRangeBytes) {
        spdlog::warn("reconcile_sync: T0 range does not continue the partial file {} {} {}",
                     kv("peer", ctx.peer), kv("url", url), kv("have", have));
        return AudioStep::kDone;
      }
      auto total = parse_content_range_total(answer->header("Content-Range"));
      chunk.start = have;
      chunk.bytes = std::move(answer->body);
      chunk.total = total.value_or(have + chunk.bytes.size());
    } else {
      spdlog::warn("reconcile_sync: T0 fetch returned unexpected status {} {} {}",
                   kv("peer", ctx.peer), kv("url", url), kv("status", answer->status));
      return AudioStep::kDone;
    }
    auto stored = with_db(ctx, [&](db::Connection& db) {
      return content::store_audio_chunk(db, root, entry, name, chunk);
    });
    if (!stored) return wrap(std::move(stored), "storing audio of " + entry.id);
    if (*stored == content::ChunkOutcome::kComplete) {
      ctx.notifier.notify_entry_updated(entry.id);
      spdlog::info("reconcile_sync: backfilled T0 audio from peer (F-071/E-009 resumable) {} {}",
                   kv("peer", ctx.peer), kv("entry", entry.id));
      return AudioStep::kDone;
    }
    // Bounded by the size the peer reported, so a peer that never finishes cannot hold the pass.
    if (!rounds_left) rounds_left = chunk.total / kAudioRangeBytes + 2;
    if (*rounds_left == 0 || (chunk.bytes.empty() && *stored == content::ChunkOutcome::kPartial)) {
      return AudioStep::kDone;
    }
    --*rounds_left;
  }
}

}  // namespace

std::optional<uint64_t> parse_content_range_total(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  size_t slash = header->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string_view total = utils::text::trim(std::string_view(*header).substr(slash + 1));
  if (total == "*") return std::nullopt;
  return utils::text::parse_u64(total);
}

std::optional<uint64_t> parse_content_range_start(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view value = *header;
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return utils::text::parse_u64(value.substr(0, dash));
}

Status fetch_content_for_remote_entries(const PassContext& ctx) {
  const auto& root = ctx.config.data_root;
  auto candidates = with_db(ctx, [](db::Connection& db) { return content::fetch_candidates(db); });
  if (!candidates) return wrap(std::move(candidates), "listing content candidates");
  std::map<std::pair<std::string, std::string>, std::string> fetched;
  for (const auto& candidate : *candidates) {
    auto dir = rec::entry_dir_of(candidate.id, candidate.stardate, root);
    if (!dir) continue;  // materialize reports it
    for (const auto& row : content::kContentTable) {
      if (content::tier_present(candidate.tiers, row.key)) continue;
      if (file_exists(*dir / std::string(row.file))) continue;
      if (auto got = fetch_into(ctx, candidate.id, row.file,
                                "reconcile_sync: content fetch returned unexpected status", fetched);
          !got) {
        return got;
      }
    }
    for (std::string_view file : content::kSidecars) {
      if (file_exists(*dir / std::string(file))) continue;
      if (auto got = fetch_into(ctx, candidate.id, file,
                                "reconcile_sync: console sidecar fetch returned unexpected status",
                                fetched);
          !got) {
        return got;
      }
    }
    // The owner's corrections travel too, so a replica shows the body the owner chose.
    for (const auto& [pin, file] : content::kHandFiles) {
      if (file_exists(*dir / std::string(file))) continue;
      if (auto got = fetch_into(ctx, candidate.id, file,
                                "reconcile_sync: content fetch returned unexpected status", fetched);
          !got) {
        return got;
      }
    }
  }
  content::Lookup lookup = [&](std::string_view id,
                               std::string_view file) -> std::optional<std::string> {
    auto found = fetched.find({std::string(id), std::string(file)});
    if (found == fetched.end()) return std::nullopt;
    return found->second;
  };
  auto done = with_db(ctx, [&](db::Connection& db) {
    return content::materialize_from_peer(db, root, *candidates, lookup);
  });
  if (!done) return wrap(std::move(done), "materializing content");
  for (const auto& item : *done) {
    ctx.notifier.notify_entry_updated(item.id);
    for (const auto& pass : item.passes) {
      ctx.notifier.notify_tier_materialized(item.id, pass, DeviceRef::studio(ctx.peer));
    }
    spdlog::info("reconcile_sync: materialized content/console from peer content plane {} {} {}",
                 kv("peer", ctx.peer), kv("entry", item.id),
                 kv("passes", quoted_list(item.passes)));
  }
  return {};
}

Status fetch_t0_for_full_replicas(const PassContext& ctx) {
  const auto& root = ctx.config.data_root;
  auto candidates =
      with_db(ctx, [](db::Connection& db) { return content::heavy_fetch_candidates(db); });
  if (!candidates) return wrap(std::move(candidates), "listing audio candidates");
  for (const auto& candidate : *candidates) {
    auto dir = rec::entry_dir_of(candidate.id, candidate.stardate, root);
    if (!dir) continue;
    std::optional<std::filesystem::path> local;
    for (std::string_view name : content::kAudioNames) {
      if (file_exists(*dir / std::string(name))) {
        local = *dir / std::string(name);
        break;
      }
    }
    if (local) {
      auto flipped = with_db(ctx, [&](db::Connection& db) {
        return content::flip_t0_local(db, candidate.id, root, *local);
      });
      if (!flipped) return wrap(std::move(flipped), "flipping audio of " + candidate.id);
      if (*flipped) {
        ctx.notifier.notify_entry_updated(candidate.id);
        spdlog::info(
            "reconcile_sync: backfilled T0 audio from peer (F-071/E-009 resumable) {} {}",
            kv("peer", ctx.peer), kv("entry", candidate.id));
      }
      continue;
    }
    for (std::string_view name : content::kAudioNames) {
      auto step = fetch_audio(ctx, candidate, *dir, name);
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step == AudioStep::kDone) break;
    }
  }
  return {};
}

Status sync_one_peer(const PassContext& ctx) {
  const auto& root = ctx.config.data_root;
  auto local = with_db(ctx, [&](db::Connection& db) { return local_state(db, root); });
  if (!local) return std::unexpected(std::move(local.error()));

  auto answer = post_exchange(ctx, {local->known, {}, local->epoch, local->opinions});
  if (!answer) return std::unexpected(std::move(answer.error()));
  uint64_t received = 0;
  for (const auto& payload : answer->entries) received += payload.events.size();

  auto changed = with_db(ctx, [&](db::Connection& db) {
    return store::opinions::merge_incoming(db, root, answer->opinions);
  });
  if (!changed) return wrap(std::move(changed), "merging opinions");
  if (!changed->empty()) {
    spdlog::info("reconcile_sync: merged fleet opinions from peer {} {}", kv("peer", ctx.peer),
                 kv("changed", quoted_list(*changed)));
  }

  auto outcome = with_db(ctx, [&](db::Connection& db) {
    return rec::reconcile_peer_epoch(db, root, answer->epoch);
  });
  if (!outcome) return wrap(std::move(outcome), "running the epoch gate");

  if (*outcome == rec::EpochOutcome::kPeerBehind) {
    spdlog::info(
        "reconcile_sync: refused prior-epoch delta from peer (no-resurrection gate, §18.6) {}",
        kv("peer", ctx.peer));
  } else if (!answer->entries.empty()) {
    auto before = with_db(ctx, [](db::Connection& db) -> Result<std::unordered_set<std::string>> {
      auto rows = store::entries::list_all(db);
      if (!rows) return wrap(std::move(rows), "listing entries");
      std::unordered_set<std::string> ids;
      for (const auto& row : *rows) ids.insert(row.id);
      return ids;
    });
    if (!before) return std::unexpected(std::move(before.error()));
    auto applied = with_db(ctx, [&](db::Connection& db) {
      return rec::apply_delta(db, root, answer->entries);
    });
    if (!applied) return wrap(std::move(applied), "applying the delta");
    for (const auto& payload : answer->entries) {
      const std::string& id = payload.stub.uuid;
      if (before->contains(id)) {
        ctx.notifier.notify_entry_updated(id);
      } else {
        ctx.notifier.notify_new_entry(id);
        ctx.notifier.notify_entry_arrived(id, DeviceRef::studio(ctx.peer));
      }
    }
    ctx.notifier.notify_fleet_synced(DeviceRef::studio(ctx.peer), applied->appended);
    spdlog::info("reconcile_sync: applied delta from peer {} {} {}", kv("peer", ctx.peer),
                 kv("received_payloads", answer->entries.size()),
                 kv("applied_events", applied->appended));
  }
  if (*outcome == rec::EpochOutcome::kAdopted) ctx.notifier.notify_log_cleared();

  if (*outcome != rec::EpochOutcome::kPeerBehind) {
    if (auto fetched = fetch_content_for_remote_entries(ctx); !fetched) {
      spdlog::warn("reconcile_sync: content fetch pass failed {} {}", kv("peer", ctx.peer),
                   kv("error", fetched.error().message()));
    }
    if (ctx.config.replica_policy == config::ReplicaPolicy::kFull) {
      if (auto backfilled = fetch_t0_for_full_replicas(ctx); !backfilled) {
        spdlog::warn("reconcile_sync: T0 backfill pass failed {} {}", kv("peer", ctx.peer),
                     kv("error", backfilled.error().message()));
      }
    }
  }

  struct Push {
    std::vector<rec::EntryPayload> delta;
    store::epoch::FleetEpoch epoch;
    std::vector<store::opinions::OpinionCell> opinions;
  };
  auto push = with_db(ctx, [&](db::Connection& db) -> Result<Push> {
    auto delta = rec::delta_for_peer(db, root, answer->my_known_ids);
    if (!delta) return wrap(std::move(delta), "computing the delta for the peer");
    auto epoch = store::epoch::get(db);
    if (!epoch) return wrap(std::move(epoch), "reading the fleet epoch");
    auto cells = store::opinions::get_all(db);
    if (!cells) return wrap(std::move(cells), "reading opinions");
    return Push{std::move(*delta), std::move(*epoch), std::move(*cells)};
  });
  if (!push) return std::unexpected(std::move(push.error()));
  if (push->delta.empty()) {
    if (received == 0) spdlog::info("reconcile_sync: already in sync {}", kv("peer", ctx.peer));
    return {};
  }
  const size_t pushed = push->delta.size();
  auto pushed_answer = post_exchange(
      ctx, {local->known, std::move(push->delta), std::move(push->epoch), std::move(push->opinions)});
  if (!pushed_answer) return wrap(std::move(pushed_answer), "pushing the delta");
  spdlog::info("reconcile_sync: pushed delta to peer {} {}", kv("peer", ctx.peer),
               kv("pushed_payloads", pushed));
  return {};
}

void run_cycle(const config::Config& config, const std::string& studio_id,
               const entry_notifier::EntryNotifier& notifier, const db::DbPool& pool,
               std::stop_token stop) {
  std::vector<db::models::Peer> peers;
  {
    auto lease = pool.checkout();
    if (!lease) {
      spdlog::warn("reconcile_sync: db pool error {}", kv("error", lease.error().message()));
      return;
    }
    auto listed = store::peers::list_active(lease->connection());
    if (!listed) {
      spdlog::warn("reconcile_sync: failed to list peers {}",
                   kv("error", listed.error().message()));
      return;
    }
    peers = std::move(*listed);
  }
  for (const auto& peer : peers) {
    if (stop.stop_requested()) return;
    if (!peer.peer_base_url || peer.peer_base_url->empty() || !peer.outbound_token ||
        peer.outbound_token->empty()) {
      continue;
    }
    std::string base = *peer.peer_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    PassContext ctx{studio_id, peer.device_id, base, *peer.outbound_token, config, pool, notifier,
                    stop};
    Status done;
    try {
      done = sync_one_peer(ctx);
    } catch (const std::exception& e) {
      done = fail(ErrorKind::kInternal, e.what());
    }
    if (!done) {
      spdlog::warn("reconcile_sync: exchange failed {} {}", kv("peer", peer.device_id),
                   kv("error", done.error().message()));
    }
  }
}

void run_loop(std::stop_token stop, config::Config config, std::string studio_id,
              entry_notifier::EntryNotifier notifier, db::DbPool pool,
              std::chrono::milliseconds interval) {
  spdlog::info("reconcile_sync: initiator loop starting (interval={}s)",
               std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      if (wake.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    run_cycle(config, studio_id, notifier, pool, stop);
  }
}

}  // namespace voruduv_studio::worker::reconcile_sync
