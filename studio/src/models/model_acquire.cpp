/*
 * Fetches model files over HTTP into a part file next to the destination and renames it into place
 * once it is complete. Downloads::start gives each request a thread running acquire, which calls
 * download_resumable and turns its result into a Ready or Failed status. Inside, fetch drives a
 * PartWriter: begin chooses between resuming and restarting, chunk appends and reports progress,
 * and finish checks the length and syncs. A part file left by a failed transfer is where the next
 * run resumes. The remaining functions work out names, URLs and paths and judge the addresses of
 * redirects.
 */
#include "models/model_acquire.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/content_range.h"
#include "utils/files.h"
#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/sha256.h"

namespace voruduv_studio::model_acquire {
namespace {

using utils::log::kv;

Error io_error(int errnum) {
  return Error(ErrorKind::kIo, errno_text(errnum));
}

// The body's way into the part file, with the progress it reports.
class PartWriter {
 public:
  // Spec, status and options are held by reference and must outlive the writer. fetch meets this
  // by keeping the writer as a local of its own.
  PartWriter(const ModelSpec& spec, const model_status::ModelStatus& status,
             const DownloadOptions& options, std::filesystem::path part, uint64_t resume_from)
      : spec_(spec), status_(status), options_(options), part_(std::move(part)),
        resume_from_(resume_from) {}

