/*
 * Brings the studio up in a fixed order and takes it down again. Studio::start locks the data
 * root, checks and opens the database, clears what the last stop left behind, resolves addresses
 * and identity, builds the servers and starts the background work, all handed over in a
 * RunningStudio. Its run then binds and serves until the servers end, while stop may come from
 * another thread; one mutex keeps stop from using servers that run is releasing. The file
 * studio.lock keeps a second studio off the same root and carries the text that describe_holder
 * makes and data_root_holder parses.
 */
#include "boot/studio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <future>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "boot/studio_id.h"
#include "config/knobs.h"
#include "db/pool.h"
#include "entry_notifier.h"
#include "handlers/pair/grant.h"
#include "httpserver/bind.h"
#include "httpserver/build.h"
#include "routes/table.h"
#include "runtime_info.h"
#include "store/jobs.h"
#include "store/peers.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/time.h"
#include "wgctl/live_wgctl.h"
#include "worker/audio_spool.h"
#include "worker/clean_t2.h"
#include "worker/clean_t3.h"
#include "worker/clean_t4.h"
#include "worker/pass_action_items.h"
#include "reconcile_sync/loop.h"
#include "worker/smell_test.h"
#include "worker/transcribe.h"
#include "worker/whisper_transcriber.h"

namespace voruduv_studio::boot {
namespace {

using utils::log::kv;

constexpr uint16_t kPeerKeepalive = 25;

// Every stage body the worker runs, with the speech model loaded anew for each job.
// A model file that cannot be loaded is shown with the models, without the folder it lies in.
worker::StageBodies job_stages(const model_status::ModelStatus& models) {
  // The transcribe stage captures models by value because it is called after this function has
  // returned and its reference argument may be gone. The inner loader can refer to that copy,
  // which lives in the stage itself.
  worker::StageBodies stages;
  stages.transcribe = [models](const worker::StageContext& ctx) {
    return worker::transcribe::run(
        ctx, [&models](const std::filesystem::path& model)
                 -> Result<std::shared_ptr<worker::transcriber::Transcriber>> {
          auto loaded = worker::transcriber::WhisperTranscriber::load(model);
          if (!loaded) {
            models.set("whisper", model_status::Failed{fmt::format(
                                      "{} cannot be loaded: the file is damaged or incomplete",
                                      model.filename().string())});
            // The status shown with the models carries the short message, while the loader's full
            // error goes back to the transcription.
            return std::unexpected(std::move(loaded.error()));
          }
          // A load that succeeds clears an earlier failure, so a replaced model file shows as
          // ready after the next job. An entry in another state is left as it is.
          for (const auto& entry : models.snapshot().models) {
            if (entry.model_class == "whisper" &&
                std::holds_alternative<model_status::Failed>(entry.state)) {
              models.set("whisper", model_status::Ready{});
            }
          }
          return std::shared_ptr<worker::transcriber::Transcriber>(std::move(*loaded));
        });
  };
  stages.smell_test = worker::smell_test::run;
  stages.clean_t2 = worker::clean_t2::run;
  stages.clean_t3 = worker::clean_t3::run;
  stages.clean_t4 = worker::clean_t4::run;
  stages.pass_action_items = worker::pass_action_items::run;
  return stages;
}

// Registers one model class as ready when its file is there, else pending.
void seed_model(model_status::ModelStatus& status, const std::filesystem::path& data_root,
                const std::string& configured, const char* model_class, const char* message) {
  std::filesystem::path path = config::resolve_model_path(data_root, configured);
  std::string name = path.filename().string();
  // A path that ends in a slash has an empty file name, and a file name may hold bytes that are
  // not UTF-8. The configured text stands in for both.
  if (name.empty() || !utils::files::is_valid_utf8(name)) name = configured;
  std::error_code ec;
  // With an error code exists does not throw, so a path that cannot be examined counts as absent
  // and the model as pending.
  bool present = std::filesystem::exists(path, ec);
  model_status::State state = present ? model_status::State(model_status::Ready{})
                                      : model_status::State(model_status::Pending{});
  spdlog::info("{} {} {}", message, kv("path", path.string()),
               kv("state", present ? "ready" : "pending"));
  status.register_model(model_class, std::move(name), std::move(state));
}

}  // namespace

// Adds the active peers that the interface lacks. A failure is logged and does not stop the start:
// without either list nothing is changed, and one peer that cannot be added does not hold up the
// others.
void reapply_peers(db::Connection& db, wgctl::WgCtl& wgctl) {
  auto active = store::peers::list_active(db);
  if (!active) {
    spdlog::warn("could not list active peers for reapply {}",
                 kv("error", active.error().message()));
    return;
  }
  auto current = wgctl.peers();
  if (!current) {
    spdlog::warn("could not read wg peers for reapply {}", kv("error", current.error().message()));
    return;
  }
  std::set<std::string> on_interface;
  for (const auto& peer : *current)
    on_interface.insert(peer.public_key);
  for (const auto& peer : *active) {
    if (!peer.wg_pubkey || !peer.allowed_ip) continue;
    // The match is by public key alone, so a peer already on the interface keeps the allowed
    // address it has there, even if the table holds another.
    if (on_interface.contains(*peer.wg_pubkey)) continue;
    auto added = wgctl.add_peer(*peer.wg_pubkey, *peer.allowed_ip, kPeerKeepalive);
    if (added) {
      spdlog::info("reapplied peer to WG interface {} {} {}", kv("device_id", peer.device_id),
                   kv("wg_pubkey", peer.wg_pubkey->substr(0, 8)),
                   kv("allowed_ip", *peer.allowed_ip));
    } else {
      spdlog::warn("failed to reapply peer to WG interface {} {}", kv("device_id", peer.device_id),
                   kv("error", added.error().message()));
    }
  }
}

// Returns the jobs it retired, announced once the connection is back in the pool.
std::vector<store::jobs::DeadJob> sweep_jobs(const db::DbPool& pool, const config::Config& config) {
  // Collects dead jobs from two sources: those interrupted on their last attempt, and failed ones
  // that the requeue step gives up on.
  std::vector<store::jobs::DeadJob> retired;
  auto lease = pool.checkout();
  if (!lease) {
    spdlog::warn("startup sweep: could not get db conn {}", kv("error", lease.error().message()));
    return retired;
  }
  db::Connection& db = lease->connection();
  auto orphans = store::jobs::recover_processing_orphans(db);
  if (orphans) {
    for (const auto& job : *orphans) {
      if (job.dead) {
        spdlog::warn(
            "startup sweep: job STALLED \u2014 interrupted on its last attempt {} {} {} {}",
            kv("job_id", job.id), kv("entry_id", job.entry_id), kv("stage", job.stage),
            kv("retry_count", job.retry_count));
        // A dead orphan is reported as stalled and skips the message below, which is for jobs that
        // went back to the queue.
        retired.push_back({job.id, job.entry_id, job.stage, job.retry_count, job.error});
        continue;
      }
      spdlog::warn("startup sweep: recovered processing orphan to queued {} {} {}",
                   kv("job_id", job.id), kv("entry_id", job.entry_id), kv("stage", job.stage));
    }
  } else {
    spdlog::warn("startup sweep: recover_processing_orphans failed {}",
                 kv("error", orphans.error().message()));
  }
  // Runs even when the orphan step failed, because the two steps deal with different jobs. The
  // retry hold is worked out from the configuration and the database at this moment.
  auto requeued = store::jobs::requeue_eligible_failed(db, utils::time::now(),
                                                       worker::transcribe::retry_hold(config, db));
  if (!requeued) {
    spdlog::warn("startup sweep: requeue_eligible_failed failed {}",
                 kv("error", requeued.error().message()));
    return retired;
  }
  if (requeued->requeued != 0) {
    spdlog::info("startup sweep: re-queued eligible failed jobs {}",
                 kv("requeued", requeued->requeued));
  }
  for (const auto& dead : requeued->dead) {
    spdlog::warn("startup sweep: job STALLED \u2014 promoting to dead {} {} {} {}",
                 kv("job_id", dead.id), kv("entry_id", dead.entry_id), kv("stage", dead.stage),
                 kv("retry_count", dead.retry_count));
    retired.push_back(dead);
  }
  worker::transcribe::record_dead(db, retired);
  return retired;
}

// A database file the start cannot use is the owner's to see to: retrying cannot mend it, and
// an empty one beside recorded entries would start a new, empty log in front of them.
Status check_database_file(const std::filesystem::path& db_path,
                           const std::filesystem::path& data_root) {
  struct stat st {};
  // A missing file passes, since the open that follows may create it. Other stat failures, such as
  // a folder that cannot be entered, end the start.
  if (::stat(db_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(ErrorKind::kIo, fmt::format("{}: {}", db_path.filename().string(), errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::kInvalid,
                fmt::format("{} is not a file; move it aside or restore the database",
                            db_path.string()));
  }
  // Opening without O_CREAT tests write access and cannot create the file if it has vanished since
  // the stat.
  const utils::files::UniqueFd probe(::open(db_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!probe.valid()) {
    return fail(ErrorKind::kIo, fmt::format("{} cannot be opened for writing: {}",
                                            db_path.string(), errno_text(errno)));
  }
  // Only an empty file needs the search below. A missing entries folder sets ec, so the loop does
  // not run and the empty file is accepted as a fresh database.
  if (st.st_size > 0) return {};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data_root / "entries", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      return fail(ErrorKind::kInvalid,
                  fmt::format("{} is empty but entries/ holds recordings; restore the database "
                              "from a copy (its -wal file too, if any) before starting",
                              db_path.string()));
    }
  }
  return {};
}

// Uploads cut off by the last stop left their partial bodies in tmp/, and a transcription cut
// off at the wrong moment its audio spool; nothing refers to them.
void remove_partial_uploads(const std::filesystem::path& data_root) {
  std::error_code ec;
  size_t removed = 0;
  for (auto it = std::filesystem::directory_iterator(data_root / "tmp", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("upload-") && !name.starts_with(worker::audio::kSpoolPrefix)) continue;
    // A separate error code keeps one file that cannot be examined or removed from ending the
    // loop, which stops as soon as ec is set.
    std::error_code ignored;
    if (it->is_regular_file(ignored) && std::filesystem::remove(it->path(), ignored)) ++removed;
  }
  if (removed > 0) spdlog::info("startup sweep: removed partial uploads {}", kv("count", removed));
}

// Writes cut off by the last stop left their temporary siblings, some a whole recording's size;
// nothing writes yet, so every one is stale.
void sweep_cut_off_writes(const std::filesystem::path& data_root) {
  namespace fs = std::filesystem;
  // Covers the data root's own folder; the loop then repeats it for each directory below entries/,
  // however deep.
  size_t removed = utils::files::remove_stale_temporaries(data_root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data_root / "entries", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // is_directory follows symbolic links, so the second test is what keeps the sweep from
    // deleting files in a folder that lies elsewhere.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      removed += utils::files::remove_stale_temporaries(it->path());
    }
  }
  if (removed > 0) {
    spdlog::info("startup sweep: removed temporaries of cut-off writes {}", kv("count", removed));
  }
}

// The data root is the owner's alone: a new one is made 0700 and one an older install left open
// to others is closed.
Status ensure_data_root(const std::filesystem::path& data_root) {
  std::error_code ec;
  if (!std::filesystem::exists(data_root, ec)) {
    // Missing parents get the umask's modes; only the root itself is made private. An error here
    // is not checked, because mkdir then fails too and reports it.
    if (!data_root.parent_path().empty()) {
      std::filesystem::create_directories(data_root.parent_path(), ec);
    }
    // Creating with 0700 leaves no moment in which others could enter. EEXIST is accepted because
    // the folder may have appeared since the check above.
    if (::mkdir(data_root.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(ErrorKind::kIo, errno_text(errno));
    }
  }
  struct stat st {};
  // The mask 07700 clears the bits of group and others and keeps the owner's: 0755 & 077 is 055,
  // not zero, so the mode becomes 0700. A root at 0700 or 0500 is left alone.
  if (::stat(data_root.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod(data_root.c_str(), st.st_mode & 07700) != 0) {
    return fail(ErrorKind::kIo, fmt::format("tightening its mode: {}", errno_text(errno)));
  }
  return {};
}

// Files and directories inside the data root that an older install left open to others are
// closed, 0600 and 0700, once at start; symbolic links are neither followed nor changed. SQLite
// gives later journal files the database's own mode, so they stay closed too.
void close_data_root_modes(const std::filesystem::path& data_root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  size_t closed = 0;
  // The iterator yields what lies below the root but not the root itself, which ensure_data_root
  // has already closed.
  for (auto it = fs::recursive_directory_iterator(
           data_root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
    // lstat describes a link rather than its target, so links, like sockets and pipes, get 0 here
    // and are skipped. A file at 0644 becomes 0600 and a directory at 0755 becomes 0700; a file at
    // 0755 also loses its owner's execute bit.
    const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : S_ISREG(st.st_mode) ? 0600 : 0;
    if (mode == 0) continue;
    if (::chmod(it->path().c_str(), mode) == 0) {
      ++closed;
    } else {
      spdlog::warn("closing mode failed {} {}", kv("path", it->path().string()),
                   kv("error", errno_text(errno)));
    }
  }
  if (closed > 0) spdlog::info("closed modes an older install left open {}", kv("count", closed));
}

// Takes an exclusive lock that lasts as long as the returned descriptor stays open, so the caller
// must keep it for the whole run. The kernel drops the lock when the process ends, so a
// studio.lock left on disk does not block the next start. The descriptor is closed on exec, which
// keeps a launched program from holding the lock on.
Result<utils::files::UniqueFd> lock_data_root(const std::filesystem::path& data_root,
                                              std::string_view holder) {
  const std::filesystem::path path = data_root / "studio.lock";
  // Opened without O_TRUNC, because a second studio must still be able to read the text of the one
  // that holds the lock.
  utils::files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(Error(ErrorKind::kIo, errno_text(errno)).context("opening " + path.string()));
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
  // studio to end.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      // The holder wrote who it is; one that has only just taken the lock may not have yet.
      char text[512] = {};
      const ssize_t got = ::pread(fd.get(), text, sizeof text - 1, 0);
      const std::string running =
          got > 0 ? utils::text::lossy_utf8(utils::text::trim(std::string_view(text, got))) : "";
      return fail(ErrorKind::kConflict,
                  running.empty() ? "another studio is running on this data root (" +
                                        path.string() + " is held)"
                                  : "another studio is running on this data root: " + running);
    }
    return std::unexpected(Error(ErrorKind::kIo, errno_text(errno)).context("locking " + path.string()));
  }
  // Written only once the lock is held, so a start that loses cannot overwrite the winner's text.
  write_holder(fd.get(), holder);
  return fd;
}

// Written for the one that comes second, which reads it to say who holds the root.
void write_holder(int lock_fd, std::string_view holder) {
  // Called again on the same descriptor once the port is bound, so the old text must go and the
  // offset return to 0. After the 15 bytes of "shell (pid 42)" and its newline, a write without
  // the seek would begin at offset 15 and leave zero bytes in front. A failure is only logged,
  // since the lock holds without the text.
  if (::ftruncate(lock_fd, 0) != 0 || ::lseek(lock_fd, 0, SEEK_SET) != 0 ||
      !utils::files::write_all(lock_fd, std::string(holder) + "\n")) {
    spdlog::warn("writing the data root's holder failed");
  }
}

// data_root_holder searches for the exact words " (pid " and ", its pages at ", so the two
// functions must change together.
std::string describe_holder(std::optional<uint16_t> serving_port) {
  std::string text = fmt::format("{} (pid {})", program_invocation_short_name, ::getpid());
  if (serving_port) text += fmt::format(", its pages at http://127.0.0.1:{}/", *serving_port);
  return text;
}

// Reads the text without testing the lock, so what a studio wrote before it ended still yields a
// holder. A missing file or a line in another form yields nothing.
std::optional<RootHolder> data_root_holder(const std::filesystem::path& data_root) {
  auto text = utils::files::read_file(data_root / "studio.lock");
  if (!text) return std::nullopt;
  const std::string line = utils::text::lossy_utf8(utils::text::trim(*text));
  const auto open = line.find(" (pid ");
  if (open == std::string::npos || open == 0) return std::nullopt;
  RootHolder holder;
  holder.program = line.substr(0, open);
  char* end = nullptr;
  // The 6 is the length of " (pid ". In "shell (pid 42)" that text starts at 5, so the number is
  // read from 11 and must end right at the closing bracket.
  const long pid = std::strtol(line.c_str() + open + 6, &end, 10);
  if (pid <= 0 || end == nullptr || *end != ')') return std::nullopt;
  holder.pid = static_cast<pid_t>(pid);
  // The address is written only after the servers are bound, so its presence tells a serving
  // studio from one still starting.
  holder.serving = line.find(", its pages at ", open) != std::string::npos;
  return holder;
}

// Must run before the worker starts, because it treats jobs marked as processing as left over from
// the last stop and could otherwise take one that is really running.
void startup_sweep(const db::DbPool& pool, const entry_notifier::EntryNotifier& notifier,
                   const config::Config& config) {
  for (const auto& dead : sweep_jobs(pool, config)) {
    notifier.notify_job_stalled(dead.entry_id, dead.stage, dead.retry_count);
  }
}

Result<RunningStudio> Studio::start(config::Config config, std::filesystem::path config_path,
                                    std::optional<config::LogLevelHandle> log_level,
                                    std::shared_ptr<mdns::Backend> mdns_backend) {
  // 1. Database.
  std::string db_path = (config.data_root / "voruduv.db").string();
  // Checked before anything is created on disk, so a refused path leaves nothing behind.
  if (!utils::files::is_valid_utf8(db_path)) return fail(ErrorKind::kInvalid, "db path not UTF-8");
  // The order matters from here on: the root must exist before its lock file can, and the lock
  // must be held before the database is opened or leftovers are deleted, since a running studio
  // could still be using them.
  if (auto made = ensure_data_root(config.data_root); !made) {
    return wrap(std::move(made), fmt::format("creating data root {}", config.data_root.string()));
  }
  // The address is added once the servers hold it: a start that cannot bind names none.
  auto root_lock = lock_data_root(config.data_root, describe_holder());
  if (!root_lock) return wrap(std::move(root_lock), fmt::format("locking data root {}", config.data_root.string()));
  // Has to come before the open, which could turn an empty file into a new database and hide that
  // the old one is gone.
  if (auto usable = check_database_file(db_path, config.data_root); !usable) {
    return wrap(std::move(usable), "opening database");
  }
  auto pool = db::open(db_path);
  if (!pool) return wrap(std::move(pool), "opening database");
  // After the open, which may have made the database and its journals with the umask's modes.
  close_data_root_modes(config.data_root);
  remove_partial_uploads(config.data_root);
  sweep_cut_off_writes(config.data_root);
  spdlog::info("database opened {}", kv("path", db_path));

  // 2. Runtime manifest.
  {
    auto manifest =
        runtime_info::RuntimeManifest::collect(config.http_port, config.data_root, config_path);
    spdlog::info("runtime contract {} {} {} {}", kv("runtime", manifest.runtime),
                 kv("port", manifest.port), kv("embed_hash", manifest.frontend_embed_hash),
                 kv("embed_files", manifest.frontend_embed_files));
    manifest.write_manifest(config.data_root);
  }

  // 3. Addresses.
  auto addresses = httpserver::bind::resolve(config.wireguard_interface, config.lan_interface);
  if (!addresses) return wrap(std::move(addresses), "resolving interface addresses");
  // Without a WireGuard address the controller and the public key below stay unset, peers are not
  // reapplied, and only the LAN server is expected to run.
  bool lan_only = !addresses->wireguard.has_value();
  spdlog::info("interface addresses resolved {} {} {} {}",
               kv("wg_addr", addresses->wireguard ? addresses->wireguard->to_string() : "None"),
               kv("lan_addr", addresses->lan.to_string()), kv("port", config.http_port),
               kv("lan_only", lan_only));

  // 4. Identity.
  auto studio_id = resolve_studio_id(config.pairing.studio_id.value_or(""), config.data_root);
  if (!studio_id) return wrap(std::move(studio_id), "resolving studio_id");
  spdlog::info("studio identity resolved {}", kv("studio_id", *studio_id));

  // 5. WireGuard.
  bool advisory = config.pairing.mutation == "advisory";
  wgctl::WgCtlState controller;
  std::optional<std::string> studio_pubkey;
  if (lan_only) {
    spdlog::info("LAN-only mode (wireguard_interface = \"\") \u2014 skipping wg show");
  } else {
    controller = std::make_shared<wgctl::LiveWgCtl>(config.wireguard_interface, advisory);
    // Reading the key also proves that the interface is up, so a failure ends the start here,
    // before any server is built.
    auto key = controller->studio_pubkey();
    if (!key) {
      return wrap(std::move(key),
                  fmt::format("reading WG public key \u2014 is '{}' up? (sudo wg show {})",
                              config.wireguard_interface, config.wireguard_interface));
    }
    studio_pubkey = std::move(*key);
    spdlog::info("WG interface confirmed {}", kv("wg_interface", config.wireguard_interface));
  }

  // 6. Peer reapply.
  if (addresses->wireguard && !advisory && controller) {
    // The lease lives only in this block, so the connection is free again for the steps that
    // follow.
    auto lease = pool->checkout();
    if (!lease) return wrap(std::move(lease), "getting DB conn for peer reapply");
    reapply_peers(lease->connection(), *controller);
  }

  // 7, 8. Upload token, then the start instant.
  auto upload_token = config.upload_token();
  if (!upload_token) return wrap(std::move(upload_token), "loading upload token");
  auto start_instant = std::chrono::steady_clock::now();

  // 9. Model status.
  model_status::ModelStatus models;
  seed_model(models, config.data_root, config.stt.model, "whisper",
             "seeded whisper model-acquisition status from disk");
  // The second model gets a status only when it runs inside this process; otherwise there is no
  // local file to report on.
  if (config.llm.enabled && config.llm.runtime == "in-process") {
    seed_model(models, config.data_root, config.llm.model, "first-mate",
               "seeded first-mate model-acquisition status from disk");
  }

  // 10 to 15. Live settings, mDNS channel, log-level handle, LAN address, discovered studios,
  // entry notifier.
  auto live_knobs = config::LiveKnobs::from_config(config);
  // The sending end goes to the servers and the receiving end to the mDNS control task, which is
  // how a request handler can reach mDNS later.
  auto [mdns_tx, mdns_rx] = utils::Channel<config::MdnsControl>::make(config::kMdnsChannelCapacity);
  config::LogLevelHandle level_handle = log_level.value_or(config::LogLevelHandle());
  httpserver::IpAddr lan_addr = addresses->advertised_lan.value_or(addresses->lan);
  if (addresses->lan.is_unspecified()) {
    spdlog::info("pairing LAN endpoints will advertise this address {}",
                 kv("advertise_addr", lan_addr.to_string()));
  }
  auto discovered = mdns::new_discovered_studios();
  auto notifier = entry_notifier::EntryNotifier::with_pool(*pool, *studio_id);

  // 16. Servers: the last step that can fail.
  httpserver::BuildInputs inputs{config,
                                 *pool,
                                 addresses->wireguard,
                                 addresses->lan,
                                 lan_addr,
                                 *upload_token,
                                 start_instant,
                                 models,
                                 *studio_id,
                                 controller,
                                 config::ConfigPath{config_path},
                                 level_handle,
                                 std::move(mdns_tx),
                                 live_knobs,
                                 notifier,
                                 discovered};
  // No port is claimed yet: run binds the addresses, so one already in use shows up there and not
  // as a failure of start.
  auto servers = httpserver::build(inputs, routes::table());
  if (!servers) return wrap(std::move(servers), "building HTTP servers");

  RunningStudio running;
  // Until this move the lock belonged to a local, so an earlier failed return gave it up. From
  // here it lives as long as the running studio, whose run also writes the address through it.
  running.data_root_lock_ = std::move(*root_lock);
  running.http_port_ = config.http_port;
  running.wireguard_ = std::move(servers->wireguard);
  running.lan_ = std::move(servers->lan);
  running.lan_only_ = lan_only;
  running.model_status_ = models;

  // 17, 18, 19. mDNS.
  if (!mdns_backend) mdns_backend = mdns::avahi_backend();
  auto advertise = mdns::advertise_params(config, studio_pubkey, *studio_id);
  // Stays null when mDNS is disabled or its first start fails, and neither case stops the studio.
  std::unique_ptr<mdns::imp::MdnsHandle> handle;
  if (config.mdns.enabled) {
    auto started = mdns::imp::start(mdns_backend, advertise);
    if (started) {
      handle = std::move(*started);
    } else {
      spdlog::warn("initial mDNS start failed; continuing without mDNS {}",
                   kv("error", started.error().message()));
    }
  } else {
    spdlog::info("mDNS disabled by config");
  }
  // Made even without a handle, because the servers already hold the other end of its channel.
  // Moving advertise is fine here, as the start above was its last other use.
  running.mdns_task_ = std::make_unique<mdns::ControlTask>(mdns_backend, std::move(advertise),
                                                           std::move(handle), std::move(mdns_rx));
  if (config.mdns.enabled) {
    // Depends on the setting alone, so other studios are looked for even when advertising this one
    // failed. What is found goes into the same collection that was given to the servers.
    running.mdns_browse_ =
        mdns::start_browse(mdns_backend, config, *studio_id, studio_pubkey, discovered);
    spdlog::info("mDNS browse started");
  }

  // 20. Start-up sweep, before the worker exists.
  startup_sweep(*pool, notifier, config);

  // 21, 22, 23. Transcription notifier, job worker, sync loop.
  running.job_worker_ = std::make_unique<worker::Worker>(worker::WorkerServices{
      config, *pool, running.transcribe_, notifier, live_knobs, job_stages(models)});
  spdlog::info("worker loop started");
  // std::jthread copies these arguments into the new thread, so none of them refers to a local of
  // start. A first parameter that accepts a stop token receives the one that stop later triggers.
  running.sync_loop_ = std::jthread(reconcile_sync::run_loop, config, *studio_id, notifier,
                                    *pool, reconcile_sync::interval_from_environment());
  spdlog::info("reconcile sync loop started");
  // Everything is captured by value, the pool included, because this thread goes on after start
  // has returned.
  running.grant_lapse_ = std::jthread(
      [config, id = *studio_id, controller, lan_addr, pool = *pool](std::stop_token stop) {
        handlers::pair::lapse_grants_on_time(
            stop, pool, handlers::pair::StudioContext{config, id, controller, lan_addr});
      });
  return running;
}

// The mutex is held through a pointer, which allows the move. The object moved from is left
// without one, and stop uses that to tell that it has nothing to do.
RunningStudio::RunningStudio(RunningStudio&&) noexcept = default;

// Asks for the stop first, so that the background threads and servers are already winding down
// when the members are destroyed; a jthread's own destructor then joins it.
RunningStudio::~RunningStudio() {
  stop();
}

// May be called more than once and while run is serving on another thread. It only asks for the
// end; run returns once the servers have finished.
void RunningStudio::stop() {
  if (!servers_mutex_) return;
  // The sync loop winds down while the servers finish their requests, not after them.
  sync_loop_.request_stop();
  grant_lapse_.request_stop();
  // run releases the servers under the same mutex, so a pointer found set here cannot be reset
  // before its stop call has returned.
  std::lock_guard lock(*servers_mutex_);
  if (wireguard_) wireguard_->stop();
  if (lan_) lan_->stop();
}

// Serves until both servers have ended and can be used once, since release drops them on each way
// out. Errors gain the launch context before they are returned.
Status RunningStudio::run() {
  auto launch_error = [](Error error) {
    return std::unexpected(std::move(error).context("beast launch error"));
  };
  // Waits for a stop in progress, then drops the servers and the mDNS task together, so the studio
  // is no longer advertised once it has stopped serving.
  auto release = [this] {
    std::lock_guard lock(*servers_mutex_);
    wireguard_.reset();
    lan_.reset();
    mdns_task_.reset();
  };

  if (wireguard_) {
    // Binding first makes an address that cannot be bound fail both at once.
    if (auto bound = wireguard_->bind(); !bound) {
      release();
      return launch_error(std::move(bound.error()));
    }
    // If the LAN address cannot be bound, release also gives up the WireGuard one bound just
    // before, so neither server is left half started.
    if (auto bound = lan_->bind(); !bound) {
      release();
      return launch_error(std::move(bound.error()));
    }
    // Both addresses are held by now, so the lock file may name the port.
    write_holder(data_root_lock_.get(), describe_holder(http_port_));
    // Each serve call blocks, so one needs its own thread. A server that fails stops the other
    // one; without that, the wait for both would go on until someone asked for a stop. A clean end
    // needs no such step, because RunningStudio::stop reaches both.
    auto wg_done = std::async(std::launch::async, [this] {
      auto served = wireguard_->serve();
      if (!served) lan_->stop();
      return served;
    });
    auto lan_served = lan_->serve();
    if (!lan_served) wireguard_->stop();
    // Must come before release, because the other thread still uses both server pointers until its
    // result is ready.
    auto wg_served = wg_done.get();
    release();
    // If both servers failed, the WireGuard error is returned and the LAN one is dropped.
    if (!wg_served) return launch_error(std::move(wg_served.error()));
    if (!lan_served) return launch_error(std::move(lan_served.error()));
    spdlog::info("voruduv-studio shut down {} {}", kv("wg_result", "Ok(())"),
                 kv("lan_result", "Ok(())"));
    return {};
  }

  // With the LAN server alone, serving happens on the calling thread and there is no partner to
  // stop. The order is the same: bind, name the port in the lock file, serve, release, and only
  // then report a failure.
  if (auto bound = lan_->bind(); !bound) {
    release();
    return launch_error(std::move(bound.error()));
  }
  write_holder(data_root_lock_.get(), describe_holder(http_port_));
  auto served = lan_->serve();
  release();
  if (!served) return launch_error(std::move(served.error()));
  spdlog::info("voruduv-studio (LAN-only) shut down {}", kv("lan_result", "Ok(())"));
  return {};
}

}  // namespace voruduv_studio::boot
