/*
 * Brings this studio and its peers to the same entries over HTTP, one peer after another. For a
 * peer with an address and a token, rounds of exchanges pull what it holds, then the missing files
 * are fetched, and last the events it lacks are pushed in batches. The push has to come last,
 * because it is worked out from the ids in the peer's final answer. Database steps borrow a pooled
 * connection for the step alone, so none is held while waiting on the network. A peer that fails
 * is logged and the next one still runs, and PeerMemory carries from cycle to cycle which peers
 * accept digests.
 */
#include "worker/reconcile_sync.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <exception>
#include <map>
#include <thread>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <spdlog/spdlog.h>

#include "store/content.h"
#include "store/entries/entries.h"
#include "store/epoch.h"
#include "store/opinions.h"
#include "store/peers.h"
#include "store/reconcile/reconcile.h"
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
  // Items are not escaped, so the text is for people to read, not to parse; an empty list gives
  // [].
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back("\"" + item + "\"");
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Runs `step` on one connection that goes back to the pool before the step's caller goes on.
template <typename Fn>
auto with_db(const PassContext& ctx, Fn&& step) -> std::invoke_result_t<Fn, db::Connection&> {
  // The lease lives until this function returns, so a step has to hand back owned data, nothing
  // that refers to the connection. Its return type must be a Result, since a failed checkout comes
  // back through the same type.
  auto lease = ctx.pool.checkout();
  if (!lease) return std::unexpected(std::move(lease.error()).context("checking out a connection"));
  return std::forward<Fn>(step)(lease->connection());
}

// Sends one request whose whole answer is held in memory, up to `cap` bytes. Any HTTP status
// counts as an answer here, also 404 or 500; an error means that no usable answer came. The
// callers judge the status.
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
  // A session is used by one thread at a time: the pass's own by the calling thread, the others by
  // the worker that was given it. Without a session the request stands alone.
  auto response = ctx.session != nullptr ? utils::http::perform(*ctx.session, request)
                                         : utils::http::perform(request);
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

// `status`, when given, receives the answer's status (0 when none came).
Result<rec::ExchangeResponse> post_exchange(const PassContext& ctx,
                                            const rec::ExchangeRequest& request,
                                            long* status = nullptr) {
  if (status != nullptr) *status = 0;
  auto answer = send(ctx, "POST", exchange_url(ctx), rec::write_request(request), kExchangeBodyCap);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Set before the status is judged, so the caller still learns it when the result is an error.
  // sync_one_peer needs this to tell a 422 to the summary form from other failures.
  if (status != nullptr) *status = answer->status;
  if (answer->status < 200 || answer->status > 299) {
    return fail(ErrorKind::kUnavailable, fmt::format("exchange answered {}", answer->status));
  }
  auto read = rec::read_response_text(answer->body);
  if (!read) return wrap(std::move(read), "reading the exchange answer");
  return std::move(*read);
}

// What every exchange carries of this studio besides its entries.
struct PushState {
  store::epoch::FleetEpoch epoch;
  std::vector<store::opinions::OpinionCell> opinions;
};

// Read afresh for each request, since merging a peer's answer or adopting its epoch may have
// changed both since the last one.
Result<PushState> local_state_light(db::Connection& db) {
  PushState state;
  auto epoch = store::epoch::get(db);
  if (!epoch) return wrap(std::move(epoch), "reading the fleet epoch");
  state.epoch = std::move(*epoch);
  auto cells = store::opinions::get_all(db);
  if (!cells) return wrap(std::move(cells), "reading opinions");
  state.opinions = std::move(*cells);
  return state;
}

