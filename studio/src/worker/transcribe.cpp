#include "worker/transcribe.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "store/entries/update.h"
#include "store/jobs.h"
#include "store/ledger.h"
#include "store/search.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/uuid.h"
#include "worker/audio_decode.h"
#include "worker/audio_spool.h"
#include "worker/entry_markdown.h"
#include "worker/transcript.h"

namespace voruduv_studio::worker::transcribe {
namespace {

namespace fs = std::filesystem;
using diarizer::SpeakerSegment;
using transcriber::TranscribeOutput;
using utils::log::kv;

// The job keeps the outermost phrase of a failure; the entry keeps the whole chain, so that the
// owner reads why ("no space left on device", the decoder's own reason). A failure to store it
// must not hide the failure itself.
void store_error(db::Connection& db, const std::string& id, const Error& error) {
  if (auto stored = store::entries::set_error(db, id, error.message()); !stored) {
    spdlog::warn("storing entry error failed {} {}", kv("entry_id", id),
                 kv("error", stored.error().message()));
  }
}

// Whether `path` lies strictly inside `dir`, compared lexically.
bool lies_under(const fs::path& path, fs::path dir) {
  dir = dir.lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();
  const fs::path p = path.lexically_normal();
  auto [in_dir, in_path] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return in_dir == dir.end() && in_path != p.end();
}

fs::path relative_to_root(const fs::path& path, const fs::path& data_root) {
  if (!lies_under(path, data_root)) return path;
  return path.lexically_normal().lexically_relative(data_root.lexically_normal());
}

// Recognisers hand back what the model produced; text that is not UTF-8 is mended here so that
// it can be written and shown instead of failing every retry.
void mend_text(TranscribeOutput& output) {
  output.text = utils::text::lossy_utf8(output.text);
  for (auto& segment : output.segments)
    segment.text = utils::text::lossy_utf8(segment.text);
  for (auto& word : output.words)
    word.word = utils::text::lossy_utf8(word.word);
}

// Moves staged audio into the entry's directory and records where it went. A file that an
// earlier attempt moved without recording its path is adopted where it lies.
Result<fs::path> promote(db::Connection& db, const db::models::Entry& row, const fs::path& audio,
                         const utils::Uuid& id, utils::time::Instant time,
                         const fs::path& data_root) {
  fs::path moved = fsroot::entry_dir(id, time, data_root) / audio.filename();
  std::error_code ec;
  const bool already_moved = !fs::exists(audio, ec) && fs::exists(moved, ec);
  if (!already_moved) {
    auto promoted = fsroot::promote_to_entries(audio, id, time, data_root);
    if (!promoted) return wrap(std::move(promoted), "promoting staging audio to entries");
    moved = std::move(*promoted);
  }
  // The staging directory held only this file; removed only when empty.
  fs::remove(audio.parent_path(), ec);
  const std::string stored = relative_to_root(moved, data_root).string();
  if (auto updated = store::entries::update_audio_path(db, row.id, stored); !updated) {
    return wrap(std::move(updated), "updating audio_path after promotion");
  }
  return moved;
}

// Edits the "t1_transcript" member over a fresh read of the row in one transaction, so a change
// made to another member while recognition ran is kept. `edit` says whether there is anything to
// write; `also` writes more in the same transaction.
Status edit_t1(db::Connection& db, const std::string& id,
               const std::function<bool(utils::json::Json& t1)>& edit,
               const std::function<Status(const db::models::Entry& row)>& also) {
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto row = store::entries::get_by_id(db, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(ErrorKind::kNotFound, fmt::format("entry {} not found", id));
  utils::json::Json tiers = store::entries::parse_or_empty((*row)->tiers_json);
  if (!tiers.is_object()) tiers = utils::json::Json::object();
  if (!edit(tiers[store::entries::kT1Transcript])) return {};
  if (auto updated = store::entries::update_tiers(db, id, store::entries::to_column(tiers));
      !updated) {
    return updated;
  }
  if (auto more = also(**row); !more) return more;
  return transaction->commit();
}

// Replaces the T1 member whole. Success also clears the error an earlier attempt left on the
// entry, and the search row is rewritten so the new transcript can be found before any later
// pass runs.
Status store_t1(db::Connection& db, const std::string& id, const fs::path& entry_dir,
                const store::entries::Transcript& verdict) {
  return edit_t1(
      db, id,
      [&verdict](utils::json::Json& t1) {
        t1 = store::entries::t1_member(verdict);
        return true;
      },
      [&](const db::models::Entry& row) -> Status {
        if (auto cleared = store::entries::set_error(db, id, std::nullopt); !cleared) return cleared;
        if (auto indexed = store::search::reindex_from_files(db, id, entry_dir, row.body_tier_pin);
            !indexed) {
          return wrap(std::move(indexed), "FTS reindex after T1");
        }
        return {};
      });
}

// Records how far recognition has come in the T1 member, which store_t1 replaces whole, so that
// the entry says it while it is being transcribed. A present T1 is left alone.
Status store_progress(db::Connection& db, const std::string& id, double done_s, double total_s) {
  return edit_t1(
      db, id,
      [=](utils::json::Json& t1) {
        if (!t1.is_object()) t1 = utils::json::Json::object();
        if (auto present = t1.find("present"); present != t1.end() && *present == true) return false;
        t1["present"] = false;
        t1.erase("waiting_for");
        t1["progress"] = {{"done_s", static_cast<int64_t>(done_s)},
                          {"total_s", static_cast<int64_t>(total_s)}};
        return true;
      },
      [](const db::models::Entry&) -> Status { return {}; });
}

// Says in the T1 member what the entry waits for, and takes back an error an earlier attempt
// left: the entry is fine, the studio is not ready for it.
Status store_waiting(db::Connection& db, const std::string& id, const std::string& waiting_for) {
  return edit_t1(
      db, id,
      [&](utils::json::Json& t1) {
        if (!t1.is_object()) t1 = utils::json::Json::object();
        if (auto present = t1.find("present"); present != t1.end() && *present == true) return false;
        t1["present"] = false;
        t1["waiting_for"] = waiting_for;
        return true;
      },
      [&](const db::models::Entry&) -> Status { return store::entries::set_error(db, id, std::nullopt); });
}

void mark_waiting(db::Connection& db, const std::string& id, const std::string& waiting_for) {
  if (auto marked = store_waiting(db, id, waiting_for); !marked) {
    spdlog::warn("storing what the entry waits for failed {} {}", kv("entry_id", id),
                 kv("error", marked.error().message()));
  }
}

// Stores `error` on an entry not yet transcribed, dropping what it waited for: it failed instead.
Status store_failure(db::Connection& db, const std::string& id, const std::string& error) {
  bool untranscribed = false;
  auto edited = edit_t1(
      db, id,
      [&](utils::json::Json& t1) {
        if (auto present = t1.find("present"); t1.is_object() && present != t1.end() && *present == true) {
          return false;
        }
        untranscribed = true;
        if (t1.is_object()) t1.erase("waiting_for");
        return t1.is_object();
      },
      [](const db::models::Entry&) -> Status { return {}; });
  if (!edited || !untranscribed) return edited;
  return store::entries::set_error(db, id, error);
}

// Paths under the data root (and the root itself) named by their last part only.
std::string without_paths(std::string text, const fs::path& data_root) {
  std::string root = data_root.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.size() <= 1) return text;
  for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
    size_t end = at + root.size();
    if (end < text.size() && text[end] != '/') {
      at = end;
      continue;
    }
    while (end < text.size() && text[end] != ' ' && text[end] != ':' && text[end] != ',' &&
           text[end] != '\'' && text[end] != '"' && text[end] != ')') {
      ++end;
    }
    const std::string name = fs::path(text.substr(at, end - at)).filename().string();
    text.replace(at, end - at, name);
    at += name.size();
  }
  return text;
}

// Whether the file changed (was written, or moved into place) after `since`.
bool changed_since(const fs::path& path, std::string_view since) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  auto failed = utils::time::parse_rfc3339(since);
  if (!failed) return true;
  const auto later = [&](const timespec& t) {
    const int64_t s = static_cast<int64_t>(t.tv_sec);
    const int64_t f = failed->utc.seconds.time_since_epoch().count();
    return s > f || (s == f && static_cast<int64_t>(t.tv_nsec) > static_cast<int64_t>(failed->utc.nanos));
  };
  return later(st.st_mtim) || later(st.st_ctim);
}

