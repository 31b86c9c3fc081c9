#include "handlers/upload/upload.h"

#include <chrono>
#include <cmath>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>

#include "auth.h"
#include "db/connection.h"
#include "db/models.h"
#include "fsroot.h"
#include "handlers/upload/form.h"
#include "httpserver/catchers.h"
#include "httpserver/route_guards.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "store/epoch.h"
#include "store/peers.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/time.h"
#include "utils/uuid.h"

namespace voruduv_studio::handlers::upload {
namespace {

namespace fs = std::filesystem;
using httpserver::Reply;
using httpserver::catchers::json_error;

constexpr std::uint64_t kMinFreeBytes = std::uint64_t{1} << 30;

Reply bad_request(std::string_view message) {
  return json_error(400, message);
}

// The detail is logged, never sent.
Reply internal_err(std::string_view detail) {
  spdlog::error("upload handler error: {}", detail);
  return httpserver::catchers::internal_error();
}

// How long an upload waits for a reset of the log to finish before it asks the device to retry.
constexpr std::chrono::seconds kResetWait{3};

// The log is being reset or another writer holds the database: nothing was kept, and the same
// upload sent again shortly succeeds.
Reply try_again(std::string_view why) {
  spdlog::warn("upload: answered 503, the device will retry {}", utils::log::kv("reason", why));
  return httpserver::catchers::try_again();
}

Reply accepted(int status, std::string_view id) {
  utils::json::Json body = utils::json::Json::object();
  body["id"] = id;
  body["status"] = "queued";
  return Reply{status, "application/json", utils::json::dump(body), {}};
}

bool unique_violation(const Error& error) {
  return error.kind() == ErrorKind::kDatabase &&
         error.root().find("UNIQUE constraint failed") != std::string::npos;
}

// The first validation that fails, with its message.
std::optional<std::string_view> invalid_field(const UploadForm& form) {
  if (!utils::Uuid::parse_any_form(form.client_uuid)) return "client_uuid must be a valid UUID";
  if (!utils::time::parse_rfc3339(form.stardate)) return "stardate must be ISO 8601 UTC";
  if (!std::isfinite(form.duration_s) || !(form.duration_s > 0.0)) {
    return "duration_s must be a positive finite number";
  }
  if (form.mode != "thoughts") return "mode must be one of: thoughts";
  if (!audio_extension(form)) {
    return "unsupported audio content type (expected audio/ogg, audio/mp4, audio/wav, audio/mpeg)";
  }
  return std::nullopt;
}

// An unknown figure never refuses: the writes that follow report a full disk themselves. The
// upload is held twice meanwhile (the request's own spool and the form's audio), and the spool
// goes with the request: `held` bytes are counted once.
bool short_of_space(const UploadServices& services, std::uint64_t held) {
  const fs::path& data_root = services.config.data_root;
  auto free = services.free_space ? services.free_space(data_root) : utils::files::free_bytes(data_root);
  return free && *free + held < kMinFreeBytes;
}

// The entry already stored under this id or this client text, if any.
Result<std::optional<std::string>> existing_entry(db::Connection& db, std::string_view id,
                                                  std::string_view client_uuid) {
  auto by_id = store::entries::get_by_id(db, id);
  if (!by_id) return std::unexpected(std::move(by_id.error()));
  if (*by_id) return (*by_id)->id;
  auto by_text = store::entries::get_by_client_uuid(db, client_uuid);
  if (!by_text) return std::unexpected(std::move(by_text.error()));
  if (*by_text) return (*by_text)->id;
  return std::nullopt;
}

Status insert_entry_and_job(db::Connection& db, const db::models::NewEntry& entry) {
  auto transaction = db::Transaction::begin(db, db::TransactionMode::kImmediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto inserted = db::models::insert_entry(db, entry); !inserted) return inserted;
  const db::models::NewJob job{entry.id, "transcribe", "queued", entry.created_at,
                               entry.updated_at};
  auto queued = db.execute(
      "INSERT INTO jobs (entry_id, stage, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      job.entry_id, job.stage, job.status, job.created_at, job.updated_at);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return transaction->commit();
}

void touch_last_seen(db::Connection& db, std::string_view device_id) {
  // A device without a row is fine, and a failure here changes nothing the client sees.
  (void)store::peers::update_last_seen(db, device_id);
}

// Whether a token is the studio's or any active device's, so a stranger's body is never read.
// Which device it belongs to is checked once the form names one. A failing database lets the
// request through to that check, which then refuses it.
bool known_token(const httpserver::ManagedState& state, std::string_view presented) {
  if (auth::compare_token_to_hash(presented, state.global_upload_token.hash)) return true;
  if (!state.db_pool) return true;
  auto lease = state.db_pool->checkout();
  if (!lease) return true;
  return auth::is_right_token(presented, state.global_upload_token.hash, lease->connection())
      .value_or(true);
}

}  // namespace

std::optional<Reply> token_door(httpserver::RouteRequest& request) {
  if (!httpserver::guards::token_required(request.state.require_auth.value, request.peer)) {
    return std::nullopt;
  }
  // A request without a token guessed nothing, and any page can send one.
  auto presented = httpserver::guards::presented_token(request.http.headers);
  if (!presented) return httpserver::catchers::for_status(401, request.http.target);
  if (!known_token(request.state, *presented)) {
    auto refused = httpserver::guards::wrong_guess(request.peer, request.state.rate_limiter.get());
    if (refused.status == 401) return json_error(401, "upload token rejected");
    return httpserver::route_guards::refusal_reply(refused, request.http.target);
  }
  request.upload_token = httpserver::guards::UploadToken{std::move(*presented)};
  return std::nullopt;
}

void upload(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto& state = request.state;
  if (!state.db_pool || !state.entry_notifier) {
    httpserver::send(internal_err("upload route started without its services"), response);
    return;
  }
  // The server hands a reader only to a body it spooled; an empty body has none.
  if (request.reader == nullptr) {
    httpserver::send(bad_request("upload body is empty"), response);
    return;
  }
  const UploadServices services{state.config, *state.db_pool, *state.entry_notifier,
                                httpserver::guards::token_required(state.require_auth.value,
                                                                   request.peer),
                                state.free_space};
  std::optional<std::string> presented;
  if (request.upload_token) presented = request.upload_token->token;
  httpserver::send(handle(services, request.http, *request.reader, presented),
                   response);
}

Reply handle(const UploadServices& services, const httpserver::Request& request,
             const httpserver::ContentReader& reader,
             const std::optional<std::string>& presented) {
  const fs::path& data_root = services.config.data_root;
  auto form = read_form(request, reader, data_root / "tmp");
  if (!form) {
    if (form.error().kind() != ErrorKind::kInvalid) return internal_err(form.error().message());
    return httpserver::catchers::unprocessable(request.target);
  }

  // Rows hold ids in the one canonical form; a device id that is no UUID is kept as sent.
  form->device_id = utils::canonical_id(form->device_id);

  if (services.require_auth) {
    auto studio_token = services.config.upload_token();
    if (!studio_token) return internal_err(studio_token.error().message());
    auto lease = services.pool.checkout();
    if (!lease) return internal_err(lease.error().message());
    auto verdict = auth::verify_upload_token(presented.value_or(""), form->device_id,
                                             lease->connection(), *studio_token);
    const bool passed = verdict && *verdict == auth::TokenVerdict::kAccepted;
    if (!passed) return json_error(401, "upload token rejected");
  }

  if (auto message = invalid_field(*form)) return bad_request(*message);
  const utils::Uuid uuid = *utils::Uuid::parse_any_form(form->client_uuid);
  const std::string id = uuid.to_string();
  const std::string extension(*audio_extension(*form));

  // A recording already received is answered before anything is staged, so a repeat can never
  // replace the audio the first upload left for the worker.
  {
    auto lease = services.pool.checkout();
    if (!lease) return internal_err(lease.error().message());
    auto existing = existing_entry(lease->connection(), id, form->client_uuid);
    if (!existing) return internal_err(existing.error().message());
    if (*existing) return accepted(409, **existing);
  }

  std::error_code size_ec;
  const auto audio_bytes = fs::file_size(form->audio->path(), size_ec);
  if (short_of_space(services, size_ec ? 0 : audio_bytes)) {
    return json_error(507, "insufficient storage");
  }

  // From staging to commit the upload holds off a reset, which would take the staged audio
  // from under a row that commits after it.
  std::shared_lock gate(store::epoch::live_log_gate(), std::defer_lock);
  if (!gate.try_lock_for(kResetWait)) return try_again("a reset of the log is under way");

  auto staged_dir = fsroot::stage_entry(data_root, uuid);
  if (!staged_dir) return internal_err(staged_dir.error().outermost());
  const fs::path staged = *staged_dir / ("audio." + extension);
  // Never over a file already there: that is a concurrent upload of the same recording, whose
  // audio stays as it is.
  // A copy staged there already is another upload of this recording still being stored: its
  // commit is waited for (a phone retrying answers 409 with the entry), or its refusal frees the
  // name. Still undecided after the wait, the sender is told to come back.
  for (const auto until = std::chrono::steady_clock::now() + kResetWait;;) {
    if (::link(form->audio->path().c_str(), staged.c_str()) == 0) break;
    const int link_errno = errno;
    if (link_errno != EEXIST) return internal_err("persisting audio: " + errno_text(link_errno));
    auto lease = services.pool.checkout();
    if (!lease) return internal_err(lease.error().message());
    auto existing = existing_entry(lease->connection(), id, form->client_uuid);
    if (!existing) return internal_err(existing.error().message());
    if (*existing) return accepted(409, **existing);
    if (std::chrono::steady_clock::now() >= until) return try_again("a copy of the same recording is still being stored");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto again = fsroot::stage_entry(data_root, uuid); !again) {
      return internal_err(again.error().outermost());
    }
  }
  // The temporary name goes when the form does; the audio lives on under its staged name.
  // Refused from here on, the upload takes its staged audio away again.
  auto unstage = [&] {
    std::error_code ignored;
    fs::remove(staged, ignored);
    fs::remove(*staged_dir, ignored);  // only when empty
  };