// The opening request of a round: this studio's epoch and opinions, and either its digests (the
// summary form) or the ids it holds in `scope` (every entry when none).
Result<rec::ExchangeRequest> opening_request(db::Connection& db, const std::filesystem::path& root,
                                             bool summary,
                                             const std::optional<std::vector<uint32_t>>& scope) {
  // The epoch and opinions go with both forms, but either the digests or the known ids are filled,
  // not both.
  auto light = local_state_light(db);
  if (!light) return std::unexpected(std::move(light.error()));
  rec::ExchangeRequest request;
  request.epoch = std::move(light->epoch);
  request.opinions = std::move(light->opinions);
  if (summary) {
    auto digests = rec::local_summary(db, root);
    if (!digests) return wrap(std::move(digests), "summing up the ledgers");
    request.summary = std::move(*digests);
  } else {
    auto known = rec::local_known_ids(db, root, rec::scope_of(scope));
    if (!known) return wrap(std::move(known), "reading known ids");
    request.known_ids = std::move(*known);
    // The same scope picks the ids above and is sent along, so the peer can tell an id that is
    // absent here from one that was merely left out.
    request.scope = scope;
  }
  return request;
}

// Checked between requests; a request already under way gets the same token through its own stop
// field.
Status cancelled_if_stopped(const PassContext& ctx) {
  if (ctx.stop.stop_requested()) return fail(ErrorKind::kUnavailable, "cancelled");
  return {};
}