// Decoding and recognition on their own thread; the stage waits for the outcome with a deadline
// that grows with the audio's length once decoding has found it.
class Recognition {
 public:
  Recognition(fs::path audio, fs::path tmp_dir, std::optional<std::string> language,
              std::shared_ptr<transcriber::Transcriber> recogniser,
              std::optional<std::promise<std::vector<float>>> to_diarizer)
      : thread_([this, audio = std::move(audio), tmp_dir = std::move(tmp_dir),
                 language = std::move(language), recogniser = std::move(recogniser),
                 to_diarizer = std::move(to_diarizer)](std::stop_token stop) mutable {
          Result<TranscribeOutput> result =
              recognise(audio, tmp_dir, language, *recogniser, to_diarizer, stop);
          to_diarizer.reset();  // a diarizer still waiting learns that no samples will come
          {
            std::lock_guard lock(mutex_);
            result_.emplace(std::move(result));
          }
          done_.notify_all();
        }) {}

  // The outcome, or nothing when the time limit passed or `stop` was requested first. Either way
  // the thread is stopped and joined before this returns, so no recognition outlives the stage.
  // `limit` gives the time allowed for audio of a length (zero while it is not known yet);
  // `progress` hears of each tenth done, on this thread, with the seconds done and in all.
  std::optional<Result<TranscribeOutput>> wait(
      std::chrono::steady_clock::time_point start,
      const std::function<std::chrono::milliseconds(double seconds)>& limit,
      const std::function<void(double done, double total)>& progress,
      const std::string& entry_id, std::stop_token stop) {
    bool finished = false;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        const auto deadline = start + limit(seconds_);
        // Woken by progress too, to log it and to move the deadline once the length is known.
        finished = done_.wait_until(lock, stop, deadline, [this] {
          return result_.has_value() || reported_ != tenths_ || known_ != (seconds_ > 0.0);
        });
        if (result_) break;
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= start + limit(seconds_)) break;
        // The start is reported too, over what an attempt cut short left.
        const bool starting = !known_ && seconds_ > 0.0;
        known_ = seconds_ > 0.0;
        if (starting || reported_ != tenths_) {
          if (reported_ != tenths_) {
            reported_ = tenths_;
            spdlog::info("transcription progress {} {} {}", kv("entry_id", entry_id),
                         kv("percent", reported_ * 10), kv("audio_s", static_cast<int64_t>(seconds_)));
          }
          const double total = seconds_;
          // Recognition goes on while the progress is stored.
          lock.unlock();
          progress(total * reported_ / 10.0, total);
          lock.lock();
        }
      }
      finished = result_.has_value();
    }
    thread_.request_stop();
    thread_.join();
    if (!finished) return std::nullopt;
    std::lock_guard lock(mutex_);
    return std::move(result_);
  }

  double seconds() {
    std::lock_guard lock(mutex_);
    return seconds_;
  }

 private:
  Result<TranscribeOutput> recognise(const fs::path& audio, const fs::path& tmp_dir,
                                     const std::optional<std::string>& language,
                                     transcriber::Transcriber& recogniser,
                                     std::optional<std::promise<std::vector<float>>>& to_diarizer,
                                     std::stop_token stop) {
    try {
      auto spool = audio::SpooledAudio::decode(audio, tmp_dir, audio::kSpoolMemorySamples, stop);
      if (!spool) return std::unexpected(std::move(spool.error()));
      {
        std::lock_guard lock(mutex_);
        seconds_ = spool->seconds();
      }
      done_.notify_all();
      if (to_diarizer) {
        std::vector<float> samples(static_cast<std::size_t>(spool->size()));
        if (auto read = spool->read(0, samples); !read) {
          return fail(ErrorKind::kIo, read.error().message());
        }
        to_diarizer->set_value(std::move(samples));
      }
      auto output = recogniser.recognise(*spool, language, stop, [this](double done, double total) {
        if (!(total > 0.0)) return;
        const int tenths = static_cast<int>(std::min(done / total, 1.0) * 10.0);
        {
          std::lock_guard lock(mutex_);
          if (tenths <= tenths_) return;
          tenths_ = tenths;
        }
        done_.notify_all();
      });
      if (output) clamp_to_length(*output, spool->seconds());
      return output;
    } catch (const std::exception& e) {
      return fail(ErrorKind::kInternal, fmt::format("recognition thread panicked: {}", e.what()));
    }
  }

  std::mutex mutex_;
  std::condition_variable_any done_;
  std::optional<Result<TranscribeOutput>> result_;  // guarded by mutex_
  double seconds_ = 0.0;                            // guarded by mutex_: the decoded length
  int tenths_ = 0;                                  // guarded by mutex_: tenths recognised
  int reported_ = 0;                                // the waiting thread's own
  bool known_ = false;                              // the waiting thread's own
  std::jthread thread_;                             // last: joined before the state above goes
};

