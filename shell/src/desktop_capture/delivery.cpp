/*
 * Keeps a queue of recorded memos and uploads them one at a time until each is accepted or refused
 * for good. The run thread picks the memo due first; if it is large and has no converted copy, it
 * flags the memo for the convert_loop thread, which makes the copy and puts the memo back in line.
 * mutex_ guards the queue, the listener and generation_, while uploads and conversions work on a
 * copy of the memo without the lock. Changes that should wake the run thread raise generation_ and
 * then signal changed_. Failed attempts come due again after a growing pause.
 */
#include "desktop_capture/delivery.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "desktop_capture/convert.h"
#include "utils/log.h"

namespace voruduv_shell::desktop_capture {

namespace fs = std::filesystem;
using voruduv_studio::Status;
using voruduv_studio::utils::log::kv;
using clock_type = std::chrono::steady_clock;

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// Both threads start inside the initializer list and use the lock, the queue and changed_ at once,
// so those members must be declared before thread_ and converter_.
Delivery::Delivery(uint16_t studio_port, std::string upload_token, fs::path work_dir,
                   SubmitOptions options, Converter convert)
    : studio_port_(studio_port),
      upload_token_(std::move(upload_token)),
      work_dir_(std::move(work_dir)),
      options_(options),
      convert_(std::move(convert)),
      thread_([this](std::stop_token stop) { run(stop); }),
      converter_([this](std::stop_token stop) { convert_loop(stop); }) {}

// Both threads are told to stop before either is waited for, so they wind down together. They look
// at the request only between jobs, so an upload or conversion under way is finished first.
Delivery::~Delivery() {
  thread_.request_stop();
  converter_.request_stop();
  changed_.notify_all();
}

// An empty listener turns the calls off. A notify() that has already copied the old listener can
// still call it after this returns.
void Delivery::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void Delivery::add(const fs::path& wav_path, const UploadMeta& meta) {
  {
    std::lock_guard lock(mutex_);
    for (const Memo& memo : memos_) {
      // The same recording can be offered twice, for instance by a stop and by a recovery scan; a
      // match on either path or uuid is dropped without waking anything.
      if (memo.wav == wav_path || memo.meta.client_uuid == meta.client_uuid) return;
    }
    Memo memo;
    memo.wav = wav_path;
    memo.meta = meta;
    memo.due = clock_type::now();
    memos_.push_back(std::move(memo));
    ++generation_;
  }
  changed_.notify_all();
  // Called after the lock is released, since notify() takes mutex_ itself.
  notify();
}

// Only moves the due times. The failure counts stay, so the next failure goes on with the longer
// pauses, and refused memos are still passed over.
void Delivery::retry_now() {
  {
    std::lock_guard lock(mutex_);
    for (Memo& memo : memos_) memo.due = clock_type::now();
    ++generation_;
  }
  changed_.notify_all();
}

// Includes memos being uploaded, being converted or waiting out a pause; those refused for good
// are counted by refused() instead.
size_t Delivery::undelivered() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(memos_.begin(), memos_.end(),
                                           [](const Memo& memo) { return !memo.refusal; }));
}

size_t Delivery::refused() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(memos_.begin(), memos_.end(),
                                           [](const Memo& memo) { return memo.refusal.has_value(); }));
}

// Goes by queue order: with two refused memos, the text of the one queued later is returned. Empty
// when none is refused.
std::string Delivery::last_refusal() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const Memo& memo : memos_) {
    if (memo.refusal) text = *memo.refusal;
  }
  return text;
}

fs::path Delivery::copy_path(const std::string& client_uuid) const {
  return work_dir_ / (client_uuid + kConvertedExtension);
}

// Keeps a1.ogg only while a1.wav is among the recordings. A leftover a1.ogg.part has the extension
// .part and is removed in any case, even if it is being written, so no conversion may be running.
// The paths are gathered first so that the directory does not change while it is being listed.
void Delivery::prune_copies(const fs::path& recordings) const {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(work_dir_, ec)) {
    const fs::path& path = entry.path();
    const bool whole = path.extension() == kConvertedExtension;
    std::error_code missing;
    if (!whole || !fs::exists(recordings / (path.stem().string() + ".wav"), missing)) stale.push_back(path);
  }
  for (const fs::path& path : stale) remove_quietly(path);
}

