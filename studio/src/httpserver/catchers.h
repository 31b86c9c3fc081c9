#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpserver/reply.h"

namespace voruduv_studio::httpserver::catchers {

// {"error":"<message>"}, compact.
std::string error_body(std::string_view message);
// A reply with that status and the JSON error object as its body.
Reply json_error(int status, std::string_view message);

Reply not_found();
// Logs a warning naming the URI.
Reply unprocessable(std::string_view uri);
Reply payload_too_large();
// 413 for an upload's form: {"error":"audio exceeds max upload size"}.
Reply audio_too_large();
Reply internal_error();
// 503 "studio busy; try again shortly" with "Retry-After: 2": a writer held the database past its
// time-out (or a reset holds the log), and nothing was changed.
Reply try_again();
// The one reply to a locked-out client: 429, "Retry-After: 60" whatever time is left, fixed body.
Reply too_many_requests();

// The reply for a bare status produced outside a handler (no route, a guard's refusal, the
// framework's own failures), or none for a status without a catcher.
std::optional<Reply> for_status(int status, std::string_view uri);

}  // namespace voruduv_studio::httpserver::catchers
