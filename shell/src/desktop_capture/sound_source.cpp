/*
 * Asks the sound server for the description of its default source by running a private PulseAudio
 * main loop on the calling thread. The answers arrive as a chain of callbacks: on_state waits for
 * the connection, on_server learns the default source's name, on_source copies its description.
 * They share one Query, and whichever step ends the chain sets `done`, which stops the loop.
 */
#include "desktop_capture/sound_source.h"

#include <pulse/pulseaudio.h>

namespace voruduv_shell::desktop_capture {

namespace {

// Lives on the stack of default_source_description; the callbacks get a raw pointer to it, so it
// must outlast the context.
struct Query {
  pa_context* context = nullptr;
  bool done = false;
  std::optional<std::string> description;
};

// Called with the source's entry and then once more with a non-zero `eol`, which marks the end of
// the list or an error. The text is copied because `info` is valid just during the call.
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* query = static_cast<Query*>(data);
  if (eol != 0 || info == nullptr) {
    query->done = true;
    return;
  }
  if (info->description != nullptr && *info->description != '\0') query->description = info->description;
}

void on_server(pa_context* context, const pa_server_info* info, void* data) {
  auto* query = static_cast<Query*>(data);
  if (info == nullptr || info->default_source_name == nullptr) {
    query->done = true;
    return;
  }
  pa_operation* operation = pa_context_get_source_info_by_name(context, info->default_source_name, on_source, query);
  // Unreferencing drops our handle on the request; the request itself goes on and still calls
  // back.
  if (operation == nullptr) query->done = true;
  else pa_operation_unref(operation);
}

void on_state(pa_context* context, void* data) {
  auto* query = static_cast<Query*>(data);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      pa_operation* operation = pa_context_get_server_info(context, on_server, query);
      if (operation == nullptr) query->done = true;
      else pa_operation_unref(operation);
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      query->done = true;
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<std::string> default_source_description(std::chrono::milliseconds limit) {
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return std::nullopt;
  Query query;
  query.context = pa_context_new(pa_mainloop_get_api(loop), "Ostrelle");
  if (query.context != nullptr) {
    pa_context_set_state_callback(query.context, on_state, &query);
    // No autospawn: asking for a name must not start a sound server.
    if (pa_context_connect(query.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) query.done = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each wait lasts at most 50 ms (the argument is in microseconds), so the deadline is overrun
    // by about one wait.
    while (!query.done && std::chrono::steady_clock::now() < deadline) {
      // Bounded waits, so a server that never answers cannot hold the caller past the limit.
      pa_mainloop_prepare(loop, 50 * 1000);
      pa_mainloop_poll(loop);
      pa_mainloop_dispatch(loop);
    }
    pa_context_disconnect(query.context);
    pa_context_unref(query.context);
  }
  pa_mainloop_free(loop);
  // Empty when the chain failed or the time ran out before on_source got a description.
  return query.description;
}

}  // namespace voruduv_shell::desktop_capture