// The diarizer on its own thread, fed the decoded samples through a one-shot channel.
class Diarization {
 public:
  Diarization(std::shared_ptr<diarizer::Diarizer> diarizer, std::future<std::vector<float>> samples)
      : thread_([this, diarizer = std::move(diarizer), samples = std::move(samples)]() mutable {
          try {
            std::vector<float> audio;
            try {
              audio = samples.get();
            } catch (const std::future_error&) {
              result_ = fail(ErrorKind::kUnavailable,
                             "diarizer: audio samples channel closed before samples arrived");
              return;
            }
            result_ = diarizer->diarize(audio);
          } catch (const std::exception& e) {
            panic_ = e.what();
          }
        }) {}

  // Waits for the diarizer without a limit of its own and gives its spans; a failure is logged
  // and gives none.
  std::vector<SpeakerSegment> spans(const std::string& entry_id) {
    thread_.join();
    if (panic_) {
      spdlog::warn("diarizer task panicked; using plain transcript {} {}", kv("entry_id", entry_id),
                   kv("error", *panic_));
      return {};
    }
    if (!result_ || !*result_) {
      spdlog::warn("diarization failed; using plain transcript {} {}", kv("entry_id", entry_id),
                   kv("error", result_ ? result_->error().message() : std::string("no result")));
      return {};
    }
    std::set<std::string> speakers;
    for (const auto& span : **result_)
      speakers.insert(span.speaker);
    spdlog::info("diarization complete {} {}", kv("entry_id", entry_id),
                 kv("speakers", speakers.size()));
    return std::move(**result_);
  }