  const std::string now = utils::time::now_iso8601();
  db::models::NewEntry entry;
  entry.id = id;
  entry.stardate = form->stardate;
  entry.duration_s = form->duration_s;
  entry.mode = "thoughts";
  entry.capture_surface = form->capture_surface;
  entry.device_id = form->device_id;
  entry.client_uuid = form->client_uuid;
  entry.audio_path = "staging/" + id + "/audio." + extension;
  entry.schema_version = 1;
  entry.tiers_json =
      store::entries::to_column(store::entries::initial_tiers(store::entries::AudioHeld::kYes));
  entry.upload_status = "uploaded";
  entry.created_at = now;
  entry.updated_at = now;

  {
    // Given back before the notices, which record through a connection of their own.
    auto lease = services.pool.checkout();
    if (!lease) {
      unstage();
      return internal_err(lease.error().message());
    }
    db::Connection& db = lease->connection();
    if (auto stored = insert_entry_and_job(db, entry); !stored) {
      unstage();
      if (db::is_busy(stored.error())) return try_again(stored.error().message());
      if (!unique_violation(stored.error())) return internal_err(stored.error().message());
      // Another upload of the same recording committed first.
      auto existing = existing_entry(db, id, form->client_uuid);
      if (!existing || !*existing) return internal_err("duplicate but not found");
      return accepted(409, **existing);
    }
    touch_last_seen(db, form->device_id);
  }
  const uint64_t clears = store::epoch::live_log_clears();
  gate.unlock();

  services.notifier.notify_new_entry(id);
  services.notifier.notify_entry_arrived(id, entry_notifier::DeviceRef::phone(form->device_id));
  // A phone drops its copy on a 202: a reset that began since the commit may have taken the
  // memo, and the phone must send it again rather than lose it.
  if (store::epoch::live_log_clears() != clears) return try_again("a reset of the log began while it was stored");
  return accepted(202, id);
}

}  // namespace voruduv_studio::handlers::upload
