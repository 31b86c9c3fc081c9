/*
 * Reads and replaces two text overlays kept as markdown files under the data root. A PUT passes
 * name, body and size checks, then writes the file, then copies the text into a database cell; a
 * failure before the copy ends the request, so the cell is not stamped with text that did not
 * reach the disk. The success reply depends on the file alone. The GET path reads both overlays
 * through first_mate and does not use the pool.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "first_mate/first_mate.h"
#include "handlers/entries/frame.h"
#include "handlers/settings/settings.h"
#include "httpserver/catchers.h"
#include "store/opinions.h"
#include "utils/files.h"
#include "utils/log.h"

namespace voruduv_studio::handlers::settings {
namespace {

using entries::error_reply;
using entries::json_reply;
using httpserver::Reply;
using utils::json::Json;
using utils::log::kv;

using store::opinions::kOverlayByteCap;

// The cell is only the vehicle that carries the overlay to the fleet: its failure is logged and
// the saved overlay stands.
void stamp_opinion(const httpserver::ManagedState& state, const std::string& name,
                   const std::string& text) {
  // A studio without a pool skips the stamp without a log line; the caller has already saved the
  // file.
  if (!state.db_pool) return;
  auto lease = state.db_pool->checkout();
  if (!lease) {
    spdlog::warn(
        "db unavailable to stamp opinion cell (overlay saved locally; propagation deferred) {}",
        kv("error", lease.error().message()));
    return;
  }
  auto stamped = store::opinions::record_local_edit(
      lease->connection(), store::opinions::overlay_key(name), text, state.studio_id);
  if (!stamped) {
    spdlog::warn("failed to stamp opinion cell (overlay saved locally; propagation deferred) {} {}",
                 kv("error", stamped.error().message()), kv("overlay", name));
  }
}

Reply build_put(const httpserver::RouteRequest& request) {
  const auto& state = request.state;
  const std::string raw_name(request.param("name"));
  // Underscores become hyphens, so action_items and action-items reach the same file. The two
  // accepted names also bound the path built below, since name becomes part of a file name;
  // raw_name is kept so the error repeats what the client sent.
  std::string name = raw_name;
  std::replace(name.begin(), name.end(), '_', '-');
  if (name != "tagging" && name != "action-items") {
    return error_reply(422, "unknown overlay: " + raw_name);
  }
  const auto body = entries::parsed_body(request);
  if (!body) return entries::bad_request();
  // Anything else would replace the owner's overlay with nothing.
  const auto content = body->is_object() ? body->find("content") : body->end();
  // The order of the tests matters: content may be dereferenced once it is known not to be end().
  // An empty string passes and saves an empty overlay.
  if (!body->is_object() || content == body->end() || !content->is_string()) {
    return error_reply(422, "content must be given as a string");
  }
  const std::string text = content->get<std::string>();
  // Counts bytes, not characters, and a text of exactly the cap passes.
  if (text.size() > kOverlayByteCap) {
    return error_reply(422, fmt::format("overlay exceeds {} byte cap", kOverlayByteCap));
  }
  const auto dir = state.config.data_root / "overlays";
  if (auto made = utils::files::create_directories_durably(dir); !made) {
    spdlog::error("creating overlays dir {}", kv("error", made.error().message()));
    return httpserver::catchers::internal_error();
  }
  if (auto written = atomic_write(dir / (name + ".md"), text); !written) {
    spdlog::error("writing overlay {}", kv("error", written.error().message()));
    return httpserver::catchers::internal_error();
  }
  spdlog::info("standing-knowledge overlay saved (live on next pass) {} {}", kv("overlay", name),
               kv("bytes", text.size()));
  stamp_opinion(state, name, text);
  Json reply = Json::object();
  reply["ok"] = true;
  return json_reply(reply);
}

}  // namespace

void get_overlays(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto& root = request.state.config.data_root;
  Json body = Json::object();
  body["tagging"] = first_mate::read_overlay(root, "tagging");
  body["action_items"] = first_mate::read_overlay(root, "action-items");
  httpserver::send(json_reply(body), response);
}

void put_overlay(const httpserver::RouteRequest& request, httpserver::Response& response) {
  httpserver::send(build_put(request), response);
}

}  // namespace voruduv_studio::handlers::settings