  // Decides from the head whether the body resumes the part file or replaces it.
  Status begin(const utils::http::Head& head) {
    const auto range = utils::parse_content_range(head.content_range);
    if (head.status == 416 && resume_from_ > 0 && range.unsatisfied &&
        range.total == resume_from_) {
      // The part file already holds every byte: an earlier run ended before placing it.
      already_complete_ = true;
      done_ = resume_from_;
      total_ = resume_from_;
      return {};
    }
    if (head.status < 200 || head.status > 299) {
      return fail(ErrorKind::kUnavailable,
                  fmt::format("download GET returned {} {}", head.status, head.reason));
    }
    // Only a 206 continues the part file. A 200 carries the whole file from byte 0, and appending
    // that would duplicate the beginning.
    const bool resuming = head.status == 206 && resume_from_ > 0;
    done_ = resuming ? resume_from_ : 0;
    // On a resume, Content-Length covers only the remainder: 400 bytes on disk plus a 600-byte
    // body make a total of 1000. Without the header the total stays unknown.
    if (head.content_length) total_ = *head.content_length + (resuming ? resume_from_ : 0);
    if (resuming) {
      spdlog::info("resuming download {} {}", kv("url", spec_.url),
                   kv("resume_from", resume_from_));
      // O_APPEND puts each write after the bytes already there, so no seek is needed. Without
      // O_CREAT, a part file that has vanished since it was measured is an error and not a file
      // with its beginning missing.
      fd_ = utils::files::UniqueFd(::open(part_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (!fd_.valid()) return wrap(io_error(errno), "reopening partial file for append");
    } else {
      if (resume_from_ > 0) {
        spdlog::info("server did not honor Range; restarting download {}", kv("url", spec_.url));
      }
      // O_TRUNC discards what an earlier run left, so a shorter new body cannot end in old bytes.
      fd_ = utils::files::UniqueFd(
          ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!fd_.valid()) return wrap(io_error(errno), "creating partial file");
    }
    // Published before the first chunk, so readers see a resumed download start at its real offset
    // and not at 0.
    status_.set(registry_name(spec_.model_class), model_status::Downloading{done_, total_});
    return {};
  }

  Status chunk(std::span<const char> bytes) {
    if (already_complete_) return {};  // the 416's own body
    if (auto written = utils::files::write_all(fd_.get(), {bytes.data(), bytes.size()});
        !written) {
      return wrap(std::move(written), "writing download chunk");
    }
    done_ += bytes.size();
    status_.set(registry_name(spec_.model_class), model_status::Downloading{done_, total_});
    // Logs once per step and not per chunk. last_progress_ starts at 0 even on a resume, so
    // resuming at or past one step logs with the first chunk.
    if (done_ - last_progress_ >= options_.progress_log_step) {
      last_progress_ = done_;
      if (total_) {
        spdlog::info("download progress {} {} {}", kv("url", spec_.url), kv("downloaded", done_),
                     kv("total", *total_));
      } else {
        spdlog::info("download progress {} {}", kv("url", spec_.url), kv("downloaded", done_));
      }
    }
    return {};
  }

  // After the body: a cut body is never taken for the model, and what was written is on disk
  // before it is renamed.
  Status finish() {
    // In this case begin opened no file, so there is nothing to sync or close.
    if (already_complete_) return {};
    // Checked only if the total is known. A body cut at 900 of 1000 bytes fails here, and the part
    // file stays for the next run to resume from 900.
    if (total_ && done_ != *total_) {
      return fail(ErrorKind::kUnavailable,
                  fmt::format("download ended at {} of {} bytes", done_, *total_));
    }
    if (::fsync(fd_.get()) != 0) return wrap(io_error(errno), "syncing partial file");
    // Assigning an empty descriptor closes the file, so it is no longer open for writing when it
    // is hashed and renamed.
    fd_ = utils::files::UniqueFd();
    return {};
  }

 private:
  const ModelSpec& spec_;
  const model_status::ModelStatus& status_;
  const DownloadOptions& options_;
  const std::filesystem::path part_;
  const uint64_t resume_from_;
  utils::files::UniqueFd fd_;
  uint64_t done_ = 0;
  std::optional<uint64_t> total_;
  uint64_t last_progress_ = 0;
  bool already_complete_ = false;
};

// Steps 5 to 9 of a download: the request, the head, the body into the part file.
Status fetch(const ModelSpec& spec, const model_status::ModelStatus& status,
             const DownloadOptions& options, const std::filesystem::path& part,
             uint64_t resume_from, std::stop_token stop) {
  PartWriter writer(spec, status, options, part, resume_from);
  utils::http::StreamRequest request;
  request.url = spec.url;
  // Byte positions count from 0, so with 1000 bytes on disk the first missing one is 1000. An
  // empty or absent part file sends a plain request.
  if (resume_from > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", resume_from));
  request.low_speed_bytes = options.stall_bytes_per_second;
  request.low_speed_time = options.stall_time;
  request.stop = std::move(stop);
  request.redirect_check = check_redirect_address;
  auto fetched = utils::http::stream_get(
      request, [&](const utils::http::Head& head) { return writer.begin(head); },
      [&](std::span<const char> bytes) { return writer.chunk(bytes); });
  if (!fetched) {
    auto& failure = fetched.error();
    // Errors from begin and chunk already say what went wrong, so they pass unchanged. Transport
    // errors get a prefix that tells whether the response head had arrived.
    if (failure.from_callback) return std::unexpected(std::move(failure.error));
    return wrap(std::move(failure.error),
                failure.after_head ? "reading download chunk" : "sending download request");
  }
  return writer.finish();
}

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so both spellings compare alike.
std::optional<std::array<uint8_t, 16>> mapped_bytes(const sockaddr& address) {
  std::array<uint8_t, 16> bytes{};
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &v4.sin_addr, 4);
    return bytes;
  }
  if (address.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    return bytes;
  }
  return std::nullopt;
}

std::string address_text(const std::array<uint8_t, 16>& bytes) {
  char text[INET6_ADDRSTRLEN] = {0};
  const bool v4 = std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                  bytes[10] == 0xff && bytes[11] == 0xff;
  if (v4) {
    ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

// Loopback, link-local or unspecified, in either family.
bool never_a_hub(const std::array<uint8_t, 16>& b) {
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) {
    return b[12] == 127 || b[12] == 0 || (b[12] == 169 && b[13] == 254);
  }
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // The mask keeps the top two bits of the second byte, because the prefix is 10 bits long: fe80
  // to febf match, while fec0 does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;                 // fe80::/10
}

bool held_by_this_machine(const std::array<uint8_t, 16>& wanted) {
  ifaddrs* list = nullptr;
  // Without the list the machine's own addresses cannot be told apart, so none is allowed.
  if (::getifaddrs(&list) != 0) return true;
  bool held = false;
  for (const ifaddrs* at = list; at != nullptr && !held; at = at->ifa_next) {
    // getifaddrs may list an interface without an address. Entries of families other than IPv4 and
    // IPv6 drop out below, since mapped_bytes gives none for them.
    if (at->ifa_addr == nullptr) continue;
    auto bytes = mapped_bytes(*at->ifa_addr);
    held = bytes && *bytes == wanted;
  }
  ::freeifaddrs(list);
  return held;
}

}  // namespace

Status check_redirect_address(const sockaddr& address) {
  auto bytes = mapped_bytes(address);
  if (!bytes) return fail(ErrorKind::kInvalid, "not an IP address");
  if (never_a_hub(*bytes)) {
    return fail(ErrorKind::kInvalid,
                fmt::format("{} is a loopback, link-local or unspecified address",
                            address_text(*bytes)));
  }
  if (held_by_this_machine(*bytes)) {
    return fail(ErrorKind::kInvalid,
                fmt::format("{} is an address of this machine", address_text(*bytes)));
  }
  return {};
}

// download_resumable uses this on a model already in place and on a finished part file. It reads
// the whole file each time, so the cost grows with the model's size.
Result<std::string> sha256_file(const std::filesystem::path& path) {
  utils::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return wrap(Error(ErrorKind::kIo, errno_text(errno)),
                "opening " + path.string() + " for hashing");
  }
  utils::Sha256 hasher;
  std::array<uint8_t, 8192> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return wrap(Error(ErrorKind::kIo, errno_text(errno)), "hashing file");
    }
    hasher.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
  }
  return utils::to_hex(hasher.finish());
}

