#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::probe {

// The fixed system prompt of the language-model probe.
inline constexpr std::string_view kProbePrompt =
    "You are the first mate of a pellan's personal log system. Reply naturally and helpfully to "
    "the pellan. Be concise.";

// Samples transcribed of a clip: 30 seconds at 16 kHz.
inline constexpr size_t kProbeSamples = 480000;

// POST "/settings/probe/first-mate" {"message"}: one chat with the live back end, answered
// {"response"}. Error texts never carry the API key.
void probe_first_mate(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/settings/probe/whisper" {"clip"}: the speech model, loaded afresh, over one of the
// embedded clips, answered {"clip", "transcript", "language"}.
void probe_whisper(const httpserver::RouteRequest& request, httpserver::Response& response);

// Every occurrence of `secret` in `text` replaced by "[redacted]"; an empty secret changes nothing.
std::string redact(std::string text, std::string_view secret);

}  // namespace voruduv_studio::handlers::probe
