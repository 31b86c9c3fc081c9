/*
 * Posts one recorded memo as a multipart form to the studio on the loopback address, and reads and
 * writes the JSON sidecar that describes a memo on disk. submit and upload_once both go through
 * attempt_at, which opens the file, builds the form and headers, and sorts the answer into
 * delivered, worth another try (kUnavailable) or refused for good (kInvalid). The audio is not
 * loaded whole: curl pulls it through read_part while the request is being sent. No state is kept
 * between calls; every attempt opens the file and creates its curl handle anew.
 */
#include "desktop_capture/upload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <memory>
#include <thread>

#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"

namespace voruduv_shell::desktop_capture {

namespace fs = std::filesystem;
namespace json = voruduv_studio::utils::json;
using voruduv_studio::Error;
using voruduv_studio::ErrorKind;
using voruduv_studio::Result;
using voruduv_studio::Status;
using voruduv_studio::utils::log::kv;

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The audio part streamed from our own descriptor.
struct ReadFrom {
  int fd;
  off_t offset;
};

// curl's read callback: fills the buffer from our own offset with pread, so the descriptor's file
// position plays no part. A return of 0 at the end of the file ends the part.
size_t read_part(char* buffer, size_t size, size_t count, void* data) {
  auto* from = static_cast<ReadFrom*>(data);
  for (;;) {
    const ssize_t got = ::pread(from->fd, buffer, size * count, from->offset);
    if (got < 0 && errno == EINTR) continue;
    // Aborts the transfer; returning 0 here would pass a read error off as the end of the file.
    if (got < 0) return CURL_READFUNC_ABORT;
    from->offset += got;
    return static_cast<size_t>(got);
  }
}

// Lets curl rewind the part when it has to send the body again. Moving the offset is enough, since
// the next pread starts from there.
int seek_part(void* data, curl_off_t offset, int origin) {
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<ReadFrom*>(data)->offset = static_cast<off_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Transport failures all become kUnavailable, the kind that stands for "try again", with `phrase`
// as context around curl's own text.
std::unexpected<Error> curl_error(CURLcode code, std::string phrase) {
  return std::unexpected(Error(ErrorKind::kUnavailable, curl_easy_strerror(code)).context(std::move(phrase)));
}

// What the owner can do about a refusal that no retry changes.
std::string refusal_advice(long status) {
  if (status == 413) return "the memo is larger than the studio's upload limit";
  if (status == 401 || status == 403) return "the studio did not accept the upload token (upload_token_file)";
  if (status == 415 || status == 422) return "the studio could not read the audio";
  return "the studio refused it";
}

// 4xx answers other than time-outs and rate limits say the same however often they are asked.
bool permanent_status(long status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

// Makes one blocking request. The error kind tells what went wrong: kIo for the local file,
// kInternal for setting up the request, kUnavailable for transport trouble or an answer that may
// change, kInvalid for a refusal that will not.
Status attempt_at(const std::string& url, const std::string& upload_token, const fs::path& wav_path,
               const UploadMeta& meta, std::chrono::milliseconds timeout, const char* audio_type) {
  // Opened by us, close-on-exec: no child of the shell may inherit the recording.
  voruduv_studio::utils::files::UniqueFd file(::open(wav_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    return std::unexpected(Error(ErrorKind::kIo, voruduv_studio::errno_text(errno))
                               .context("opening WAV for upload"));
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return voruduv_studio::fail(ErrorKind::kInternal, "building http client");
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(curl.get()));

  curl_mimepart* audio = curl_mime_addpart(mime.get());
  curl_mime_name(audio, "audio");
  // curl keeps a pointer to this struct and reads through its descriptor during curl_easy_perform,
  // so `source` and `file` must both live until that returns.
  ReadFrom source{file.get(), 0};
  // The size taken from fstat is announced up front. The null argument is the free callback:
  // `source` is on the stack and has nothing to release.
  if (CURLcode code = curl_mime_data_cb(audio, static_cast<curl_off_t>(st.st_size), read_part, seek_part,
                                        nullptr, &source);
      code != CURLE_OK) {
    return curl_error(code, "opening WAV for upload");
  }
  // The studio sees the memo's id with the local extension, such as "<client_uuid>.wav", not the
  // local file name.
  curl_mime_filename(audio, (meta.client_uuid + wav_path.extension().string()).c_str());
  if (curl_mime_type(audio, audio_type) != CURLE_OK) {
    return voruduv_studio::fail(ErrorKind::kInternal, "setting audio mime");
  }
  const std::pair<const char*, std::string> fields[] = {
      {"device_id", meta.device_id},
      {"client_uuid", meta.client_uuid},
      {"stardate", meta.stardate},
      {"duration_s", format_duration(meta.duration_s)},
      {"mode", "thoughts"},
      {"capture_surface", meta.capture_surface},
  };
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, name);
    // curl copies the bytes into the part, so the values need not outlive the loop; the explicit
    // size keeps it from relying on a terminator.
    curl_mime_data(part, value.data(), value.size());
  }

  // "Name;" is curl's way to send a header with an empty value; "Expect:" drops 100-continue.
  const std::string token_header =
      upload_token.empty() ? "X-Upload-Token;" : "X-Upload-Token: " + upload_token;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, token_header.c_str()));
  // Appending returns the head of the same list. Ownership is therefore released first: a plain
  // reset with that pointer would free the list it had just stored.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // loopback, whatever http_proxy says
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its time-outs, which would be wrong in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole request, sending the audio included, not just the connecting.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  // Drops the response body, which curl would otherwise print to standard output; returning the
  // full size tells curl that all was taken.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) { return size * count; });
  // An HTTP error status still counts as CURLE_OK here, so refusals are sorted out below by
  // status.
  if (CURLcode code = curl_easy_perform(h); code != CURLE_OK) return curl_error(code, "sending upload");
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // 409 counts as delivered like 202, so a memo sent again under the same client_uuid can leave
  // the queue.
  if (status == 202 || status == 409) return {};
  const std::string rejected = fmt::format("studio rejected upload: HTTP {}", status);
  if (permanent_status(status)) {
    return std::unexpected(Error(ErrorKind::kInvalid, refusal_advice(status)).context(rejected));
  }
  // Whatever is left may be tried again: 408, 429 and 5xx, but also an unexpected 200.
  return voruduv_studio::fail(ErrorKind::kUnavailable, rejected);
}

}  // namespace