// The key under which this file sets a model's status, so each status.set here has to go through
// it to reach the same entry.
std::string_view registry_name(ModelClass model_class) {
  return model_class == ModelClass::kWhisper ? "whisper" : "first-mate";
}

std::string_view log_name(ModelClass model_class) {
  return model_class == ModelClass::kWhisper ? "Whisper" : "FirstMate";
}

ModelSpec spec_for(ModelClass model_class, const config::Config& config) {
  const bool whisper = model_class == ModelClass::kWhisper;
  const std::string& configured = whisper ? config.stt.model : config.llm.model;
  ModelSpec spec;
  spec.model_class = model_class;
  spec.dest = config::resolve_model_path(config.data_root, configured);
  std::string name = spec.dest.filename().string();
  // The name goes into the URL as text. If the resolved path has no file name, or one that is not
  // UTF-8, the configured string takes its place.
  if (name.empty() || !utils::files::is_valid_utf8(name)) name = configured;
  const char* from_env = std::getenv(whisper ? kWhisperUrlEnv : kFirstMateUrlEnv);
  // The environment value replaces the whole URL, file name included, while the destination still
  // comes from the configuration. A value that is not UTF-8 is ignored and the default URL is
  // used.
  if (from_env != nullptr && utils::files::is_valid_utf8(from_env)) {
    spec.url = from_env;
  } else {
    spec.url = std::string(whisper ? kWhisperBase : kFirstMateBase) + name;
  }
  return spec;
}

Status check_download_dest(const std::filesystem::path& data_root,
                           const std::filesystem::path& dest) {
  const std::filesystem::path folder = (data_root / "models").lexically_normal();
  const std::filesystem::path target = dest.lexically_normal();
  // Compares whole path components, so with the folder /d/models the path /d/models2/a.bin does
  // not match. /d/models/a.bin passes, and /d/models/../a.bin fails because it normalizes to
  // /d/a.bin. The folder itself fails too, as nothing of the target is left over.
  auto [inside, rest] = std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
  bool below = inside == folder.end() && rest != target.end();
  for (auto it = rest; below && it != target.end(); ++it) {
    // A target ending in a slash has an empty last component and so names no file.
    if (*it == ".." || it->empty()) below = false;
  }
  if (!below) {
    return fail(ErrorKind::kInvalid,
                fmt::format("{} is outside {}: downloads are written only under the data root's "
                            "models/ folder",
                            dest.string(), folder.string()));
  }
  return {};
}

// Swaps the extension instead of adding one: "a.bin" gives "a.part". Staying in the same folder
// keeps the final rename within one filesystem, which rename requires.
std::filesystem::path part_path(const std::filesystem::path& dest) {
  std::filesystem::path part = dest;
  part.replace_extension("part");
  return part;
}

