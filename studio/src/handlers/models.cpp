/*
 * Starts model downloads and reports how they stand. Both acquire routes share one function, which
 * checks the destination, claims the download in the shared model status and hands the job to the
 * download owner. The caller has its reply before the download ends and follows it through the
 * status route, which reads the same model status.
 */
#include "handlers/models.h"

#include <fmt/format.h>

#include "httpserver/catchers.h"
#include "httpserver/state.h"
#include "models/model_acquire.h"
#include "utils/json.h"

namespace voruduv_studio::handlers::models {
namespace {

// Answers at once; the download runs on a thread of the server's download owner.
void acquire(const httpserver::RouteRequest& request, httpserver::Response& response,
             model_acquire::ModelClass model_class) {
  const auto& state = request.state;
  model_acquire::ModelSpec spec = model_acquire::spec_for(model_class, state.config);
  // Checked before the claim, so a refused destination leaves the model status untouched.
  if (auto placed = model_acquire::check_download_dest(state.config.data_root, spec.dest);
      !placed) {
    const char* key = model_class == model_acquire::ModelClass::kWhisper ? "stt.model" : "llm.model";
    httpserver::send(httpserver::catchers::json_error(
                         400, fmt::format("{} cannot be downloaded: {}", key,
                                          placed.error().message())),
                     response);
    return;
  }
  // The claim decides between simultaneous requests: only kStarted goes on to start a download,
  // while the others report one running (202) or a model already there (200).
  switch (state.model_status.begin_download(model_acquire::registry_name(model_class))) {
    case model_status::Claim::kDownloading:
      response.status = 202;
      return;
    case model_status::Claim::kReady:
      response.status = 200;
      return;
    case model_status::Claim::kStarted:
      break;
  }
  if (!state.downloads) {
    // The claim is already taken here, so it is settled as failed rather than left looking like a
    // running download.
    state.model_status.set(model_acquire::registry_name(model_class),
                           model_status::Failed{"no download owner"});
    response.status = 500;
    return;
  }
  state.downloads->start(std::move(spec), state.model_status);
  response.status = 202;
}

}  // namespace

void acquire_whisper(const httpserver::RouteRequest& request, httpserver::Response& response) {
  acquire(request, response, model_acquire::ModelClass::kWhisper);
}

void acquire_first_mate(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto& llm = request.state.config.llm;
  // Tested before the shared path, so a configuration without an in-process model claims nothing.
  if (!llm.enabled || llm.runtime != "in-process") {
    response.status = 400;
    return;
  }
  acquire(request, response, model_acquire::ModelClass::kFirstMate);
}

void status(const httpserver::RouteRequest& request, httpserver::Response& response) {
  auto snapshot = request.state.model_status.snapshot();
  response.status = 200;
  response.set_content(utils::json::dump(model_status::to_json(snapshot)), "application/json");
}

}  // namespace voruduv_studio::handlers::models
