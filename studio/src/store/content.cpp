#include "store/content.h"

#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "store/entries.h"
#include "store/entries_modify.h"
#include "store/entries_update.h"
#include "store/ledger.h"
#include "store/reconcile.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/time.h"

namespace voruduv_studio::store::content {
namespace {

using db::models::Entry;
using utils::log::kv;

Json read_tiers(std::string_view text) {
  auto parsed = utils::json::parse(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

bool enrichments_set(const std::optional<std::string>& column) {
  return column && !column->empty() && *column != "{}";
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A member of an object, null when the value is not an object or lacks it.
Json member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? Json(nullptr) : *found;
}

Status write_fetched(const fs::path& dir, std::string_view file, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ErrorKind::kIo, fmt::format("creating {}: {}", dir.string(), ec.message()));
  return utils::files::write_atomically(dir / std::string(file), bytes);
}

Result<bool> pin_unset(db::Connection& db, std::string_view id) {
  auto row = entries::get_by_id(db, id);
  if (!row) return wrap(std::move(row), "reading the body pin");
  return !*row || !(*row)->body_tier_pin;
}

// Everything one candidate gains this pass; nothing is reported when nothing changed.
Result<std::optional<Materialized>> materialize_one(db::Connection& db, const fs::path& data_root,
                                                    const Candidate& candidate,
                                                    const Lookup& lookup) {
  const std::string& id = candidate.id;
  auto dir = reconcile::entry_dir_of(id, candidate.stardate, data_root);
  if (!dir) return wrap(std::move(dir), "locating the entry");
  Json tiers = candidate.tiers;
  Materialized done{id, {}};
  std::vector<std::string_view> marked;
  bool changed = false;
  for (const auto& row : kContentTable) {
    if (tier_present(tiers, row.key)) continue;
    if (file_exists(*dir / std::string(row.file))) {
      marked.push_back(row.key);
      changed = true;
      continue;
    }
    auto bytes = lookup(id, row.file);
    if (!bytes) continue;
    if (auto written = write_fetched(*dir, row.file, *bytes); !written) {
      return wrap(std::move(written), fmt::format("writing {}", row.file));
    }
    marked.push_back(row.key);
    done.passes.emplace_back(row.pass);
    changed = true;
  }

  bool t4_rebuilt = false;
  for (std::string_view file : kSidecars) {
    std::string_view pass = file == "t4.json" ? "t4" : "action_items";
    std::optional<std::string> bytes;
    if (!file_exists(*dir / std::string(file))) {
      bytes = lookup(id, file);
      if (!bytes) continue;
      if (auto written = write_fetched(*dir, file, *bytes); !written) {
        return wrap(std::move(written), fmt::format("writing {}", file));
      }
    } else {
      auto missing = console_projection_missing(db, id, file);
      if (!missing) return wrap(std::move(missing), fmt::format("testing {}", file));
      if (!*missing) continue;
      auto local = utils::files::read_file(*dir / std::string(file));
      if (!local) return wrap(std::move(local), fmt::format("reading {}", file));
      bytes = std::move(*local);
    }
    if (auto rebuilt = rebuild_console_projection(db, id, tiers, file, *bytes); !rebuilt) {
      return wrap(std::move(rebuilt), fmt::format("projecting {}", file));
    }
    if (file == "t4.json") t4_rebuilt = true;
    done.passes.emplace_back(pass);
    changed = true;
  }

  // The decisions in the ledger outrank whatever state the sidecars recorded.
  if (auto events = ledger::read(*dir); events && !events->empty()) {
    if (auto tags = reconcile::recompute_tag_projection(db, id, *events); !tags) {
      return wrap(std::move(tags), "rebuilding tags");
    }
    if (auto items = reconcile::recompute_enrichment_projection(db, id, *events); !items) {
      return wrap(std::move(items), "rebuilding action items");
    }
  }

  for (const auto& [pin, file] : kHandFiles) {
    if (!file_exists(*dir / std::string(file))) {
      auto bytes = lookup(id, file);
      if (!bytes) continue;
      if (auto written = write_fetched(*dir, file, *bytes); !written) {
        return wrap(std::move(written), fmt::format("writing {}", file));
      }
      auto unset = pin_unset(db, id);
      if (!unset) return std::unexpected(std::move(unset.error()));
      if (*unset) {
        if (auto set = entries::set_body_tier_pin(db, id, pin); !set) {
          return wrap(std::move(set), "pinning the body tier");
        }
      }
    } else {
      auto unset = pin_unset(db, id);
      if (!unset) return std::unexpected(std::move(unset.error()));
      if (!*unset) continue;
      if (auto set = entries::set_body_tier_pin(db, id, pin); !set) {
        return wrap(std::move(set), "pinning the body tier");
      }
    }
    done.passes.emplace_back("pellan_hand");
    changed = true;
  }

  if (!changed) return std::nullopt;
  // Only the members this call changed, on the row as it is now.
  Json t4 = t4_rebuilt ? member_or_null(tiers, "t4_tagged") : Json(nullptr);
  auto stored = entries::modify_json_column(
      db, id, entries::JsonColumn::kTiers, [&](Json& column) {
        if (!column.is_object()) column = Json::object();
        for (std::string_view key : marked) {
          Json& tier = column[std::string(key)];
          if (!tier.is_object()) tier = Json::object();
          tier["present"] = true;
        }
        if (!t4.is_null()) column["t4_tagged"] = t4;
      });
  if (!stored) return wrap(std::move(stored), "marking tiers present");
  return done;
}

fs::path part_path(const fs::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".part");
}

fs::path size_path(const fs::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".part.size");
}

void remove_part(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::remove(part_path(dir, name), ec);
  fs::remove(size_path(dir, name), ec);
}

}  // namespace