 private:
  std::optional<Result<std::vector<SpeakerSegment>>> result_;
  std::optional<std::string> panic_;
  std::jthread thread_;  // last: joined before the results above go
};

}  // namespace

std::chrono::milliseconds time_limit_for(std::chrono::milliseconds base, double audio_seconds) {
  const auto scaled = std::chrono::milliseconds(
      static_cast<int64_t>(std::max(audio_seconds, 0.0) * kTimePerAudioSecond * 1000.0));
  return std::max(base, scaled);
}

std::string timeout_message(std::chrono::milliseconds limit) {
  return fmt::format("whisper timeout ({}m)",
                     std::chrono::duration_cast<std::chrono::minutes>(limit).count());
}

Status run(const StageContext& context, const TranscriberLoader& load) {
  const fs::path model =
      config::resolve_model_path(context.config.data_root, context.config.stt.model);
  std::error_code ec;
  if (!fs::exists(model, ec)) {
    mark_waiting(context.db, context.job.entry_id, std::string(kSpeechModel));
    return fail(ErrorKind::kUnavailable, std::string(kWaitingForModel));
  }
  auto recogniser = load(model);
  if (!recogniser) {
    spdlog::error("speech model cannot be loaded {} {}", kv("path", model.string()),
                  kv("error", recogniser.error().message()));
    mark_waiting(context.db, context.job.entry_id,
                 fmt::format("{} ({} is damaged or incomplete)", kSpeechModel,
                             model.filename().string()));
    return fail(ErrorKind::kUnavailable, std::string(kModelUnloadable));
  }
  return run_with(context, std::move(*recogniser), nullptr);
}

