#include "reconcile_sync/fetch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "reconcile_sync/request.h"
#include "store/content.h"
#include "store/reconcile/reconcile.h"
#include "utils/content_range.h"
#include "utils/files.h"
#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/log.h"

namespace voruduv_studio::reconcile_sync {
namespace {

namespace rec = store::reconcile;
namespace content = store::content;
using entry_notifier::DeviceRef;
using utils::log::kv;

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// GETs one file of the entry into the map; a 404 is remembered and skipped silently, another
// status logged as `warn_line`.
Status fetch_into(const PassContext& ctx, const content::Work& item, std::string_view file,
                  std::string_view warn_line,
                  std::map<std::pair<std::string, std::string>, std::string>& fetched) {
  if (auto stopped = cancelled_if_stopped(ctx); !stopped) return stopped;
  const std::string& id = item.entry.id;
  std::string url = content_url(ctx, id, file);
  auto answer = send(ctx, "GET", url, "", kFileBodyCap);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status == 200) {
    fetched[{std::string(id), std::string(file)}] = std::move(answer->body);
  } else if (answer->status == 404) {
    note_missing(ctx, item, file);
  } else {
    spdlog::warn("{} {} {} {}", warn_line, kv("peer", ctx.peer), kv("url", url),
                 kv("status", answer->status));
  }
  return {};
}

bool is_audio_name(std::string_view name) {
  return std::find(std::begin(content::kAudioNames), std::end(content::kAudioNames), name) !=
         std::end(content::kAudioNames);
}

enum class AudioStep { kNotFound, kDone, kFailed };

// Older than any write of one file takes, so a temporary this old belongs to no write under way.
constexpr std::chrono::seconds kStaleTemporary{std::chrono::minutes(10)};

// Streams the rest of one audio name into its partial file from where the file ends, keeping
// every byte that arrives. The file is whole only at a known total: the length the peer states
// for the transfer or in its listing, or what a chunked stream held once its closing chunk came.
// A stream closed without a length may have broken off, so it stays partial and the next pass
// asks for the rest by range.
AudioStep fetch_audio(const PassContext& ctx, const content::AudioCandidate& entry,
                      const std::filesystem::path& dir, std::string_view name,
                      std::optional<uint64_t> listed) {
  const auto& root = ctx.config.data_root;
  content::PartState state = content::part_state(dir, name);
  std::string url = content_url(ctx, entry.id, name);
  utils::http::StreamRequest request;
  request.url = url;
  request.headers = {{"X-Upload-Token", ctx.token}, {"X-Device-Id", ctx.studio_id}};
  // Nothing held: the whole file, streamed, as every peer serves it (an empty one included).
  if (state.have > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", state.have));
  request.low_speed_bytes = kAudioLowSpeedBytes;
  request.low_speed_time = ctx.audio_stall;
  request.deadline = ctx.audio_budget;
  request.stop = ctx.stop;

  std::optional<AudioStep> verdict;
  content::AudioChunk chunk{state.have, {}, listed};
  bool chunked = false;
  std::string refusal;  // the body of a 416, which may name the length
  // Stores what arrived; with nothing new, only a file that is whole at its total (an empty one,
  // or one the partial file already holds all of).
  auto flush = [&](bool at_end) -> Status {
    if (chunk.bytes.empty() && !(at_end && !verdict && chunk.total && *chunk.total == chunk.start)) {
      return {};
    }
    auto stored = with_db(ctx, [&](db::Connection& db) {
      return content::store_audio_chunk(db, root, entry, name, chunk);
    });
    if (!stored) return std::unexpected(std::move(stored.error()));
    chunk.start += chunk.bytes.size();
    chunk.bytes.clear();
    if (*stored == content::ChunkOutcome::kComplete) {
      verdict = AudioStep::kDone;
      ctx.notifier.notify_entry_updated(entry.id);
      spdlog::info("reconcile_sync: backfilled T0 audio from peer (F-071/E-009 resumable) {} {}",
                   kv("peer", ctx.peer), kv("entry", entry.id));
    } else if (*stored == content::ChunkOutcome::kRestarted) {
      verdict = AudioStep::kDone;
      return fail(ErrorKind::kInvalid, "the audio changed size; it starts over");
    }
    return {};
  };
  // A length the transfer states must agree with the listing's.
  auto take_total = [&](std::optional<uint64_t> stated) -> Status {
    if (stated && listed && *stated != *listed) {
      spdlog::warn("reconcile_sync: T0 length differs from the listed size {} {} {} {}",
                   kv("peer", ctx.peer), kv("url", url), kv("length", *stated),
                   kv("listed", *listed));
      verdict = AudioStep::kFailed;
      return fail(ErrorKind::kInvalid, "length differs from the listing");
    }
    if (stated) chunk.total = stated;
    return {};
  };
  auto on_head = [&](const utils::http::Head& head) -> Status {
    chunked = head.chunked;
    if (head.status == 404) {
      verdict = AudioStep::kNotFound;
      return fail(ErrorKind::kNotFound, "not here");
    }
    if (head.status == 206) {
      const auto range = utils::parse_content_range(head.content_range);
      if (!range.first || *range.first != state.have) {
        spdlog::warn("reconcile_sync: T0 range does not continue the partial file {} {} {}",
                     kv("peer", ctx.peer), kv("url", url), kv("have", state.have));
        verdict = AudioStep::kDone;
        return fail(ErrorKind::kInvalid, "range does not continue");
      }
      std::optional<uint64_t> stated = range.total;
      if (!stated && head.content_length && !head.chunked) {
        stated = state.have + *head.content_length;
      }
      return take_total(stated);
    }
    if (head.status == 200) {
      // The whole file: whatever the partial file held is dropped and it starts again.
      if (state.have > 0) {
        content::discard_part(dir, name);
        state.have = 0;
        chunk.start = 0;
      }
      return take_total(head.chunked ? std::nullopt : head.content_length);
    }
    if (head.status == 416 && state.have > 0) {
      // Asked past the end: the partial file may already be whole.
      const auto range = utils::parse_content_range(head.content_range);
      if (range.unsatisfied) return take_total(range.total);
      return {};
    }
    spdlog::warn("reconcile_sync: T0 fetch returned unexpected status {} {} {}",
                 kv("peer", ctx.peer), kv("url", url), kv("status", head.status));
    verdict = AudioStep::kDone;
    return fail(ErrorKind::kInvalid, "unexpected status");
  };
  long status = 0;
  constexpr size_t kFlushBytes = size_t{1} << 20;
  auto on_chunk = [&](std::span<const char> bytes) -> Status {
    if (status == 416) {
      if (refusal.size() < 4096) refusal.append(bytes.data(), bytes.size());
      return {};
    }
    chunk.bytes.append(bytes.data(), bytes.size());
    if (chunk.bytes.size() >= kFlushBytes) return flush(false);
    return {};
  };
  auto head_seen = [&](const utils::http::Head& head) -> Status {
    status = head.status;
    return on_head(head);
  };
  auto streamed = ctx.session != nullptr
                      ? utils::http::stream_get(*ctx.session, request, head_seen, on_chunk)
                      : utils::http::stream_get(request, head_seen, on_chunk);
  if (verdict && !streamed && !streamed.error().after_head) return *verdict;
  if (streamed && status == 416) {
    // Our own studio names the length in the body of its refusal.
    auto body = utils::json::parse(refusal);
    if (!chunk.total && body && body->is_object() && body->contains("content-range") &&
        (*body)["content-range"].is_string()) {
      const auto range = utils::parse_content_range((*body)["content-range"].get<std::string>());
      if (range.unsatisfied) (void)take_total(range.total);
    }
    if (verdict) return *verdict;
  }
  // A chunked stream that ended without error read its closing chunk: what it held is all.
  if (streamed && chunked && !chunk.total && status != 416) chunk.total = chunk.start + chunk.bytes.size();
  // Whatever arrived is kept, also when the transfer stalled or broke off.
  if (auto kept = flush(streamed.has_value()); !kept) {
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
  if (status == 416) {
    spdlog::warn("reconcile_sync: T0 range refused and no length to complete it by {} {} {}",
                 kv("peer", ctx.peer), kv("url", url), kv("have", state.have));
    return AudioStep::kFailed;
  }
  // Closed without a length and short of the listing, or with no listing at all: more may follow.
  spdlog::info("reconcile_sync: T0 stream ended without a length; the rest is asked for by range {} {} {}",
               kv("peer", ctx.peer), kv("entry", entry.id), kv("have", chunk.start));
  return AudioStep::kDone;
}

// The files one pass got for one entry, by (entry, file).
using Fetched = std::map<std::pair<std::string, std::string>, std::string>;

content::Lookup lookup_in(const Fetched& fetched) {
  return [&fetched](std::string_view id, std::string_view file) -> std::optional<std::string> {
    auto found = fetched.find({std::string(id), std::string(file)});
    if (found == fetched.end()) return std::nullopt;
    return found->second;
  };
}

// Runs `step(worker context, item)` for every item of `items`, in order, on up to
// kFetchConnections workers at once, each on a connection of its own to the peer (the first on
// the pass's). A step that fails stops the workers from taking more; the first failure is the
// result.
template <typename Item, typename Step>
Status on_connections(const PassContext& ctx, const std::vector<Item>& items, const Step& step) {
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::optional<Error> failed;
  auto work = [&](utils::http::Session* session) {
    PassContext mine = ctx;
    mine.session = session;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (failed) return;
      }
      if (auto stopped = cancelled_if_stopped(ctx); !stopped) {
        std::lock_guard lock(mutex);
        if (!failed) failed = std::move(stopped.error());
        return;
      }
      const size_t at = next.fetch_add(1);
      if (at >= items.size()) return;
      Status done;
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
    std::vector<utils::http::Session> sessions(workers > 0 ? workers - 1 : 0);
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < workers; ++i) threads.emplace_back(work, &sessions[i - 1]);
    if (workers > 0) work(ctx.session);
  }  // the workers join before their sessions go
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

Status fetch_content_for_remote_entries(const PassContext& ctx,
                                        const content::PeerFiles* listing) {
  const auto& root = ctx.config.data_root;
  auto work = with_db(ctx, [&](db::Connection& db) {
    return content::work_list(db, root, false, listing, ctx.stop);
  });
  if (!work) return wrap(std::move(work), "listing content candidates");
  for (auto& item : *work) drop_known_missing(ctx, item);
  return on_connections(ctx, *work, [&](const PassContext& mine,
                                        const content::Work& item) -> Status {
    const std::string& id = item.entry.id;
    Fetched fetched;
    for (const auto& file : item.fetch) {
      if (is_audio_name(file)) continue;
      const bool sidecar = std::find(std::begin(content::kSidecars), std::end(content::kSidecars),
                                     file) != std::end(content::kSidecars);
      auto got = fetch_into(mine, item, file,
                            sidecar ? "reconcile_sync: console sidecar fetch returned unexpected status"
                                    : "reconcile_sync: content fetch returned unexpected status",
                            fetched);
      if (!got) return got;
    }
    // Written as soon as the entry's files are in, so a later failure loses none of them.
    auto done = with_db(mine, [&](db::Connection& db) {
      return content::materialize_one(db, root, item.entry, lookup_in(fetched));
    });
    if (!done) {
      spdlog::warn("materialize: skipping entry {} {}", kv("entry", id),
                   kv("error", done.error().message()));
      return {};
    }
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

Status fetch_t0_for_full_replicas(const PassContext& ctx, const content::PeerFiles* listing) {
  const auto& root = ctx.config.data_root;
  auto work = with_db(ctx, [&](db::Connection& db) {
    return content::work_list(db, root, true, listing, ctx.stop);
  });
  if (!work) return wrap(std::move(work), "listing audio candidates");
  for (auto& item : *work) drop_known_missing(ctx, item);
  // Failed transfers since the last one that did not fail, over all connections.
  std::atomic<int> failures_in_a_row{0};
  return on_connections(ctx, *work, [&](const PassContext& mine,
                                        const content::Work& item) -> Status {
    const content::AudioCandidate candidate{item.entry.id, item.entry.stardate};
    auto dir = rec::entry_dir_of(candidate.id, candidate.stardate, root);
    if (!dir) return {};
    // A crash during an earlier write of this audio left its temporary sibling behind.
    utils::files::remove_stale_temporaries(*dir, kStaleTemporary);
    std::optional<std::filesystem::path> local;
    for (std::string_view name : content::kAudioNames) {
      // A copy whose size differs from the peer's is fetched again over it.
      const bool refetch = std::find(item.fetch.begin(), item.fetch.end(), name) != item.fetch.end();
      if (file_exists(*dir / std::string(name)) && !refetch) {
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
      const auto listed = listing != nullptr ? listing->size_of(candidate.id, name) : std::nullopt;
      AudioStep step = fetch_audio(mine, candidate, *dir, name, listed);
      if (step == AudioStep::kNotFound) {
        note_missing(mine, item, name);
        continue;
      }
      // One slow or broken file costs only its own share of the pass; a peer that keeps failing
      // ends the step.
      if (step == AudioStep::kFailed) {
        if (++failures_in_a_row >= 3) {
          return fail(ErrorKind::kUnavailable, "three audio fetches in a row failed");
        }
      } else {
        failures_in_a_row = 0;
      }
      break;
    }
    return {};
  });
}

}  // namespace voruduv_studio::reconcile_sync