bool tier_present(const Json& tiers, std::string_view key) {
  if (!tiers.is_object()) return false;
  auto tier = tiers.find(key);
  if (tier == tiers.end() || !tier->is_object()) return false;
  auto present = tier->find("present");
  return present != tier->end() && present->is_boolean() && present->get<bool>();
}

Result<std::vector<Candidate>> fetch_candidates(db::Connection& db) {
  auto rows = entries::list_all(db);
  if (!rows) return wrap(std::move(rows), "listing entries");
  std::vector<Candidate> out;
  for (auto& row : *rows) {
    if (row.upload_status != "remote") continue;
    auto struck = entries::is_struck(db, row.id);
    if (!struck) return wrap(std::move(struck), fmt::format("testing strike of {}", row.id));
    if (*struck) continue;
    Json tiers = read_tiers(row.tiers_json);
    bool complete = tier_present(tiers, "t1_transcript") &&
                    tier_present(tiers, "t2_punctuated") &&
                    tier_present(tiers, "t3_structured") && tier_present(tiers, "t4_tagged") &&
                    enrichments_set(row.enrichments_json);
    if (!complete) out.push_back({row.id, row.stardate, std::move(tiers)});
  }
  return out;
}

Result<std::vector<AudioCandidate>> heavy_fetch_candidates(db::Connection& db) {
  auto rows = entries::list_all(db);
  if (!rows) return wrap(std::move(rows), "listing entries");
  std::vector<AudioCandidate> out;
  for (auto& row : *rows) {
    if (row.upload_status != "remote") continue;
    auto struck = entries::is_struck(db, row.id);
    if (!struck) return wrap(std::move(struck), fmt::format("testing strike of {}", row.id));
    if (!*struck) out.push_back({row.id, row.stardate});
  }
  return out;
}

Result<std::vector<Materialized>> materialize_from_peer(db::Connection& db,
                                                        const fs::path& data_root,
                                                        const std::vector<Candidate>& candidates,
                                                        const Lookup& lookup) {
  std::vector<Materialized> out;
  for (const auto& candidate : candidates) {
    auto done = materialize_one(db, data_root, candidate, lookup);
    if (!done) {
      spdlog::warn("materialize: skipping entry {} {}", kv("entry", candidate.id),
                   kv("error", done.error().message()));
      continue;
    }
    if (*done) out.push_back(std::move(**done));
  }
  return out;
}

bool adopt_present_files(const fs::path& entry_dir, Json& tiers) {
  bool changed = false;
  for (const auto& row : kContentTable) {
    if (tier_present(tiers, row.key) || !file_exists(entry_dir / std::string(row.file))) continue;
    if (!tiers.is_object()) tiers = Json::object();
    Json& tier = tiers[std::string(row.key)];
    if (!tier.is_object()) tier = Json::object();
    tier["present"] = true;
    changed = true;
  }
  return changed;
}

Result<bool> console_projection_missing(db::Connection& db, std::string_view id,
                                        std::string_view file) {
  auto row = entries::get_by_id(db, id);
  if (!row) return wrap(std::move(row), fmt::format("reading entry {}", id));
  if (!*row) return true;
  if (file == "t4.json") return !(*row)->tag_json || (*row)->tag_json->empty();
  if (file == "pass.action_items.json") return !enrichments_set((*row)->enrichments_json);
  return false;
}

Status rebuild_console_projection(db::Connection& db, std::string_view id, Json& tiers,
                                  std::string_view file, std::string_view bytes) {
  if (file == "pass.action_items.json") {
    auto document = utils::json::parse(bytes);
    if (!document) return wrap(std::move(document), "reading pass.action_items.json");
    Json items = Json::array();
    if (document->is_object() && document->contains("items") && (*document)["items"].is_array()) {
      for (const auto& element : (*document)["items"]) {
        Json item = Json::object();
        for (std::string_view key : {"id", "text", "source", "source_excerpt"}) {
          item[std::string(key)] = member_or_null(element, key);
        }
        item["state"] = "proposed";
        item["source_event"] = nullptr;
        items.push_back(std::move(item));
      }
    }
    Json block = Json::object();
    block["present"] = true;
    block["path"] = "pass.action_items.json";
    block["produced_at"] = member_or_null(*document, "produced_at");
    block["model"] = member_or_null(*document, "model");
    block["items"] = std::move(items);
    Json column = Json::object();
    column["action_items"] = std::move(block);
    return entries::update_enrichments(db, id, utils::json::dump(column));
  }
  if (file == "t4.json") {
    if (!utils::files::is_valid_utf8(bytes)) {
      return fail(ErrorKind::kInvalid, "t4.json is not UTF-8");
    }
    if (auto stored = entries::update_tag_json(db, id, bytes); !stored) return stored;
    auto document = utils::json::parse(bytes);
    if (!document) return {};
    if (!tiers.is_object()) tiers = Json::object();
    Json tier = Json::object();
    tier["present"] = true;
    tier["path"] = "t4.json";
    tier["suggested_destination"] = member_or_null(*document, "suggested_destination");
    tier["confidence"] = member_or_null(*document, "confidence");
    tier["accepted_at"] = nullptr;
    tier["produced_at"] = utils::time::now_iso8601();
    tiers["t4_tagged"] = std::move(tier);
    return {};
  }
  return {};
}

