#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "config/config.h"
#include "models/model_status.h"
#include "utils/error.h"

namespace voruduv_studio::model_acquire {

// The file's SHA-256 as 64 lowercase hexadecimal characters, read in 8 KiB pieces so a model of
// several gigabytes never sits in memory. Fails with "opening <path> for hashing" or
// "hashing file" over the operating system's error. Blocking I/O.
Result<std::string> sha256_file(const std::filesystem::path& path);

enum class ModelClass { kWhisper, kFirstMate };
// The registry's name: "whisper", "first-mate".
std::string_view registry_name(ModelClass model_class);
// The log's name: "Whisper", "FirstMate".
std::string_view log_name(ModelClass model_class);

// One download order.
struct ModelSpec {
  std::filesystem::path dest;          // where the model must end up
  std::string url;
  std::optional<std::string> sha256;   // expected digest, hexadecimal
  ModelClass model_class = ModelClass::kWhisper;
};

// Hub folders the model file names are appended to, unless the environment names a whole URL.
inline constexpr const char* kWhisperBase = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
inline constexpr const char* kFirstMateBase =
    "https://huggingface.co/ggml-org/gemma-4-E2B-it-GGUF/resolve/main/";
inline constexpr const char* kWhisperUrlEnv = "VORUDUV_SHELL_WHISPER_URL";
inline constexpr const char* kFirstMateUrlEnv = "VORUDUV_SHELL_FIRST_MATE_URL";

// The order for a class from the start-up configuration: the configured model path resolved
// against the data root, and the environment's URL or the hub's.
ModelSpec spec_for(ModelClass model_class, const config::Config& config);

// A download is written only under the data root's models/ folder: a configured path elsewhere
// (absolute, or climbing out with "..") is read where it is but never created. Fails with
// kInvalid saying why.
Status check_download_dest(const std::filesystem::path& data_root,
                           const std::filesystem::path& dest);

// Where a download's redirect may lead: nowhere on this machine (a loopback address, or any
// address one of its interfaces holds, whatever the port) and no link-local or unspecified
// address, in IPv4-mapped form too. Asked for the resolved address of every redirected hop
// before it is connected to.
Status check_redirect_address(const sockaddr& address);

// x.bin downloads into x.part beside it; a path without an extension gains ".part".
std::filesystem::path part_path(const std::filesystem::path& dest);

struct DownloadOptions {
  // A download that brings less than this for `stall_time` fails, so a later request can retry.
  long stall_bytes_per_second = 1;
  std::chrono::seconds stall_time{60};
  uint64_t progress_log_step = uint64_t{32} << 20;
};

// Fetches the model into its part file, resuming from the part file's length with a range
// request, and places it at `dest` only when complete; progress goes into `status` per chunk.
// The part file is kept on every failure but a checksum mismatch. Blocking; `stop` cancels.
Status download_resumable(const ModelSpec& spec, const model_status::ModelStatus& status,
                          const DownloadOptions& options, std::stop_token stop = {});

// The whole task: the download, then the class's final state (ready, or failed with the error
// chain) in `status` and the log.
void acquire(const ModelSpec& spec, const model_status::ModelStatus& status,
             const DownloadOptions& options, std::stop_token stop = {});

// Owns the running downloads' threads. Destroying it cancels them (their part files stay for the
// next request to resume) and waits for them. Thread-safe.
class Downloads {
 public:
  explicit Downloads(DownloadOptions options = {}) : options_(options) {}
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;
  ~Downloads();

  // Runs `acquire` on a thread of its own; returns at once.
  void start(ModelSpec spec, model_status::ModelStatus status);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  const DownloadOptions options_;
  std::mutex mutex_;
  std::vector<Task> tasks_;  // guarded by mutex_
};

}  // namespace voruduv_studio::model_acquire