// A failed conversion raises `failures` too, so it also ends the first attempt. A delivered memo
// has left the queue and gives false.
bool Delivery::first_attempt_pending(const std::string& client_uuid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(memos_.begin(), memos_.end(), [&](const Memo& memo) {
    return memo.meta.client_uuid == client_uuid && memo.failures == 0 && !memo.refusal;
  });
}

void Delivery::wait_first_attempt(const std::string& client_uuid, clock_type::time_point deadline) const {
  // Polls and takes the lock only for each look, so the worker threads can go on. The last sleep
  // may run some 20 ms past the deadline, and the caller is not told whether the attempt ended or
  // time ran out.
  while (first_attempt_pending(client_uuid) && clock_type::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Delivery::queued(const std::string& client_uuid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(memos_.begin(), memos_.end(),
                     [&](const Memo& memo) { return memo.meta.client_uuid == client_uuid; });
}

// Compares paths as written: a relative and an absolute path to the same file do not match.
// Refused memos count as held.
bool Delivery::holds(const fs::path& wav_path) const {
  std::lock_guard lock(mutex_);
  return std::any_of(memos_.begin(), memos_.end(), [&](const Memo& memo) { return memo.wav == wav_path; });
}

// The listener is copied under the lock but called without it, so it may call undelivered() or the
// other methods that take mutex_. It runs on whichever thread called notify().
void Delivery::notify() {
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

// Called with mutex_ held. A recording exactly at the limit goes out as it is, and one whose size
// cannot be read is left for deliver() to try.
bool Delivery::needs_copy(const Memo& memo) const {
  std::error_code ec;
  const uintmax_t size = fs::file_size(memo.wav, ec);
  if (ec || size <= options_.convert_above_bytes) return false;
  return !fs::exists(copy_path(memo.meta.client_uuid), ec);
}

// Converted once: the copy is kept for every later attempt and goes with its recording.
Status Delivery::make_copy(const Memo& memo) {
  std::error_code ec;
  const fs::path converted = copy_path(memo.meta.client_uuid);
  fs::create_directories(work_dir_, ec);
  // Written under another name and renamed only when complete, because needs_copy() takes the mere
  // existence of the final name as proof of a whole copy.
  const fs::path partial = fs::path(converted).concat(".part");
  auto made = convert_(memo.wav, partial);
  if (made) {
    fs::rename(partial, converted, ec);
    if (ec) made = voruduv_studio::fail(voruduv_studio::ErrorKind::kIo, ec.message());
  }
  if (!made) {
    remove_quietly(partial);
    return wrap(std::move(made), "converting the recording for upload");
  }
  spdlog::info("recording converted for upload {} {} {}", kv("client_uuid", memo.meta.client_uuid),
               kv("recorded_bytes", static_cast<uint64_t>(fs::file_size(memo.wav, ec))),
               kv("upload_bytes", static_cast<uint64_t>(fs::file_size(converted, ec))));
  return {};
}

Status Delivery::deliver(const Memo& memo) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(memo.wav, ec);
  // Has to be the same test as in needs_copy(), which made sure that a recording above the limit
  // has its copy before it gets here.
  if (ec || size <= options_.convert_above_bytes) {
    return upload_once(studio_port_, upload_token_, memo.wav, "audio/wav", memo.meta, options_.attempt_timeout);
  }
  return upload_once(studio_port_, upload_token_, copy_path(memo.meta.client_uuid), kConvertedType, memo.meta,
                     options_.attempt_timeout);
}

void Delivery::convert_loop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "desktop-convert");
  for (;;) {
    Memo memo;
    {
      std::unique_lock lock(mutex_);
      auto waiting = [&] {
        return std::any_of(memos_.begin(), memos_.end(), [](const Memo& m) { return m.converting; });
      };
      changed_.wait(lock, stop, waiting);
      // The wait can also return because of a stop, with or without a memo flagged. Checking here
      // lets the stop win and ensures that `next` below points at a memo.
      if (stop.stop_requested()) return;
      // The newest first: it is the one the owner just made.
      auto next = std::find_if(memos_.rbegin(), memos_.rend(), [](const Memo& m) { return m.converting; });
      // A copy, because the queue can grow and move its elements while the conversion runs
      // unlocked. The memo is looked up again by uuid afterwards.
      memo = *next;
    }
    auto made = make_copy(memo);
    {
      std::lock_guard lock(mutex_);
      auto at = std::find_if(memos_.begin(), memos_.end(),
                             [&](const Memo& m) { return m.meta.client_uuid == memo.meta.client_uuid; });
      if (at != memos_.end()) {
        at->converting = false;
        if (made) {
          at->due = clock_type::now();
        } else {
          // Counted as a failed attempt, so it is tried again after its back-off.
          ++at->failures;
          auto wait = options_.retry_pause * (int64_t{1} << std::min(at->failures - 1, 16));
          at->due = clock_type::now() + std::min<std::chrono::milliseconds>(wait, options_.max_backoff);
        }
      }
      // The run thread may be sleeping until some other memo is due; without this step its wait
      // would ignore the signal and the new due time.
      ++generation_;
    }
    if (!made) {
      spdlog::warn("desktop upload failed; will retry {} {}", kv("error", made.error().message()),
                   kv("client_uuid", memo.meta.client_uuid));
    }
    changed_.notify_all();
    notify();
  }
}

