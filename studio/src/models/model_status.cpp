/*
 * Keeps the model list behind one lock and renders its states as log text and JSON. Writers take
 * the lock exclusively and find an entry by its class; snapshot takes it shared and copies the
 * list out, so to_json works on that copy with no lock held. A fetch first claims its class
 * through begin_download, then reports through set, and both leave a trace only for a class
 * registered beforehand.
 */
#include "models/model_status.h"

#include <algorithm>
#include <mutex>

#include "utils/log.h"

namespace voruduv_studio::model_status {
namespace {

// Merges the lambdas into one callable, so std::visit picks the one matching the held alternative.
// A State alternative added without a lambda in each visit stops the build.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string describe(const State& state) {
  return std::visit(Overloaded{
                        [](const Pending&) -> std::string { return "Pending"; },
                        [](const Downloading& d) -> std::string {
                          // With 5 bytes done and no size given, this reads "Downloading { done:
                          // 5, total: unknown }".
                          return "Downloading { done: " + std::to_string(d.done) +
                                 ", total: " + (d.total ? std::to_string(*d.total) : "unknown") +
                                 " }";
                        },
                        [](const Ready&) -> std::string { return "Ready"; },
                        [](const Failed& f) -> std::string {
                          return "Failed { error: " + utils::log::quote(f.error) + " }";
                        },
                    },
                    state);
}

utils::json::Json to_json(const ModelEntry& entry) {
  utils::json::Json out = utils::json::Json::object();
  out["class"] = entry.model_class;
  out["name"] = entry.name;
  std::visit(Overloaded{
                 [&](const Pending&) { out["state"] = "pending"; },
                 [&](const Downloading& d) {
                   out["state"] = "downloading";
                   out["done"] = d.done;
                   // The key stays present as null when the size is unknown, so a reader can tell
                   // that from a total of 0.
                   out["total"] =
                       d.total ? utils::json::Json(*d.total) : utils::json::Json(nullptr);
                 },
                 [&](const Ready&) { out["state"] = "ready"; },
                 [&](const Failed& f) {
                   out["state"] = "failed";
                   out["error"] = f.error;
                 },
             },
             entry.state);
  return out;
}

utils::json::Json to_json(const Snapshot& snapshot) {
  utils::json::Json models = utils::json::Json::array();
  for (const auto& entry : snapshot.models)
    models.push_back(to_json(entry));
  utils::json::Json out = utils::json::Json::object();
  out["ready"] = snapshot.ready;
  out["models"] = std::move(models);
  return out;
}

ModelStatus::ModelStatus() : registry_(std::make_shared<Registry>()) {}

void ModelStatus::register_model(std::string_view model_class, std::string name, State state) {
  std::unique_lock lock(registry_->mutex);
  auto& entries = registry_->entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const ModelEntry& e) { return e.model_class == model_class; });
  if (it == entries.end()) {
    entries.push_back(ModelEntry{std::string(model_class), std::move(name), std::move(state)});
    return;
  }
  it->name = std::move(name);
  it->state = std::move(state);
}

// Can be const because only the pointer is a member; the registry behind it stays writable. The
// old state isn't checked, so the last write wins.
void ModelStatus::set(std::string_view model_class, State state) const {
  std::unique_lock lock(registry_->mutex);
  for (auto& entry : registry_->entries) {
    if (entry.model_class == model_class) {
      entry.state = std::move(state);
      return;
    }
  }
}

Claim ModelStatus::begin_download(std::string_view model_class) const {
  std::unique_lock lock(registry_->mutex);
  for (auto& entry : registry_->entries) {
    if (entry.model_class != model_class) continue;
    // Returns before any write, so the running download keeps its progress counts.
    if (std::holds_alternative<Downloading>(entry.state)) return Claim::kDownloading;
    if (std::holds_alternative<Ready>(entry.state)) return Claim::kReady;
    // Reached from Pending or Failed; a retry drops the earlier error text here.
    entry.state = Downloading{};
    return Claim::kStarted;
  }
  return Claim::kStarted;
}

Snapshot ModelStatus::snapshot() const {
  std::shared_lock lock(registry_->mutex);
  Snapshot out;
  out.models = registry_->entries;
  // Computed from the copy, so the flag always agrees with the list returned: one Ready and one
  // Failed entry give false.
  out.ready = std::all_of(out.models.begin(), out.models.end(), [](const ModelEntry& e) {
    return std::holds_alternative<Ready>(e.state);
  });
  return out;
}

}  // namespace voruduv_studio::model_status
