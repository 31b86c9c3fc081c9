/*
 * Runs two of the studio's model paths on demand and answers with what they produce: speech
 * recognition on a stored clip, and one chat exchange with the first mate. Each handler reads a
 * single text member from the body, checks what the run needs, does the work before returning and
 * sends either the result or the error as JSON. The transcriber and the chat back end are set up
 * anew for each request, so nothing is carried from one to the next. Errors from the chat back end
 * pass through redact before they are sent.
 */
#include "handlers/probe.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "first_mate/first_mate.h"
#include "handlers/probe_clips.h"
#include "httpserver/catchers.h"
#include "httpserver/state.h"
#include "utils/json.h"
#include "worker/audio_decode.h"
#include "worker/whisper_transcriber.h"

namespace voruduv_studio::handlers::probe {
namespace {

using utils::json::Json;

void reply_json(httpserver::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(utils::json::dump(body), "application/json");
}

void reply_error(httpserver::Response& response, int status, std::string_view message) {
  httpserver::send(httpserver::catchers::json_error(status, message), response);
}

// The request member as text: a body that is not JSON is a bad request, and a JSON body without
// the member as text cannot be processed; both end with the frame's answers.
std::optional<std::string> member(const httpserver::RouteRequest& request,
                                  httpserver::Response& response, std::string_view key) {
  // When nothing is returned, the response already has its status, so the caller only has to
  // return.
  auto body = utils::json::parse(request.body);
  if (!body) {
    response.status = 400;
    return std::nullopt;
  }
  if (!body->is_object()) {
    response.status = 422;
    return std::nullopt;
  }
  auto value = utils::json::required_string(*body, key);
  if (!value) {
    response.status = 422;
    return std::nullopt;
  }
  return std::move(*value);
}

Result<Json> transcribe_clip(const std::filesystem::path& clip_path,
                             const std::filesystem::path& model_path,
                             const std::optional<std::string>& language) {
  // Decoding comes before loading the model, so an unreadable clip fails without the cost of a
  // load. Each step wraps its error with its own name, which shows in the reply where the run
  // stopped.
  auto samples = worker::audio::decode_to_16khz_mono(clip_path);
  if (!samples) return wrap(std::move(samples), "decoding audio");
  auto transcriber = worker::transcriber::WhisperTranscriber::load(model_path);
  if (!transcriber) return wrap(std::move(transcriber), "loading whisper");
  // Only the first kProbeSamples samples are used, or the whole clip if it is shorter. The span is
  // a view into `samples`, which must stay alive until transcribe returns.
  std::span<const float> head(samples->data(), std::min(samples->size(), kProbeSamples));
  auto output = (*transcriber)->transcribe(head, language, {});
  if (!output) return wrap(std::move(output), "transcribing");
  Json out = Json::object();
  out["transcript"] = output->text;
  // This is the configured language and not a detected one; null means that none was set.
  out["language"] = language ? Json(*language) : Json(nullptr);
  return out;
}

}  // namespace

std::string redact(std::string text, std::string_view secret) {
  // An empty search text matches at every position, so without this return the loop would insert
  // markers without end.
  if (secret.empty()) return text;
  // The search goes on behind the marker, so a secret that occurs inside "[redacted]" is not found
  // there again. With secret "red", "key=red!" matches at 4, becomes "key=[redacted]!" and is
  // searched on from 4 + 10 = 14, the "!".
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + std::string_view("[redacted]").size())) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

void probe_whisper(const httpserver::RouteRequest& request, httpserver::Response& response) {
  auto id = member(request, response, "clip");
  if (!id) return;
  // The request only selects an entry of the clip table; the file name used below comes from that
  // entry and not from the request text.
  const probe_clips::Clip* clip = probe_clips::find(*id);
  if (clip == nullptr) {
    reply_error(response, 400, fmt::format("unknown clip '{}'", *id));
    return;
  }
  const auto& config = request.state.config;
  const std::filesystem::path probe_dir = config.data_root / "probe";
  // Seeding runs on each request, before the clip is decoded, because transcribe_clip reads it
  // from this directory.
  if (auto seeded = probe_clips::seed_probe_clips(probe_dir); !seeded) {
    reply_error(response, 500,
                fmt::format("seeding probe clips: {}", seeded.error().outermost()));
    return;
  }
  const std::filesystem::path model = config::resolve_model_path(config.data_root, config.stt.model);
  // The start value only allows the assignment inside the try block. It does not reach a reply:
  // either the call replaces it or the exception path returns.
  Result<Json> result = fail(ErrorKind::kInternal, "not run");
  try {
    result = transcribe_clip(probe_dir / clip->file_name, model, config.stt.language);
  } catch (const std::exception& e) {
    reply_error(response, 500, fmt::format("task panic: {}", e.what()));
    return;
  }
  if (!result) {
    reply_error(response, 500, result.error().message());
    return;
  }
  Json out = Json::object();
  out["clip"] = clip->id;
  out["transcript"] = std::move((*result)["transcript"]);
  out["language"] = std::move((*result)["language"]);
  reply_json(response, 200, out);
}

void probe_first_mate(const httpserver::RouteRequest& request, httpserver::Response& response) {
  auto message = member(request, response, "message");
  if (!message) return;
  const auto& state = request.state;
  const auto& config = state.config;
  if (!state.live_knobs) {
    response.status = 500;
    return;
  }
  const config::LiveKnobs& live = *state.live_knobs;
  // The switch is read from the live values on each request, so a change takes effect with the
  // next probe. Relaxed order is enough for a flag that is read on its own.
  if (!live.llm_enabled.load(std::memory_order_relaxed)) {
    reply_error(response, 400, "first mate is disabled \u2014 set llm.enabled = true in settings");
    return;
  }
  // Only the in-process runtime needs a model file on this machine; other runtimes skip the check.
  if (config.llm.runtime == "in-process") {
    auto path = config::resolve_model_path(config.data_root, config.llm.model);
    std::error_code ec;
    // With an error code, exists does not throw: a path that cannot be examined gives false and is
    // reported as not downloaded.
    if (!std::filesystem::exists(path, ec)) {
      reply_error(response, 503,
                  fmt::format("first-mate model not yet downloaded: {}", path.string()));
      return;
    }
  }
  // One read of the live values, so the key redacted is the key the back end sent.
  auto settings = first_mate::LiveModelSettings::read(live);
  auto backend = first_mate::build(config, settings);
  if (!backend) {
    reply_error(response, 500,
                redact(fmt::format("building first mate: {}", backend.error().message()),
                       settings.api_key));
    return;
  }
  first_mate::ChatRequest chat{std::string(kProbePrompt), std::move(*message), false};
  auto reply = (*backend)->chat(chat);
  if (!reply) {
    // Error text from the back end may quote what was sent to it, so the key is cut out before the
    // text leaves the server.
    reply_error(response, 500,
                redact(fmt::format("first-mate chat: {}", reply.error().message()),
                       settings.api_key));
    return;
  }
  Json out = Json::object();
  out["response"] = std::move(*reply);
  reply_json(response, 200, out);
}

}  // namespace voruduv_studio::handlers::probe