void Delivery::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "desktop-deliver");
  for (;;) {
    Memo memo;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stop.stop_requested()) return;
        // A memo refused for good is never due again in this run.
        auto next = memos_.end();
        // Nor is one whose copy is being made.
        for (auto it = memos_.begin(); it != memos_.end(); ++it) {
          // Picks the earliest due time; on a tie the memo queued first wins.
          if (!it->refusal && !it->converting && (next == memos_.end() || it->due < next->due)) next = it;
        }
        if (next != memos_.end() && next->due <= clock_type::now()) {
          if (needs_copy(*next)) {
            // Hands the memo to convert_loop and looks again at once, so a long conversion does
            // not hold up other memos that are due.
            next->converting = true;
            changed_.notify_all();
            continue;
          }
          next->in_flight = true;
          memo = *next;
          break;
        }
        // Noted under the same lock as the search above, so a memo added after the search is
        // noticed even if its signal comes before the wait begins.
        const uint64_t seen = generation_;
        auto woken = [&] { return generation_ != seen; };
        if (next == memos_.end()) {
          changed_.wait(lock, stop, woken);
        } else {
          changed_.wait_until(lock, stop, next->due, woken);
        }
      }
    }
    auto sent = deliver(memo);
    if (sent) {
      // Gone from disk before it leaves the queue, so nothing sees it undelivered and unqueued.
      remove_quietly(memo.wav);
      remove_quietly(sidecar_path(memo.wav));
      remove_quietly(copy_path(memo.meta.client_uuid));
    }
    {
      std::lock_guard lock(mutex_);
      auto at = std::find_if(memos_.begin(), memos_.end(),
                             [&](const Memo& m) { return m.meta.client_uuid == memo.meta.client_uuid; });
      if (at != memos_.end()) {
        if (sent) {
          memos_.erase(at);
        } else if (permanent_refusal(sent.error())) {
          at->in_flight = false;
          // The memo stays in the queue with its files on disk. The refusal keeps it from being
          // picked again and makes add() ignore the same recording.
          at->refusal = sent.error().message();
        } else {
          at->in_flight = false;
          ++at->failures;
          // Doubles with each failure: a retry_pause of 2 s gives 2, 4, 8 s and so on up to
          // max_backoff. The exponent stops at 16 so that the shift cannot overflow after many
          // failures.
          auto wait = options_.retry_pause * (int64_t{1} << std::min(at->failures - 1, 16));
          at->due = clock_type::now() + std::min<std::chrono::milliseconds>(wait, options_.max_backoff);
        }
      }
    }
    if (sent) {
      spdlog::info("desktop entry delivered {}", kv("client_uuid", memo.meta.client_uuid));
    } else if (permanent_refusal(sent.error())) {
      spdlog::warn("desktop upload refused; kept for the next launch {} {}",
                   kv("error", sent.error().message()), kv("client_uuid", memo.meta.client_uuid));
    } else {
      spdlog::warn("desktop upload failed; will retry {} {}", kv("error", sent.error().message()),
                   kv("client_uuid", memo.meta.client_uuid));
    }
    // Comes after the queue is updated, so a listener that asks for the counts sees the result of
    // this attempt.
    notify();
  }
}

}  // namespace voruduv_shell::desktop_capture