store::jobs::Hold retry_hold(const config::Config& config, db::Connection& db) {
  using store::jobs::Retry;
  return [&config, &db](std::string_view entry_id, std::string_view stage, std::string_view error,
                        std::string_view failed_at) -> Retry {
    if (stage != "transcribe") return Retry::kAfterBackoff;
    if (error == kModelUnloadable) {
      return changed_since(config::resolve_model_path(config.data_root, config.stt.model), failed_at)
                 ? Retry::kNow
                 : Retry::kHeld;
    }
    if (error == kWaitingForModel) {
      // Nothing was wrong with the memo: it goes as soon as the model is there.
      std::error_code ec;
      return fs::exists(config::resolve_model_path(config.data_root, config.stt.model), ec)
                 ? Retry::kNow
                 : Retry::kHeld;
    }
    if (error != audio::kSpoolingFailed) return Retry::kAfterBackoff;
    auto row = store::entries::get_by_id(db, entry_id);
    if (!row || !*row) return Retry::kAfterBackoff;
    return audio::SpooledAudio::room_for(config.data_root / (*row)->audio_path,
                                         config.data_root / "tmp", (*row)->duration_s)
               ? Retry::kAfterBackoff
               : Retry::kHeld;
  };
}

Status run_with(const StageContext& context, std::shared_ptr<transcriber::Transcriber> recogniser,
                std::shared_ptr<diarizer::Diarizer> diarizer,
                std::chrono::milliseconds time_limit) {
  db::Connection& db = context.db;
  const fs::path& data_root = context.config.data_root;

  auto fetched = store::entries::get_by_id(db, context.job.entry_id);
  if (!fetched) return wrap(std::move(fetched), "fetching entry for transcribe job");
  if (!*fetched) {
    return fail(ErrorKind::kNotFound, fmt::format("entry {} not found", context.job.entry_id));
  }
  const db::models::Entry& row = **fetched;
  fs::path audio = data_root / row.audio_path;

  auto stardate = utils::time::parse_rfc3339(row.stardate);
  if (!stardate) return wrap(std::move(stardate), fmt::format("parsing stardate {}", row.stardate));
  auto id = utils::Uuid::parse(row.id);
  if (!id) return wrap(std::move(id), fmt::format("parsing entry uuid {}", row.id));
  const utils::time::Instant time = stardate->utc;

  if (lies_under(audio, data_root / "staging")) {
    auto moved = promote(db, row, audio, *id, time, data_root);
    if (!moved) return std::unexpected(std::move(moved.error()));
    audio = std::move(*moved);
  }

  const std::optional<std::string> language = context.live.stt_language.get();

  std::optional<std::promise<std::vector<float>>> to_diarizer;
  std::optional<Diarization> diarization;
  if (diarizer && row.mode == "transcript") {
    to_diarizer.emplace();
    diarization.emplace(std::move(diarizer), to_diarizer->get_future());
  }

  Recognition recognition(audio, data_root / "tmp", language, std::move(recogniser),
                          std::move(to_diarizer));
  auto outcome = recognition.wait(
      std::chrono::steady_clock::now(),
      [time_limit](double seconds) { return time_limit_for(time_limit, seconds); },
      [&db, &row](double done, double total) {
        if (auto stored = store_progress(db, row.id, done, total); !stored) {
          spdlog::warn("storing transcription progress failed {} {}", kv("entry_id", row.id),
                       kv("error", stored.error().message()));
        }
      },
      row.id, context.stop);
  if (!outcome) {
    if (context.stop.stop_requested()) {
      return fail(ErrorKind::kUnavailable, "worker stopping; recognition abandoned");
    }
    Error timeout(ErrorKind::kUnavailable, timeout_message(time_limit_for(time_limit, recognition.seconds())));
    store_error(db, row.id, timeout);
    return std::unexpected(std::move(timeout));
  }
  if (!*outcome) {
    if (outcome->error().outermost() == audio::kSpoolingFailed &&
        !audio::SpooledAudio::room_for(audio, data_root / "tmp", row.duration_s)) {
      // Nothing wrong with the memo: it waits for room, and retry_hold holds it till then.
      spdlog::warn("spooling waits for free space {} {}", kv("entry_id", row.id),
                   kv("error", outcome->error().message()));
      mark_waiting(db, row.id, std::string(kDiskSpace));
    } else {
      store_error(db, row.id, outcome->error());
    }
    return std::unexpected(std::move(outcome->error()));
  }
  TranscribeOutput output = std::move(**outcome);
  mend_text(output);

  const std::vector<SpeakerSegment> spans =
      diarization ? diarization->spans(row.id) : std::vector<SpeakerSegment>{};
  if (!spans.empty() && !output.segments.empty()) {
    output.text = diarizer::label_transcript(output.segments, spans);
  }

  const fs::path entry_dir = fsroot::entry_dir(*id, time, data_root);
  const fs::path t1_path = entry_dir / fsroot::file_name(fsroot::TierFile::kT1Text);
  if (auto written =
          fsroot::write_tier_file(*id, time, data_root, fsroot::TierFile::kT1Text, output.text);
      !written) {
    return wrap(std::move(written), "writing t1.txt");
  }
  if (!spans.empty()) {
    auto written = fsroot::write_tier_file(*id, time, data_root, fsroot::TierFile::kT1Speakers,
                                           utils::json::dump_pretty(diarizer::to_json(spans)));
    if (!written) return wrap(std::move(written), "writing t1.speakers.json");
  }
  if (!output.words.empty()) {
    auto written = fsroot::write_tier_file(*id, time, data_root, fsroot::TierFile::kT1Timestamps,
                                           timestamps_json(output));
    if (!written) return wrap(std::move(written), "writing t1.timestamps.json");
  }

  const store::entries::Transcript verdict = judge(output);
  auto stored = write_with_outcome(
      context, [id = row.id, entry_dir, verdict](db::Connection& outcome_db) -> Status {
        if (auto t1 = store_t1(outcome_db, id, entry_dir, verdict); !t1) {
          return wrap(std::move(t1), "updating tiers_json after transcribe");
        }
        return {};
      });
  if (!stored) return stored;

  const std::string markdown = entry_markdown::render(
      {row.id, row.stardate, row.mode, row.capture_surface.value_or("")}, output.text);
  if (auto written = fsroot::write_entry_markdown(*id, time, data_root, markdown); !written) {
    return wrap(std::move(written), "writing entry markdown");
  }

  auto event = store::ledger::with_tier(stage_event(context, store::ledger::LedgerVerb::kT1Done),
                                        std::string(store::entries::kT1Transcript));
  if (auto appended = store::ledger::append_once(entry_dir, event); !appended) {
    spdlog::warn("ledger append failed for t1_done {} {}", kv("entry_id", row.id),
                 kv("error", appended.error().message()));
  }

  if (context.live.llm_enabled.load(std::memory_order_relaxed) && !verdict.junk_candidate) {
    if (auto queued = follow_with(context, "smell_test"); !queued) {
      return wrap(std::move(queued), "queuing smell_test job");
    }
  }
  spdlog::info("T1 transcribe stage complete {} {}", kv("entry_id", row.id),
               kv("t1_path", t1_path.string()));
  return {};
}