PartState part_state(const fs::path& entry_dir, std::string_view audio_name) {
  PartState state;
  std::error_code ec;
  auto size = fs::file_size(part_path(entry_dir, audio_name), ec);
  if (ec) return state;
  state.have = size;
  if (auto text = utils::files::read_file_prefix(size_path(entry_dir, audio_name), 64)) {
    state.total = utils::text::parse_u64(utils::text::trim(*text));
  }
  return state;
}

Result<ChunkOutcome> store_audio_chunk(db::Connection& db, const fs::path& data_root,
                                       const AudioCandidate& entry, std::string_view audio_name,
                                       const AudioChunk& chunk) {
  auto dir = reconcile::entry_dir_of(entry.id, entry.stardate, data_root);
  if (!dir) return wrap(std::move(dir), "locating the entry");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(ErrorKind::kIo, fmt::format("creating {}: {}", dir->string(), ec.message()));
  PartState state = part_state(*dir, audio_name);
  if ((state.total && *state.total != chunk.total) || (chunk.total && state.have > chunk.total)) {
    remove_part(*dir, audio_name);
    return ChunkOutcome::kRestarted;
  }
  if (chunk.start != state.have) {
    return fail(ErrorKind::kInvalid,
                fmt::format("audio range starts at {} but the partial file holds {} bytes",
                            chunk.start, state.have));
  }
  const fs::path part = part_path(*dir, audio_name);
  if (state.have == 0) {
    if (chunk.total != 0) {
      auto sized = utils::files::write_atomically(size_path(*dir, audio_name),
                                                  std::to_string(chunk.total));
      if (!sized) return wrap(std::move(sized), "writing the partial audio size");
    }
    if (auto written = utils::files::write_atomically(part, chunk.bytes); !written) {
      return wrap(std::move(written), "writing the partial audio");
    }
  } else if (auto appended = utils::files::append_synced(part, chunk.bytes); !appended) {
    return wrap(std::move(appended), "appending to the partial audio");
  }
  auto size = fs::file_size(part, ec);
  if (ec) return fail(ErrorKind::kIo, fmt::format("sizing the partial audio: {}", ec.message()));
  if (chunk.total != 0 && size > chunk.total) {
    remove_part(*dir, audio_name);
    return ChunkOutcome::kRestarted;
  }
  if (size < chunk.total) return ChunkOutcome::kPartial;
  const fs::path audio = *dir / std::string(audio_name);
  fs::rename(part, audio, ec);
  if (ec) return fail(ErrorKind::kIo, fmt::format("completing the audio: {}", ec.message()));
  fs::remove(size_path(*dir, audio_name), ec);
  if (auto flipped = flip_t0_local(db, entry.id, data_root, audio); !flipped) {
    return std::unexpected(std::move(flipped.error()));
  }
  return ChunkOutcome::kComplete;
}

Result<bool> flip_t0_local(db::Connection& db, std::string_view id, const fs::path& data_root,
                           const fs::path& audio) {
  auto relative = audio.lexically_relative(data_root);
  bool under = !relative.empty() && *relative.begin() != "..";
  std::string stored = under ? relative.generic_string() : audio.generic_string();
  auto row = entries::get_by_id(db, id);
  if (!row) return wrap(std::move(row), fmt::format("reading entry {}", id));
  if (!*row) return fail(ErrorKind::kNotFound, fmt::format("entry {} not found during materialize_t0", id));
  bool was_present = tier_present(read_tiers((*row)->tiers_json), "t0_audio");
  if ((*row)->audio_path == stored && was_present) return false;
  if (auto updated = entries::update_audio_path(db, id, stored); !updated) {
    return wrap(std::move(updated), "storing the audio path");
  }
  auto marked = entries::modify_json_column(db, id, entries::JsonColumn::kTiers, [](Json& column) {
    if (!column.is_object()) column = Json::object();
    Json& tier = column["t0_audio"];
    if (!tier.is_object()) tier = Json::object();
    tier["present"] = true;
  });
  if (!marked) return wrap(std::move(marked), "marking T0 present");
  return true;
}

}  // namespace voruduv_studio::store::content
