/*
 * Shows the configuration knobs over HTTP and edits them in the TOML file. A GET reads the file
 * afresh and lists each entry of config::kKnobs with its value, tier and way of applying. A PATCH
 * validates all its changes together, writes the file, and only then offers each change to
 * apply_live_knob, which pushes it into the running program where it can. What cannot be applied
 * live is reported as needing a restart, though it is already saved. The PATCH sequence from read
 * to apply holds one lock.
 */
#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "callsign/callsign.h"
#include "config/knobs.h"
#include "handlers/entries/frame.h"
#include "handlers/settings/settings.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/toml_nesting.h"

namespace voruduv_studio::handlers::settings {
namespace {

using entries::error_reply;
using entries::json_reply;
using httpserver::Reply;
using utils::json::Json;

// Read, edit, write and apply run under this lock, so two PATCHes never lose each other's edit
// and the live values end in the order the file was written.
std::mutex config_edit_mutex;

// A missing node, an array, a table or a date all become null, so null does not prove that the key
// is absent from the file.
Json knob_value(const toml::node* node) {
  if (node == nullptr) return nullptr;
  if (const auto* s = node->as_string()) return s->get();
  if (const auto* i = node->as_integer()) return i->get();
  if (const auto* f = node->as_floating_point()) {
    // JSON has no infinity or NaN, both of which TOML allows.
    if (!std::isfinite(f->get())) return nullptr;
    return f->get();
  }
  if (const auto* b = node->as_boolean()) return b->get();
  return nullptr;
}

// Walks one table per dotted segment: for "llm.model" the first dot is at 3, so "llm" is fetched,
// start becomes 4, and "model" is returned as the last segment. A missing segment, or a plain
// value where a table is needed, gives null.
const toml::node* lookup(const toml::table& root, std::string_view dotted) {
  const toml::node* current = &root;
  size_t start = 0;
  for (;;) {
    const size_t dot = dotted.find('.', start);
    const auto segment = dotted.substr(start, dot == std::string_view::npos ? dotted.npos
                                                                            : dot - start);
    const auto* table = current->as_table();
    if (table == nullptr) return nullptr;
    current = table->get(segment);
    if (current == nullptr) return nullptr;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

// The tier decides first; how the knob itself applies matters only when it is editable.
std::string_view applies_text(std::string_view key) {
  switch (config::knob_tier(key)) {
    case config::KnobTier::kLocked:
      return "locked";
    case config::KnobTier::kAdvanced:
      return "restart";
    case config::KnobTier::kEditable:
      break;
  }
  return config::to_text(config::knob_apply(key));
}

Reply build_get(const httpserver::ManagedState& state) {
  auto text = utils::files::read_file(state.config_path.path);
  if (!text) return error_reply(500, "reading config: " + text.error().message());
  // Runs before the parser, so a file nested too deeply is answered with an error and never
  // parsed.
  if (auto nesting = utils::toml_nesting::check(*text); !nesting) {
    return error_reply(500, "parsing config: " + nesting.error().message());
  }
  toml::table root;
  try {
    root = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    return error_reply(500, fmt::format("parsing config: {} at line {}, column {}",
                                        e.description(), e.source().begin.line,
                                        e.source().begin.column));
  }
  Json knobs = Json::array();
  for (const auto& knob : config::kKnobs) {
    Json entry = Json::object();
    entry["key"] = knob.key;
    // The API key always reads as null, whether or not one is set, so its value never leaves
    // through this route.
    entry["value"] = knob.key == "llm.api_key" ? Json(nullptr) : knob_value(lookup(root, knob.key));
    entry["tier"] = config::to_text(config::knob_tier(knob.key));
    entry["applies"] = applies_text(knob.key);
    knobs.push_back(std::move(entry));
  }
  Json body = Json::object();
  body["in_process_available"] = true;
  body["studio_callsign"] = callsign::derive(1, state.studio_id);
  body["studio_device_id"] = state.studio_id;
  body["knobs"] = std::move(knobs);
  return json_reply(body);
}

// A value that is no string becomes empty text, where get<std::string>() on it would throw.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Sets one text of the live settings and logs it; the API key's value is never logged.
void apply_text(utils::Locked<std::string>& target, std::string_view key, const Json& value,
                std::string_view field) {
  // An empty field name marks a secret: the log line then names only the key.
  target.set(text_of(value));
  if (field.empty()) {
    spdlog::info("{} applied live", key);
  } else {
    spdlog::info("{} applied live {}", key, utils::log::kv(field, text_of(value)));
  }
}

Reply build_patch(const httpserver::ManagedState& state, const std::string& body_text) {
  auto body = utils::json::parse(body_text);
  if (!body || !body->is_object()) {
    return error_reply(422, R"(body must be a JSON object of { "key": value })");
  }
  // Past this point there is at least one change, so the live and restart lists below cannot both
  // end up empty.
  if (body->empty()) return error_reply(422, "no changes supplied");
  std::vector<config::KnobChange> changes;
  for (const auto& [key, value] : body->items()) changes.push_back({key, value});

  std::lock_guard lock(config_edit_mutex);
  auto text = utils::files::read_file(state.config_path.path);
  if (!text) return error_reply(500, "reading config: " + text.error().message());
  // All changes are judged together against the current text; one bad change gives 422, with
  // neither the file nor a live value touched.
  auto edited = config::set_validated(*text, changes);
  if (!edited) return error_reply(422, edited.error().message());
  // Written before anything is applied, so a failed write leaves the running values as they were,
  // still in step with the file.
  if (auto written = atomic_write(state.config_path.path, *edited); !written) {
    return error_reply(500, "writing config: " + written.error().message());
  }

  Json changed = Json::array(), live = Json::array(), restart = Json::array();
  // Every key lands in exactly one of the two lists, by whether the running program took the
  // value.
  for (const auto& change : changes) {
    changed.push_back(change.key);
    (apply_live_knob(state, change.key, change.value) ? live : restart).push_back(change.key);
  }
  // With "llm.model" taken live and another key left for restart, both lists are filled and the
  // answer is "mixed".
  const std::string_view applies = restart.empty() ? "live" : live.empty() ? "restart" : "mixed";
  spdlog::info("settings: config knobs written {} {}",
               utils::log::kv("changed", utils::json::dump(changed)),
               utils::log::kv("applies", applies));
  Json reply = Json::object();
  reply["saved"] = true;
  reply["applies"] = applies;
  reply["changed"] = std::move(changed);
  if (!live.empty()) reply["live_applied"] = std::move(live);
  if (!restart.empty()) reply["restart_required_for"] = std::move(restart);
  return json_reply(reply);
}

}  // namespace

// Makes sure the target has a directory and a file name: "my.toml" becomes "./my.toml", "etc/"
// becomes "etc/config.toml", and an empty path becomes "./config.toml".
Status atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path target = path;
  if (!target.has_parent_path()) target = std::filesystem::path(".") / target;
  if (!target.has_filename()) target /= "config.toml";
  return utils::files::write_atomically(target, bytes);
}

// True means the running program now uses the value; false means that it waits for a restart, not
// that the change is lost. It takes no lock itself: build_patch calls it while holding
// config_edit_mutex, which keeps concurrent edits in file order.
bool apply_live_knob(const httpserver::ManagedState& state, std::string_view key,
                     const Json& value) {
  if (config::knob_apply(key) == config::KnobApply::kRestart) return false;
  if (key == "mdns.enabled") {
    if (!state.mdns_control || !value.is_boolean()) return false;
    const bool on = value.get<bool>();
    auto sent = state.mdns_control->try_send(on ? config::MdnsControl::kEnable
                                                : config::MdnsControl::kDisable);
    // A full channel and a vanished receiver end alike: the switch is not made now, and the knob
    // is reported for restart.
    if (sent != utils::Channel<config::MdnsControl>::SendResult::kSent) {
      spdlog::warn("mdns.enabled live-apply: channel send failed; requires restart {}",
                   utils::log::kv("error", sent == utils::Channel<config::MdnsControl>::SendResult::kFull
                                               ? "channel full"
                                               : "control task gone"));
      return false;
    }
    spdlog::info("mdns.enabled applied live {}", utils::log::kv("mdns_enabled", on));
    return true;
  }
  if (key == "logging.level") {
    auto applied = state.log_level(text_of(value));
    if (!applied) {
      spdlog::warn("logging.level live-apply failed; requires restart {}",
                   utils::log::kv("error", applied.error().message()));
      return false;
    }
    spdlog::info("logging.level applied live {}", utils::log::kv("logging_level", text_of(value)));
    return true;
  }
  if (!state.live_knobs) return false;
  auto& knobs = *state.live_knobs;
  if (key == "llm.enabled" || key == "llm.auto_action_items") {
    if (!value.is_boolean()) return false;
    const bool on = value.get<bool>();
    if (key == "llm.enabled") {
      // Relaxed order is enough, as the flag stands alone and no other data is published through
      // it.
      knobs.llm_enabled.store(on, std::memory_order_relaxed);
      spdlog::info("llm.enabled applied live {}", utils::log::kv("llm_enabled", on));
    } else {
      knobs.llm_auto_action_items.store(on, std::memory_order_relaxed);
      spdlog::info("llm.auto_action_items applied live {}",
                   utils::log::kv("auto_action_items", on));
    }
    return true;
  }
  // The knobs left below all hold text, so any other type is turned down before text_of could make
  // it an empty string.
  if (!value.is_string()) return false;
  if (key == "llm.endpoint") {
    apply_text(knobs.llm_endpoint, key, value, "llm_endpoint");
  } else if (key == "llm.model") {
    apply_text(knobs.llm_model, key, value, "llm_model");
  } else if (key == "llm.api_key") {
    apply_text(knobs.llm_api_key, key, value, "");
  } else if (key == "llm.context_file") {
    apply_text(knobs.llm_context_file, key, value, "context_file");
  } else if (key == "stt.language") {
    const std::string language = text_of(value);
    // Empty text clears the language, stored as no value rather than as an empty string.
    knobs.stt_language.set(language.empty() ? std::nullopt : std::optional<std::string>(language));
    spdlog::info("stt.language applied live {}", utils::log::kv("stt_language", language));
  } else {
    // A key with no branch here is left for restart, even if its knob is not marked so; a new live
    // knob therefore needs its own branch.
    return false;
  }
  return true;
}

void get_config(const httpserver::RouteRequest& request, httpserver::Response& response) {
  httpserver::send(build_get(request.state), response);
}

void update_config(const httpserver::RouteRequest& request, httpserver::Response& response) {
  httpserver::send(build_patch(request.state, request.body), response);
}

}  // namespace voruduv_studio::handlers::settings
