#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "db/connection.h"
#include "httpserver/server.h"
#include "mdns/mdns.h"
#include "models/model_status.h"
#include "transcribe_notify.h"
#include "utils/error.h"
#include "utils/files.h"
#include "wgctl/wgctl.h"
#include "worker/worker.h"

namespace voruduv_studio::boot {

// The started studio: both servers built but not listening, and the background work already
// running. Made only by Studio::start; `run` serves until the servers stop.
class RunningStudio {
 public:
  RunningStudio(RunningStudio&&) noexcept;
  RunningStudio& operator=(RunningStudio&&) = delete;
  ~RunningStudio();

  // Launches both servers (or the LAN server alone) and waits until they have stopped; a launch
  // failure stops the other server and fails with "beast launch error: …". The servers are
  // dropped before it returns, which ends the mDNS control task; the job worker and the sync loop
  // keep running for as long as this object lives.
  Status run();

  // Asks the servers and the sync loop to stop; safe from any thread, also before or after `run`.
  void stop();

  const transcribe_notify::TranscribeNotifier& transcribe_notifier() const { return transcribe_; }
  const model_status::ModelStatus& model_status() const { return model_status_; }
  bool lan_only() const { return lan_only_; }

 private:
  friend class Studio;
  RunningStudio() = default;

  // Guards the server pointers against a stop racing their release.
  std::unique_ptr<std::mutex> servers_mutex_ = std::make_unique<std::mutex>();
  // "studio.lock" under the data root, locked for as long as this studio lives.
  utils::files::UniqueFd data_root_lock_;
  uint16_t http_port_ = 0;
  std::unique_ptr<httpserver::HttpServer> wireguard_;
  std::unique_ptr<httpserver::HttpServer> lan_;
  model_status::ModelStatus model_status_;
  transcribe_notify::TranscribeNotifier transcribe_;
  bool lan_only_ = true;
  std::unique_ptr<mdns::ControlTask> mdns_task_;
  std::unique_ptr<mdns::BrowseTask> mdns_browse_;
  // Declared last so they stop and join before anything they might use goes.
  std::unique_ptr<worker::Worker> job_worker_;
  std::jthread sync_loop_;
  std::jthread grant_lapse_;
};

class Studio {
 public:
  // Brings the studio up in its fixed order. A failure carries the failed step's phrase as its
  // outermost message and leaves nothing running. mDNS goes through Avahi unless `mdns_backend`
  // names another DNS-SD back end.
  static Result<RunningStudio> start(config::Config config, std::filesystem::path config_path,
                                     std::optional<config::LogLevelHandle> log_level = {},
                                     std::shared_ptr<mdns::Backend> mdns_backend = nullptr);
};

// Takes "studio.lock" under the data root (flock, exclusive, not waiting): one studio per data
// root, so two job workers never share a database. The kernel releases it when the holder ends,
// however it ends. The holder writes `holder` into the file; while one holds it this fails with
// "another studio is running on this data root: " and what the holder wrote.
Result<utils::files::UniqueFd> lock_data_root(const std::filesystem::path& data_root,
                                              std::string_view holder);
// Who this process is, for the lock: its program name and pid, and the address of its pages
// once it serves them.
std::string describe_holder(std::optional<uint16_t> serving_port = std::nullopt);
// Replaces what the holder of the locked "studio.lock" wrote about itself.
void write_holder(int lock_fd, std::string_view holder);

// Who holds a data root, as its lock file says.
struct RootHolder {
  std::string program;
  pid_t pid = 0;
  bool serving = false;  // it named the address of its pages
};
std::optional<RootHolder> data_root_holder(const std::filesystem::path& data_root);

// Puts the active peers that the interface has lost back on it. Failures are logged, never
// returned.
void reapply_peers(db::Connection& db, wgctl::WgCtl& wgctl);

// Repairs the job queue after an unclean stop, before the job worker exists. Failed jobs still
// waiting for what they need stay failed (worker::transcribe::retry_hold).
void startup_sweep(const db::DbPool& pool, const entry_notifier::EntryNotifier& notifier,
                   const config::Config& config);

}  // namespace voruduv_studio::boot
