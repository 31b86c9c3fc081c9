#pragma once

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/knobs.h"
#include "db/models.h"
#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "support/test_db.h"
#include "support/wav.h"
#include "utils/files.h"
#include "utils/time.h"
#include "worker/stage_context.h"
#include "worker/transcribe.h"
#include "worker/whisper_transcriber.h"

namespace voruduv_studio::testing {

// A data root with its database, an entry whose audio is staged as the upload route leaves it,
// and the configuration and live settings a stage runs with.
class IngestFixture : public ::testing::Test {
 protected:
  static constexpr const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  static constexpr const char* kStardate = "2026-05-27T01:15:02+02:00";
  // The UTC day of the stardate names the entry directory.
  static constexpr const char* kEntryDir =
      "entries/2026/05/26/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  static constexpr std::size_t kSamples = 8000;

  IngestFixture() : live_(std::make_shared<config::LiveKnobs>(make_config())) {}

  config::Config make_config() {
    config::Config config;
    config.data_root = db_.dir().path();
    config.stt.model = "models/ggml-test.bin";
    return config;
  }

  std::filesystem::path root() const { return db_.dir().path(); }

  // Loads the real speech engine from the model file a job names.
  static worker::transcribe::TranscriberLoader whisper_loader() {
    return [](const std::filesystem::path& model)
               -> Result<std::shared_ptr<worker::transcriber::Transcriber>> {
      auto loaded = worker::transcriber::WhisperTranscriber::load(model);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      return std::shared_ptr<worker::transcriber::Transcriber>(std::move(*loaded));
    };
  }

  // Starts a case of a table over: no jobs, entries or entry directories, then add_entry().
  void fresh_entry(const std::string& mode = "thoughts") {
    db_.exec("DELETE FROM jobs");
    db_.exec("DELETE FROM entries");
    std::filesystem::remove_all(root() / "entries");
    add_entry(mode);
  }

  // Stages half a second of 16 kHz audio and inserts the entry row with one "transcribe" job.
  void add_entry(const std::string& mode = "thoughts") {
    const auto staged = root() / "staging" / kId / "audio.wav";
    std::filesystem::create_directories(staged.parent_path());
    std::vector<float> tone(kSamples);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = 0.3f * std::sin(0.05f * i);
    write_wav(staged, 16000, 1, tone, WavSamples::kFloat32);
    auto entry = TestDb::new_entry(kId, kStardate);
    entry.mode = mode;
    entry.client_uuid = kId;
    entry.audio_path = std::string("staging/") + kId + "/audio.wav";
    db_.insert(entry);
    db_.exec(
        "INSERT INTO jobs (entry_id, stage, status, created_at, updated_at) "
        "VALUES (?, 'transcribe', 'queued', ?, ?)",
        std::string(kId), utils::time::now_iso8601(), utils::time::now_iso8601());
  }

  db::models::Job job(const std::string& stage = "transcribe") {
    db::models::Job job;
    job.id = static_cast<int32_t>(std::stoi(db_.scalar("SELECT COALESCE(MIN(id), 0) FROM jobs")));
    job.entry_id = kId;
    job.stage = stage;
    return job;
  }

  worker::StageContext context(const db::models::Job& job, std::stop_token stop = {}) {
    return worker::StageContext{config_, db_.db(), job, *live_, stop};
  }

  db::models::Entry entry() {
    auto row = store::entries::get_by_id(db_.db(), kId);
    EXPECT_TRUE(row.has_value() && row->has_value());
    return **row;
  }

  std::string file(const std::string& relative) {
    return utils::files::read_file(root() / relative).value_or("<missing>");
  }

  TestDb db_;
  config::Config config_ = make_config();
  std::shared_ptr<config::LiveKnobs> live_;
};

}  // namespace voruduv_studio::testing
