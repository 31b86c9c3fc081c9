#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "db/pool.h"
#include "entry_notifier.h"
#include "httpserver/ip_addr.h"
#include "httpserver/rate_limit.h"
#include "httpserver/reply.h"
#include "httpserver/route.h"

// POST /upload: one recording as a multipart form becomes a staged audio file, an entry row and
// its queued "transcribe" job.
namespace voruduv_studio::handlers::upload {

// What the route works with, taken from the server's managed state.
struct UploadServices {
  const config::Config& config;
  const db::DbPool& pool;
  const entry_notifier::EntryNotifier& notifier;
  bool require_auth = true;  // this request must present a token (see guards::token_required)
  // Bytes free under the data root (none when unknown); empty asks the file system.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
};

// The route's guard, before any body is read: with authentication on, a request without
// "X-Upload-Token" gets 401, and one with a token that is neither the studio's nor any active
// device's is a wrong guess (401, or 429 held back from a locked address). The presented token is
// judged per device after the form is read; a known token that names another device is refused
// there without counting, as it guessed nothing.
std::optional<httpserver::Reply> token_door(httpserver::RouteRequest& request);

// The route's handler.
void upload(const httpserver::RouteRequest& request, httpserver::Response& response);

// The whole request after the token door: reads the form, checks the token per device and the
// fields, stages the audio and stores the entry with its job. `presented` is the token the door
// let through (absent with authentication off).
httpserver::Reply handle(const UploadServices& services, const httpserver::Request& request,
                         const httpserver::ContentReader& reader,
                         const std::optional<std::string>& presented);

}  // namespace voruduv_studio::handlers::upload