void record_failure(db::Connection& db, const db::models::Job& job, const Error& error,
                    const fs::path& data_root) {
  const std::string outermost = error.outermost();
  if (outermost == kWaitingForModel || outermost == kModelUnloadable) return;
  if (outermost == audio::kSpoolingFailed) {
    // The stage stored a wait for room rather than an error.
    auto row = store::entries::get_by_id(db, job.entry_id);
    if (row && *row && !(*row)->error) return;
  }
  const bool again = job.retry_count + 1 < store::jobs::attempts_for(outermost);
  const std::string text =
      (again ? std::string(kRetrying) : std::string()) + without_paths(error.message(), data_root);
  if (auto stored = store_failure(db, job.entry_id, text); !stored) {
    spdlog::warn("storing the job's failure on the entry failed {} {}", kv("entry_id", job.entry_id),
                 kv("error", stored.error().message()));
  }
}

void record_dead(db::Connection& db, const std::vector<store::jobs::DeadJob>& dead) {
  for (const auto& job : dead) {
    if (job.stage != "transcribe") continue;
    auto row = store::entries::get_by_id(db, job.entry_id);
    if (!row || !*row) continue;
    std::string text = (*row)->error.value_or("");
    if (text.starts_with(kRetrying)) text.erase(0, kRetrying.size());
    // The job's own error is newer than what the entry holds when an interruption ended it.
    if (text.empty() || job.error.starts_with(store::jobs::kInterrupted)) text = job.error;
    if (text.empty()) text = "transcription failed";
    if (auto stored = store_failure(db, job.entry_id, text); !stored) {
      spdlog::warn("storing the dead job's failure on the entry failed {} {}",
                   kv("entry_id", job.entry_id), kv("error", stored.error().message()));
    }
  }
}

}  // namespace voruduv_studio::worker::transcribe