// Returns success early if the destination exists and either no checksum is pinned or it matches.
// Otherwise the order is fetch, verify, rename, so the destination name appears only after the
// steps before it have succeeded.
Status download_resumable(const ModelSpec& spec, const model_status::ModelStatus& status,
                          const DownloadOptions& options, std::stop_token stop) {
  spdlog::info("acquiring {} model (pellan-requested) {} {}",
               spec.model_class == ModelClass::kWhisper ? "whisper" : "first-mate",
               kv("url", spec.url), kv("dest", spec.dest.string()));
  std::error_code ec;
  // symlink_status does not follow links, so a link at the destination counts as present whatever
  // it points to. If the lookup itself fails, the file counts as absent.
  if (std::filesystem::exists(std::filesystem::symlink_status(spec.dest, ec))) {
    if (!spec.sha256) {
      spdlog::warn("model present but no checksum pinned \u2014 trusting on-disk file {}",
                   kv("path", spec.dest.string()));
      return {};
    }
    auto digest = sha256_file(spec.dest);
    if (!digest) return wrap(std::move(digest), "hashing existing model file");
    // Hexadecimal digests may be pinned in either case, while to_hex gives lowercase, hence the
    // comparison without regard to case.
    if (strcasecmp(digest->c_str(), spec.sha256->c_str()) == 0) {
      spdlog::info("model already present and verified {}", kv("path", spec.dest.string()));
      return {};
    }
    spdlog::warn("existing model failed checksum; re-downloading {}",
                 kv("path", spec.dest.string()));
    std::filesystem::remove(spec.dest, ec);
  }

  const std::filesystem::path parent = spec.dest.parent_path();
  if (!parent.empty()) {
    if (auto made = utils::files::create_directories_durably(parent); !made)
      return wrap(std::move(made), fmt::format("creating model dir {}", parent.string()));
  }
  const std::filesystem::path part = part_path(spec.dest);
  uint64_t resume_from = 0;
  struct stat info {};
  // The size on disk is the only record of earlier progress. Anything but a regular file leaves
  // the offset at 0.
  if (::stat(part.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    resume_from = static_cast<uint64_t>(info.st_size);
  }

  // A failure here does not delete the part file, so its bytes are there for the next attempt.
  if (auto fetched = fetch(spec, status, options, part, resume_from, std::move(stop)); !fetched) {
    return wrap(std::move(fetched), fmt::format("downloading {}", spec.url));
  }

  if (spec.sha256) {
    // Hashes the whole part file and not just the bytes of this run, because a resumed download
    // also contains what earlier runs wrote.
    auto digest = sha256_file(part);
    if (!digest) return wrap(std::move(digest), "hashing downloaded file");
    if (strcasecmp(digest->c_str(), spec.sha256->c_str()) != 0) {
      // Bad content must not stay: the next run would resume from it and fail the same check
      // again.
      std::filesystem::remove(part, ec);
      return fail(ErrorKind::kInvalid, fmt::format("checksum mismatch for {}: expected {}, got {}",
                                                   spec.url, *spec.sha256, *digest));
    }
  } else {
    spdlog::warn("no checksum pinned for download \u2014 cannot verify integrity {}",
                 kv("url", spec.url));
  }

  // rename replaces the destination in one step, so a reader finds no file, the old one or the
  // complete new one.
  if (::rename(part.c_str(), spec.dest.c_str()) != 0) {
    return wrap(io_error(errno), fmt::format("placing model at {}", spec.dest.string()));
  }
  // Writes the folder entry to disk so that the rename survives a crash. The model is already in
  // place, so a failure here does not fail the download.
  if (!parent.empty()) (void)utils::files::sync_directory(parent);
  spdlog::info("model acquired {} {}", kv("path", spec.dest.string()),
               kv("class", log_name(spec.model_class)));
  return {};
}

// Returns nothing: the outcome goes to the log and the status. Ready is set only after the file is
// in place, and Failed carries the full error text.
void acquire(const ModelSpec& spec, const model_status::ModelStatus& status,
             const DownloadOptions& options, std::stop_token stop) {
  const bool whisper = spec.model_class == ModelClass::kWhisper;
  auto done = download_resumable(spec, status, options, std::move(stop));
  if (done) {
    spdlog::info("{} model ready {}", whisper ? "whisper" : "first-mate",
                 kv("path", spec.dest.string()));
    status.set(registry_name(spec.model_class), model_status::Ready{});
    return;
  }
  std::string message = done.error().message();
  spdlog::error("{} acquisition failed {}", whisper ? "whisper" : "first-mate",
                kv("error", message));
  status.set(registry_name(spec.model_class), model_status::Failed{std::move(message)});
}

Downloads::~Downloads() {
  // Holding the lock through the join cannot deadlock on the workers, since their lambda uses only
  // its own captures and does not take mutex_.
  std::lock_guard lock(mutex_);
  for (auto& task : tasks_)
    task.thread.request_stop();
  // Every thread was asked to stop in the loop above, so they wind down together. Clearing at once
  // would stop and join them one after another.
  tasks_.clear();  // joins
}

void Downloads::start(ModelSpec spec, model_status::ModelStatus status) {
  std::lock_guard lock(mutex_);
  // Dropping a task joins its thread. Only tasks whose flag is set are dropped, and setting it is
  // the worker's last statement, so start does not wait for a running download.
  std::erase_if(tasks_, [](const Task& task) { return task.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The worker owns its spec, status and options, so it does not reach back into Downloads. The
  // flag is shared because the task list reads it while the worker sets it.
  tasks_.push_back(Task{
      finished, std::jthread([spec = std::move(spec), status = std::move(status), finished,
                              options = options_](std::stop_token stop) {
        acquire(spec, status, options, std::move(stop));
        finished->store(true);
      })});
}

}  // namespace voruduv_studio::model_acquire