// Shared by the form field and the sidecar, so both carry the same text for a duration.
std::string format_duration(double seconds) { return fmt::format("{}", seconds); }

// Built by hand to fix the key order and layout; the strings go through the JSON dumper, which
// quotes and escapes them.
std::string encode_sidecar(const UploadMeta& meta) {
  auto str = [](const std::string& value) { return json::dump(json::Json(value)); };
  std::string duration = "null";
  // JSON has no NaN or infinity, so those stay "null".
  if (std::isfinite(meta.duration_s)) {
    duration = format_duration(meta.duration_s);
    // Keeps the number a visible decimal: "12" becomes "12.0", while "12.5" and "1e+20" stay as
    // they are.
    if (duration.find_first_of(".e") == std::string::npos) duration += ".0";
  }
  return "{\n  \"device_id\": " + str(meta.device_id) + ",\n  \"client_uuid\": " +
         str(meta.client_uuid) + ",\n  \"stardate\": " + str(meta.stardate) +
         ",\n  \"duration_s\": " + duration + ",\n  \"capture_surface\": " +
         str(meta.capture_surface) + "\n}";
}

// Refuses duplicate keys, and the first missing or mistyped field ends the decoding with its
// error, so a half-filled UploadMeta is never returned.
Result<UploadMeta> decode_sidecar(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::kRefuse);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return voruduv_studio::fail(ErrorKind::kInvalid, "not an object");
  UploadMeta meta;
  for (auto [key, field] : {std::pair{"device_id", &meta.device_id},
                            std::pair{"client_uuid", &meta.client_uuid},
                            std::pair{"stardate", &meta.stardate}}) {
    auto value = json::required_string(*parsed, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto duration = parsed->find("duration_s");
  // An integer such as 12 passes as well as 12.0; null and strings do not.
  if (duration == parsed->end() || !duration->is_number()) {
    return voruduv_studio::fail(ErrorKind::kInvalid, "duration_s must be a number");
  }
  meta.duration_s = duration->get<double>();
  auto surface = json::optional_string(*parsed, "capture_surface");
  if (!surface) return std::unexpected(surface.error());
  // Unlike the other fields this one may be absent, and then takes the default surface.
  meta.capture_surface = surface->value_or(default_surface());
  return meta;
}

// Replaces the extension rather than adding to it: "memo.wav" gives "memo.recover.json" in the
// same directory.
fs::path sidecar_path(const fs::path& wav_path) {
  fs::path path = wav_path;
  path.replace_extension("recover.json");
  return path;
}

// Blocks through up to two attempts with options.retry_pause between them, and returns the second
// attempt's error if both fail. The type is fixed to WAV; other formats go through upload_once.
Status submit(uint16_t studio_port, const std::string& upload_token, const fs::path& wav_path,
              const UploadMeta& meta, const SubmitOptions& options) {
  const std::string url = fmt::format("http://127.0.0.1:{}/upload", studio_port);
  std::optional<Error> last;
  for (int number = 0; number < 2; ++number) {
    if (number == 1) std::this_thread::sleep_for(options.retry_pause);
    auto sent = attempt_at(url, upload_token, wav_path, meta, options.attempt_timeout, "audio/wav");
    if (sent) return {};
    spdlog::debug("upload attempt failed {} {}", kv("attempt", number),
                  kv("error", sent.error().message()));
    last = std::move(sent.error());
  }
  // `last` is set here, since each pass of the loop either returns or stores its error.
  return std::unexpected(std::move(*last));
}

// A single attempt, leaving the type of the audio and the timing of retries to the caller.
Status upload_once(uint16_t studio_port, const std::string& upload_token, const fs::path& audio_path,
                   const char* audio_type, const UploadMeta& meta, std::chrono::milliseconds timeout) {
  return attempt_at(fmt::format("http://127.0.0.1:{}/upload", studio_port), upload_token, audio_path,
                    meta, timeout, audio_type);
}

// A failure is logged and not returned, so the caller goes on without a sidecar. The atomic write
// keeps a reader from finding half a file, and mode 0600 limits it to the owner.
void write_recovery_sidecar(const fs::path& wav_path, const UploadMeta& meta) {
  const fs::path path = sidecar_path(wav_path);
  if (auto written = voruduv_studio::utils::files::write_atomically(path, encode_sidecar(meta), 0600);
      !written) {
    spdlog::warn("writing recovery sidecar failed {} {}", kv("error", written.error().message()),
                 kv("path", path.string()));
  }
}

}  // namespace voruduv_shell::desktop_capture