// The error_code form does not throw: a path that cannot be examined counts as absent.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// GETs one file into the map; a 404 is skipped silently, another status logged as `warn_line`.
Status fetch_into(const PassContext& ctx, std::string_view id, std::string_view file,
                  std::string_view warn_line,
                  std::map<std::pair<std::string, std::string>, std::string>& fetched) {
  // Only a 200 puts a key into the map, so a file the peer lacks is later reported by lookup_in as
  // nullopt. A request that fails altogether is returned as an error, while an unwelcome status is
  // not.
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

// Divides the files between the two passes: the content pass skips these names and the audio pass
// takes no others.
bool is_audio_name(std::string_view name) {
  return std::find(std::begin(content::kAudioNames), std::end(content::kAudioNames), name) !=
         std::end(content::kAudioNames);
}

// Steers the caller's loop: kNotFound lets it try the next audio name, kFailed counts towards its
// limit of failures in a row, and kDone ends the entry for this pass and resets that count. kDone
// does not promise complete audio, as a range that does not fit, an unexpected status or a restart
// gives it too.
enum class AudioStep { kNotFound, kDone, kFailed };

// Streams the rest of one audio name into its partial file from where the file ends, keeping
// every byte that arrives, and completes the audio once the partial file holds the whole total.
AudioStep fetch_audio(const PassContext& ctx, const content::AudioCandidate& entry,
                      const std::filesystem::path& dir, std::string_view name) {
  // The head callback decides whether the answer can be used, the chunk callback gathers bytes,
  // and flush writes them and learns whether the audio is complete. With 500 bytes in the partial
  // file the request asks for "bytes=500-"; the peer may send the rest as 206 or the whole file as
  // 200.
  const auto& root = ctx.config.data_root;
  content::PartState state = content::part_state(dir, name);
  std::string url = content_url(ctx, entry.id, name);
  utils::http::StreamRequest request;
  request.url = url;
  request.headers = {{"X-Upload-Token", ctx.token},
                     {"X-Device-Id", ctx.studio_id},
                     {"Range", fmt::format("bytes={}-", state.have)}};
  // Audio is bounded by its own speed and time limits in place of ctx.timeout, as a large file may
  // rightly take much longer than an exchange.
  request.low_speed_bytes = kAudioLowSpeedBytes;
  request.low_speed_time = ctx.audio_stall;
  request.deadline = ctx.audio_budget;
  request.stop = ctx.stop;

  // A callback can stop the stream only by returning an error. It sets the verdict when the
  // outcome is already known, which tells a deliberate stop from a broken transfer.
  std::optional<AudioStep> verdict;
  // `start` is the offset in the whole file of the first byte in `bytes`, and on_head fills in the
  // total. After 500 bytes held and 1,048,576 stored, the next chunk starts at 1,049,076.
  content::AudioChunk chunk{state.have, {}, 0};
  bool head_ok = false;
  bool stored_any = false;
  // Stores what arrived; an empty file is stored only once its whole transfer has succeeded.
  auto flush = [&](bool at_end) -> Status {
    if (chunk.bytes.empty() && !(at_end && head_ok && !stored_any && chunk.total == 0)) return {};
    // The connection is borrowed for one chunk, so a long transfer does not keep one from the
    // pool.
    auto stored = with_db(ctx, [&](db::Connection& db) {
      return content::store_audio_chunk(db, root, entry, name, chunk);
    });
    if (!stored) return std::unexpected(std::move(stored.error()));
    stored_any = true;
    // The start moves before the buffer is cleared, because the step is the buffer's size.
    chunk.start += chunk.bytes.size();
    chunk.bytes.clear();
    if (*stored == content::ChunkOutcome::kComplete) {
      verdict = AudioStep::kDone;
      ctx.notifier.notify_entry_updated(entry.id);
      spdlog::info("reconcile_sync: backfilled T0 audio from peer (F-071/E-009 resumable) {} {}",
                   kv("peer", ctx.peer), kv("entry", entry.id));
    } else if (*stored == content::ChunkOutcome::kRestarted) {
      // The rest of this answer must not be added at the old offsets, so the error ends the
      // stream. kDone keeps the restart from counting as a failed transfer; a later pass fetches
      // again.
      verdict = AudioStep::kDone;
      return fail(ErrorKind::kInvalid, "the audio changed size; it starts over");
    }
    return {};
  };
  // Judges the answer before its body is stored. An error returned here ends the transfer, and the
  // verdict set beside it says how the caller should take that.
  auto on_head = [&](const utils::http::Head& head) -> Status {
    if (head.status == 404) {
      verdict = AudioStep::kNotFound;
      return fail(ErrorKind::kNotFound, "not here");
    }
    if (head.status == 206) {
      auto start = parse_content_range_start(head.content_range);
      // Bytes that begin anywhere else would be written at the wrong offset and spoil the file. A
      // missing or unreadable header counts as a mismatch too.
      if (!start || *start != state.have) {
        spdlog::warn("reconcile_sync: T0 range does not continue the partial file {} {} {}",
                     kv("peer", ctx.peer), kv("url", url), kv("have", state.have));
        verdict = AudioStep::kDone;
        return fail(ErrorKind::kInvalid, "range does not continue");
      }
      auto total = parse_content_range_total(head.content_range);
      // "bytes 500-1999/2000" gives 2000 directly. With "*" for the total, the 500 bytes held plus
      // a content length of 1500 give the same 2000.
      chunk.total = total.value_or(state.have + head.content_length.value_or(0));
      head_ok = true;
      return {};
    }
    if (head.status == 200) {
      // The whole file: whatever the partial file held is dropped and it starts again.
      if (state.have > 0) {
        content::discard_part(dir, name);
        state.have = 0;
        // Has to follow state.have back to 0, or the first bytes of the whole file would be stored
        // at the old offset.
        chunk.start = 0;
      }
      chunk.total = head.content_length.value_or(0);
      head_ok = true;
      return {};
    }
    spdlog::warn("reconcile_sync: T0 fetch returned unexpected status {} {} {}",
                 kv("peer", ctx.peer), kv("url", url), kv("status", head.status));
    verdict = AudioStep::kDone;
    return fail(ErrorKind::kInvalid, "unexpected status");
  };
  // 1 MiB: keeps the memory per transfer small without a database step for each piece that
  // arrives, and limits what is lost if the process ends midway.
  constexpr size_t kFlushBytes = size_t{1} << 20;
  auto on_chunk = [&](std::span<const char> bytes) -> Status {
    chunk.bytes.append(bytes.data(), bytes.size());
    if (chunk.bytes.size() >= kFlushBytes) return flush(false);
    return {};
  };
  auto streamed = ctx.session != nullptr
                      ? utils::http::stream_get(*ctx.session, request, on_head, on_chunk)
                      : utils::http::stream_get(request, on_head, on_chunk);
  // A stream that stopped at its head has no body to keep, so the verdict stands at once. Past the
  // head, bytes may still wait in the buffer and the last flush below has to run.
  if (verdict && !streamed && !streamed.error().after_head) return *verdict;
  // Whatever arrived is kept, also when the transfer stalled or broke off.
  if (auto kept = flush(streamed.has_value()); !kept) {
    // A restart found by this last flush also comes back as an error; its verdict keeps it out of
    // the failure log and count.
    if (verdict) return *verdict;
    spdlog::warn("reconcile_sync: T0 backfill of one entry failed {} {} {}", kv("peer", ctx.peer),
                 kv("entry", entry.id), kv("error", kept.error().message()));
    return AudioStep::kFailed;
  }
  if (verdict) return *verdict;
  if (!streamed) {
    spdlog::warn("reconcile_sync: T0 backfill of one entry failed {} {} {}", kv("peer", ctx.peer),
                 kv("entry", entry.id), kv("error", streamed.error().error.message()));
    return AudioStep::kFailed;
  }
  // The transfer went through without the store calling the audio complete; what arrived stays in
  // the partial file for a later pass.
  return AudioStep::kDone;
}

// The files one pass got for one entry, by (entry, file).
using Fetched = std::map<std::pair<std::string, std::string>, std::string>;

// The lookup refers to the map and does not copy it, so `fetched` must outlive it. Each hit
// returns a copy of the file's bytes.
content::Lookup lookup_in(const Fetched& fetched) {
  return [&fetched](std::string_view id, std::string_view file) -> std::optional<std::string> {
    auto found = fetched.find({std::string(id), std::string(file)});
    if (found == fetched.end()) return std::nullopt;
    return found->second;
  };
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

namespace {

// Runs `step(worker context, item)` for every item of `items`, in order, on up to
// kFetchConnections workers at once, each on a connection of its own to the peer (the first on
// the pass's). A step that fails stops the workers from taking more; the first failure is the
// result.
template <typename Item, typename Step>
Status on_connections(const PassContext& ctx, const std::vector<Item>& items, const Step& step) {
  // The shared counter hands out each index once, so items start in order but may finish in any
  // order. `step` runs on several threads at once, so whatever it shares between items has to
  // allow that.
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::optional<Error> failed;
  auto work = [&](utils::http::Session* session) {
    // A copy of the context for each worker, so that setting the session here does not touch the
    // others.
    PassContext mine = ctx;
    mine.session = session;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (failed) return;
      }
      // A stop is recorded as a failure, so the caller does not take a pass that was cut short for
      // a finished one.
      if (auto stopped = cancelled_if_stopped(ctx); !stopped) {
        std::lock_guard lock(mutex);
        if (!failed) failed = std::move(stopped.error());
        return;
      }
      const size_t at = next.fetch_add(1);
      if (at >= items.size()) return;
      Status done;
      // An exception that left a thread's function would end the whole program, so it becomes an
      // ordinary failure.
      try {
        done = step(mine, items[at]);
      } catch (const std::exception& e) {
        done = fail(ErrorKind::kInternal, e.what());
      }
      if (!done) {
        std::lock_guard lock(mutex);
        if (!failed) failed = std::move(done.error());
        return;
      }
    }
  };
  const size_t workers = std::min(items.size(), kFetchConnections);
  {
    // The calling thread is a worker as well, so 3 workers need 2 further sessions and 2 threads;
    // with no items there are none. The vector gets its full size first, because the threads keep
    // pointers into it.
    std::vector<utils::http::Session> sessions(workers > 0 ? workers - 1 : 0);
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < workers; ++i) threads.emplace_back(work, &sessions[i - 1]);
    if (workers > 0) work(ctx.session);
  }  // the workers join before their sessions go
  // Read without the lock, as all threads have joined by now.
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

// Each entry's files are gathered in memory and then written in one database step. A failed
// request ends the pass, while a failed write skips just that entry. `listing` is null when the
// peer does not say which files it holds.
Status fetch_content_for_remote_entries(const PassContext& ctx,
                                        const rec::FileListing* listing) {
  const auto& root = ctx.config.data_root;
  auto work = with_db(ctx, [&](db::Connection& db) {
    return content::work_list(db, root, false, listing);
  });
  if (!work) return wrap(std::move(work), "listing content candidates");
  return on_connections(ctx, *work, [&](const PassContext& mine,
                                        const content::Work& item) -> Status {
    const std::string& id = item.entry.id;
    Fetched fetched;
    for (const auto& file : item.fetch) {
      if (is_audio_name(file)) continue;
      // Sidecars are fetched like the other files; this only picks the wording of the warning.
      const bool sidecar = std::find(std::begin(content::kSidecars), std::end(content::kSidecars),
                                     file) != std::end(content::kSidecars);
      auto got = fetch_into(mine, id, file,
                            sidecar ? "reconcile_sync: console sidecar fetch returned unexpected status"
                                    : "reconcile_sync: content fetch returned unexpected status",
                            fetched);
      // This entry's files so far are dropped with the error, but entries already written stay.
      if (!got) return got;
    }
    // Written as soon as the entry's files are in, so a later failure loses none of them.
    auto done = with_db(mine, [&](db::Connection& db) {
      return content::materialize_one(db, root, item.entry, lookup_in(fetched));
    });
    if (!done) {
      spdlog::warn("materialize: skipping entry {} {}", kv("entry", id),
                   kv("error", done.error().message()));
      // Reported as success, so that one entry that cannot be written does not stop the workers.
      return {};
    }
    // No result means there is nothing to announce, which is not an error.
    if (!*done) return {};
    mine.notifier.notify_entry_updated(id);
    for (const auto& pass : (*done)->passes) {
      mine.notifier.notify_tier_materialized(id, pass, DeviceRef::studio(mine.peer));
    }
    spdlog::info("reconcile_sync: materialized content/console from peer content plane {} {} {}",
                 kv("peer", mine.peer), kv("entry", id), kv("passes", quoted_list((*done)->passes)));
    return {};
  });
}

// Looks on disk before asking the peer: an entry whose audio file is already there is only marked
// as local, without a request. For the others the names to fetch are tried in turn until one is
// not answered with "not found".
Status fetch_t0_for_full_replicas(const PassContext& ctx, const rec::FileListing* listing) {
  const auto& root = ctx.config.data_root;
  auto work = with_db(ctx, [&](db::Connection& db) {
    return content::work_list(db, root, true, listing);
  });
  if (!work) return wrap(std::move(work), "listing audio candidates");
  // Failed transfers since the last one that did not fail, over all connections.
  std::atomic<int> failures_in_a_row{0};
  return on_connections(ctx, *work, [&](const PassContext& mine,
                                        const content::Work& item) -> Status {
    const content::AudioCandidate candidate{item.entry.id, item.entry.stardate};
    auto dir = rec::entry_dir_of(candidate.id, candidate.stardate, root);
    if (!dir) return {};
    std::optional<std::filesystem::path> local;
    for (std::string_view name : content::kAudioNames) {
      if (file_exists(*dir / std::string(name))) {
        local = *dir / std::string(name);
        break;
      }
    }
    if (local) {
      auto flipped = with_db(mine, [&](db::Connection& db) {
        return content::flip_t0_local(db, candidate.id, root, *local);
      });
      if (!flipped) return wrap(std::move(flipped), "flipping audio of " + candidate.id);
      if (*flipped) {
        mine.notifier.notify_entry_updated(candidate.id);
        spdlog::info(
            "reconcile_sync: backfilled T0 audio from peer (F-071/E-009 resumable) {} {}",
            kv("peer", mine.peer), kv("entry", candidate.id));
      }
      return {};
    }
    for (const auto& name : item.fetch) {
      if (!is_audio_name(name)) continue;
      AudioStep step = fetch_audio(mine, candidate, *dir, name);
      // A name the peer lacks neither raises nor resets the failure count.
      if (step == AudioStep::kNotFound) continue;
      // One slow or broken file costs only its own share of the pass; a peer that keeps failing
      // ends the step.
      if (step == AudioStep::kFailed) {
        // Counted in the order in which transfers end, over all workers: failed, failed, done,
        // failed leaves 1, while three failures with no success between them give 3 and end the
        // pass.
        if (++failures_in_a_row >= 3) {
          return fail(ErrorKind::kUnavailable, "three audio fetches in a row failed");
        }
      } else {
        failures_in_a_row = 0;
      }
      // Failed or done, one name settles the entry for this pass, so the same audio is not fetched
      // again under another name.
      break;
    }
    return {};
  });
}

// Errors in the exchanges and in the ledger steps end the sync with this peer; errors in the two
// file passes are only logged, so the push still goes out. The session lives on this stack frame,
// and no copy of `ctx` may outlive it.
Status sync_one_peer(const PassContext& outer) {
  utils::http::Session session;
  PassContext ctx = outer;
  ctx.session = &session;
  const auto& root = ctx.config.data_root;
  const bool full = ctx.config.replica_policy == config::ReplicaPolicy::kFull;

  // The entries this studio lacks a file of, so the peer says which of them it holds.
  std::vector<std::string> want;
  {
    auto work = with_db(ctx, [&](db::Connection& db) {
      return content::work_list(db, root, full, nullptr);
    });
    if (!work) return wrap(std::move(work), "listing content candidates");
    for (const auto& item : *work) {
      // Keeps the request bounded; entries past the limit are not asked about in this sync.
      if (want.size() >= rec::kMaxListedEntries) break;
      if (!item.fetch.empty()) want.push_back(item.entry.id);
    }
  }

  rec::FileListing listing;
  // Kept apart from the listing itself: a peer that lists files but holds none of them leaves the
  // listing empty, and the file passes must see that as an empty list, not as null.
  bool peer_lists = false;
  // Events received over all rounds, used to decide whether "already in sync" may be logged.
  uint64_t received = 0;
  rec::KnownIds local_known;
  rec::KnownIds peer_known;
  rec::EpochOutcome outcome = rec::EpochOutcome::kSame;
  // A peer whose last answer said it reads the summary form is first asked only which buckets of
  // entries differ; then, as with any peer, for what it holds that this studio lacks (in those
  // buckets alone), a bounded share at a time while it says there is more.
  bool summary_round = ctx.memory != nullptr && ctx.memory->reads_summaries(ctx.peer);
  // summary_round turns false after the first comparison, so this remembers for the push that the
  // ids were narrowed to some buckets.
  bool summary_used = false;
  // Unset means all buckets and an empty list means none; the two must not be mixed up.
  std::optional<std::vector<uint32_t>> scope;
  bool want_sent = false;
  // With digests, the first round might name buckets 3 and 17; the next sends the ids in those
  // two, and further rounds repeat that while the peer has more. A refused summary uses up a round
  // as well. What is left when the rounds run out waits for the next cycle.
  for (int round = 0; round < kMaxRounds; ++round) {
    // Built anew in each round: the ids now include what the last answer brought, so the peer goes
    // on to its next share.
    auto request = with_db(ctx, [&](db::Connection& db) {
      return opening_request(db, root, summary_round, scope);
    });
    if (!request) return std::unexpected(std::move(request.error()));
    // Sent until a round is answered, so the repeat after a refused summary carries the list
    // again.
    if (!want_sent) request->want_files = want;
    long status = 0;
    auto answer = post_exchange(ctx, *request, &status);
    if (!answer && summary_round && status == 422) {
      // The peer no longer reads the summary form (an older build again): ids in full.
      spdlog::info("reconcile_sync: peer refused the summary form; sending known ids in full {}",
                   kv("peer", ctx.peer));
      if (ctx.memory != nullptr) ctx.memory->note(ctx.peer, false);
      summary_round = false;
      continue;
    }
    if (!answer) return std::unexpected(std::move(answer.error()));
    want_sent = true;
    if (ctx.memory != nullptr) ctx.memory->note(ctx.peer, answer->summaries);
    // A summary request carries no ids and would overwrite the last full set with nothing.
    if (!summary_round) local_known = std::move(request->known_ids);
    for (const auto& payload : answer->entries) received += payload.events.size();

    // Opinions are merged ahead of the epoch gate, so they are taken even from a peer whose
    // entries are then refused.
    auto changed = with_db(ctx, [&](db::Connection& db) {
      return store::opinions::merge_incoming(db, root, answer->opinions);
    });
    if (!changed) return wrap(std::move(changed), "merging opinions");
    if (!changed->empty()) {
      spdlog::info("reconcile_sync: merged fleet opinions from peer {} {}", kv("peer", ctx.peer),
                   kv("changed", quoted_list(*changed)));
    }

    // Has to run before the entries are applied: a peer in an earlier epoch may still hold entries
    // that were cleared since, and applying them would bring those back.
    auto gate = with_db(ctx, [&](db::Connection& db) {
      return rec::reconcile_peer_epoch(db, root, answer->epoch);
    });
    if (!gate) return wrap(std::move(gate), "running the epoch gate");
    // A later kSame does not hide an earlier finding: kAdopted in the first round and kSame in the
    // second leave kAdopted.
    if (round == 0 || *gate != rec::EpochOutcome::kSame) outcome = *gate;

    if (*gate == rec::EpochOutcome::kPeerBehind) {
      spdlog::info(
          "reconcile_sync: refused prior-epoch delta from peer (no-resurrection gate, §18.6) {}",
          kv("peer", ctx.peer));
    } else if (!answer->entries.empty()) {
      // The ids have to be read before the delta is applied; afterwards all of its entries would
      // look known and no arrival would be announced.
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
    if (*gate == rec::EpochOutcome::kAdopted) ctx.notifier.notify_log_cleared();

    // The file names come from two places: this part answers the want list, and the payloads below
    // name the files of entries just received, which may be new here and so missing from that
    // list.
    if (answer->files) {
      peer_lists = true;
      for (auto& [id, names] : *answer->files) listing[id] = std::move(names);
    }
    for (auto& payload : answer->entries) {
      if (!payload.files) continue;
      peer_lists = true;
      listing[payload.stub.uuid] = std::move(*payload.files);
    }
    // Replaced in each round, so the last answer decides what is pushed.
    peer_known = std::move(answer->my_known_ids);
    // Ends the pulling and skips the file passes, but not the push, whose requests carry this
    // studio's epoch to the peer.
    if (*gate == rec::EpochOutcome::kPeerBehind) break;
    if (summary_round) {
      summary_round = false;
      // This studio's log was just cleared for the peer's epoch: compare afresh.
      if (*gate == rec::EpochOutcome::kAdopted) {
        summary_round = true;
        continue;
      }
      if (!answer->scope) continue;  // no buckets named: ask with every id
      summary_used = true;
      scope = std::move(answer->scope);
      if (scope->empty()) break;  // the same events on both sides
      continue;
    }
    if (!answer->more) break;
  }

  if (outcome != rec::EpochOutcome::kPeerBehind) {
    const rec::FileListing* listed = peer_lists ? &listing : nullptr;
    if (auto fetched = fetch_content_for_remote_entries(ctx, listed); !fetched) {
      spdlog::warn("reconcile_sync: content fetch pass failed {} {}", kv("peer", ctx.peer),
                   kv("error", fetched.error().message()));
    }
    if (full) {
      if (auto backfilled = fetch_t0_for_full_replicas(ctx, listed); !backfilled) {
        spdlog::warn("reconcile_sync: T0 backfill pass failed {} {}", kv("peer", ctx.peer),
                     kv("error", backfilled.error().message()));
      }
    }
  }

  // After a summary, the peer's ids cover only the buckets that differ, and so does the push.
  auto delta = with_db(ctx, [&](db::Connection& db) {
    return rec::delta_for_peer(db, root, peer_known, rec::scope_of(scope));
  });
  if (!delta) return wrap(std::move(delta), "computing the delta for the peer");
  if (delta->empty()) {
    if (received == 0) spdlog::info("reconcile_sync: already in sync {}", kv("peer", ctx.peer));
    return {};
  }
  const size_t pushed = delta->size();
  // Each batch is applied and answered on its own, so a large first sync never outlasts one
  // request's time-out and what was acknowledged stays acknowledged.
  for (size_t at = 0; at < delta->size(); at += kPushBatch) {
    // Each batch carries the epoch and opinions as they stand when it is sent, since other work
    // may change them during a long push.
    auto state = with_db(ctx, [&](db::Connection& db) { return local_state_light(db); });
    if (!state) return std::unexpected(std::move(state.error()));
    rec::ExchangeRequest request;
    request.epoch = std::move(state->epoch);
    request.opinions = std::move(state->opinions);
    // With 7 payloads and batches of 3, the ranges would be 0 to 3, 3 to 6 and 6 to 7. Payloads
    // are moved out of the delta, but its size, which the loop tests, stays the same.
    const size_t end = std::min(delta->size(), at + kPushBatch);
    request.push.assign(std::make_move_iterator(delta->begin() + static_cast<ptrdiff_t>(at)),
                        std::make_move_iterator(delta->begin() + static_cast<ptrdiff_t>(end)));
    if (peer_lists || summary_used) {
      // A peer that lists files also answers only the buckets asked for: none here.
      request.scope = std::vector<uint32_t>{};
    } else {
      // The ids of the last full-form round tell such a peer what this studio already holds.
      request.known_ids = local_known;
    }
    // Only success counts; the contents of the answer are not used. A failed batch ends the push,
    // and the batches before it stay delivered.
    auto pushed_answer = post_exchange(ctx, request);
    if (!pushed_answer) return wrap(std::move(pushed_answer), "pushing the delta");
  }
  spdlog::info("reconcile_sync: pushed delta to peer {} {}", kv("peer", ctx.peer),
               kv("pushed_payloads", pushed));
  return {};
}

// A peer not yet noted gives false, so the first contact sends ids in full.
bool PeerMemory::reads_summaries(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto found = summaries_.find(peer);
  return found != summaries_.end() && found->second;
}

void PeerMemory::note(const std::string& peer, bool reads_summaries) {
  std::lock_guard lock(mutex_);
  summaries_[peer] = reads_summaries;
}

void run_cycle(const config::Config& config, const std::string& studio_id,
               const entry_notifier::EntryNotifier& notifier, const db::DbPool& pool,
               std::stop_token stop, PeerMemory* memory) {
  std::vector<db::models::Peer> peers;
  {
    // The lease ends with this block, so no connection is held here while the peers' syncs borrow
    // their own.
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
    // The request paths start with a slash of their own, so trailing ones are cut: "base//"
    // becomes "base", which then gives "base/reconcile/exchange".
    std::string base = *peer.peer_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    PassContext ctx{studio_id, peer.device_id, base, *peer.outbound_token, config, pool, notifier,
                    stop};
    ctx.memory = memory;
    Status done;
    // An exception from one peer must not end the loop over the others or the thread that runs it.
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

// The argument 0 leaves no spare room at the top of the heap. Without glibc this function does
// nothing.
void release_free_memory() {
#ifdef __GLIBC__
  // A pass reads every ledger on threads of its own and on the server's, and glibc keeps what
  // they freed in one arena per thread; without this the studio's resident memory grows pass
  // after pass while idle.
  malloc_trim(0);
#endif
}

// Whole seconds from 1 to 86400, one day: "300" gives five minutes, while "0", "90000", unreadable
// text or an unset variable give the default.
std::chrono::milliseconds interval_from_environment() {
  const char* text = std::getenv(kIntervalEnv);
  if (text == nullptr) return kInterval;
  auto seconds = utils::text::parse_u64(utils::text::trim(text));
  if (!seconds || *seconds < 1 || *seconds > 86400) return kInterval;
  return std::chrono::seconds(*seconds);
}

// Takes its arguments by value, so the loop depends on no object of the caller while it runs. The
// first cycle starts after one full interval, not at once.
void run_loop(std::stop_token stop, config::Config config, std::string studio_id,
              entry_notifier::EntryNotifier notifier, db::DbPool pool,
              std::chrono::milliseconds interval) {
  spdlog::info("reconcile_sync: initiator loop starting (interval={}s)",
               std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  std::mutex mutex;
  std::condition_variable_any wake;
  // Lives as long as the loop, so after a restart the peers are asked with full ids first.
  PeerMemory memory;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // The predicate stays false, so a stray wake-up goes back to waiting and the call returns
      // false both when the interval has passed and when a stop was requested. The second test
      // tells the two apart. The stop token ends the wait by itself, without a notify.
      if (wake.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    run_cycle(config, studio_id, notifier, pool, stop, &memory);
    release_free_memory();
  }
}

}  // namespace voruduv_studio::worker::reconcile_sync
