#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_capture/convert.h"
#include "desktop_capture/upload.h"

namespace voruduv_shell::desktop_capture {

// Delivers finished recordings to the studio on a thread of its own, for as long as the process
// runs: each memo is tried at once, then again after a back-off that doubles from retry_pause up
// to max_backoff, until the studio takes it or refuses it for good (a refusal no retry changes:
// the memo then stays on disk, is shown, and waits for the next launch). A delivered memo's WAV
// and sidecar are deleted; a memo over the size limit is converted once into `work_dir` and that
// copy is sent, and kept, until the studio has it. Conversions run on a thread of their own,
// newest memo first, so the memos recorded meanwhile are not held behind a long one. A
// conversion cut off by the end of the process starts again at the next launch: an Ogg/Opus
// encoder's state cannot be taken up again from a half-written file. Thread-safe.
class Delivery {
 public:
  // Told after every attempt and every new memo, on the delivery thread or the adding one.
  using Listener = std::function<void()>;
  // Makes the converted copy of a recording.
  using Converter = std::function<voruduv_studio::Status(const std::filesystem::path& source,
                                                         const std::filesystem::path& target)>;

  Delivery(uint16_t studio_port, std::string upload_token, std::filesystem::path work_dir,
           SubmitOptions options, Converter convert = convert_for_upload);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery();

  void set_listener(Listener listener);

  // Queues a memo whose sidecar is already on disk; a memo already queued is left as it is.
  void add(const std::filesystem::path& wav_path, const UploadMeta& meta);
  // Makes every waiting memo due now.
  void retry_now();

  // Memos not yet taken by the studio and still being tried.
  size_t undelivered() const;
  // Memos the studio refused for good in this run, and the last refusal's text.
  size_t refused() const;
  std::string last_refusal() const;
  // Removes from `work_dir` what no queued or waiting memo needs: unfinished copies, and copies
  // whose recording is gone from `recordings`.
  void prune_copies(const std::filesystem::path& recordings) const;
  // Where the converted copy of a memo lives.
  std::filesystem::path copy_path(const std::string& client_uuid) const;
  // Whether the memo is still waiting for the end of its first attempt.
  bool first_attempt_pending(const std::string& client_uuid) const;
  // Waits until the memo's first attempt ended (or it was delivered), or the deadline passed.
  void wait_first_attempt(const std::string& client_uuid, std::chrono::steady_clock::time_point deadline) const;
  // Whether the memo is queued (delivered memos leave the queue).
  bool queued(const std::string& client_uuid) const;
  // Whether `wav_path` is a memo of the queue.
  bool holds(const std::filesystem::path& wav_path) const;

 private:
  struct Memo {
    std::filesystem::path wav;
    UploadMeta meta;
    std::chrono::steady_clock::time_point due;
    int failures = 0;
    bool in_flight = false;
    bool converting = false;  // waiting for its copy, not due until it has it
    std::optional<std::string> refusal;  // refused for good, and why
  };

  void run(std::stop_token stop);
  void convert_loop(std::stop_token stop);
  // Whether the memo is sent as a converted copy that is not made yet.
  bool needs_copy(const Memo& memo) const;
  voruduv_studio::Status make_copy(const Memo& memo);
  voruduv_studio::Status deliver(const Memo& memo);
  void notify();

  const uint16_t studio_port_;
  const std::string upload_token_;
  const std::filesystem::path work_dir_;
  const SubmitOptions options_;
  const Converter convert_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  // Guarded by mutex_.
  std::vector<Memo> memos_;
  uint64_t generation_ = 0;  // moved by every add and retry_now, to wake the thread
  Listener listener_;
  // Declared last so they stop before the rest goes.
  std::jthread thread_;
  std::jthread converter_;
};

}  // namespace voruduv_shell::desktop_capture
