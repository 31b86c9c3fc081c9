#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json.h"

namespace voruduv_studio::model_status {

// Where one model file stands.
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Downloading {
  uint64_t done = 0;
  std::optional<uint64_t> total;  // absent when the server gave no size
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
  std::string error;  // the download's error chain
  friend bool operator==(const Failed&, const Failed&) = default;
};
using State = std::variant<Pending, Downloading, Ready, Failed>;

struct ModelEntry {
  std::string model_class;  // "whisper" or "first-mate"; one entry per class
  std::string name;         // the file name shown to the owner
  State state;
};

struct Snapshot {
  bool ready = true;  // every registered model is Ready (so an empty registry is ready)
  std::vector<ModelEntry> models;  // registration order
};

// Log form of a state: Pending, Downloading { done: 5, total: 10 }, Ready, Failed { error: "…" }.
std::string describe(const State& state);

// {"class", "name", "state"[, "done", "total"][, "error"]}.
utils::json::Json to_json(const ModelEntry& entry);
// {"ready", "models"}.
utils::json::Json to_json(const Snapshot& snapshot);

// What a request to fetch a model found.
enum class Claim {
  kStarted,      // the class was pending or failed (or never registered): the caller downloads
  kDownloading,  // a download already runs
  kReady,        // nothing to do
};

// The shared registry of model files. Copies share one registry; safe from any thread, with
// readers running together and the lock held only for the list operation.
class ModelStatus {
 public:
  ModelStatus();

  // Replaces the name and state of the class's entry in place, or appends a new entry.
  void register_model(std::string_view model_class, std::string name, State state);
  // Replaces the class's state; a class never registered is ignored.
  void set(std::string_view model_class, State state) const;
  Snapshot snapshot() const;
  // Reads the class's state and, unless it is downloading or ready, moves it to downloading
  // (nothing done, no total) in one step under the lock, so of requests arriving together only
  // one starts a download.
  Claim begin_download(std::string_view model_class) const;

 private:
  struct Registry {
    mutable std::shared_mutex mutex;
    std::vector<ModelEntry> entries;  // guarded by mutex
  };
  std::shared_ptr<Registry> registry_;
};

}  // namespace voruduv_studio::model_status
