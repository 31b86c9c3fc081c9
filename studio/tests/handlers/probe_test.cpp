/*
 * Calls the two probe handlers without a server: one transcribes a built-in clip, the other sends
 * a message to the language model. The fixture starts with a speech model that does not exist, so
 * a test that needs a working back end supplies the fixture model or a fake server. Settings live
 * in two places: the runtime and the speech model are changed in the config, while the endpoint,
 * model name, key and enabled flag of the language model are changed in the live knobs. Clips are
 * written to the probe directory on the way to transcription.
 */
#include "handlers/probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fakes/fake_llm_server.h"
#include "handlers/probe_clips.h"
#include "httpserver/state.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/json.h"

namespace voruduv_studio::handlers::probe {
namespace {

namespace fs = std::filesystem;
using utils::json::Json;

const fs::path kFixtureModel =
    fs::path(OSTRELLE_FIXTURES_DIR) / "whisper" / "models" / "tiny64-f16.bin";

std::string bytes_of(const probe_clips::Clip& clip) {
  // The length is passed along because audio data may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(clip.bytes.data()), clip.bytes.size());
}

// The probe handlers called directly with a hand-made request.
class Probe : public ::testing::Test {
 protected:
  Probe() {
    state_.config.data_root = root_.path();
    state_.config.stt.model = "models/absent.bin";
    state_.config.llm.runtime = "ollama";
    state_.config.llm.enabled = true;
    // Has to come after the settings above, since the knobs are filled from them.
    state_.live_knobs = config::LiveKnobs::from_config(state_.config);
  }

  struct Answer {
    int status;
    std::string body;
    Json json() const { return utils::json::parse(body).value_or(Json()); }
  };
  // Request and response are new for each call, so earlier calls affect later ones only through
  // state_ and the files under root_.
  template <typename Handler>
  Answer call(Handler handler, std::string body) {
    httpserver::Request http;
    httpserver::RouteRequest request{http, state_, std::nullopt, {}, {}, {}, {}, std::move(body),
                                     nullptr};
    httpserver::Response response;
    handler(request, response);
    return {response.status, response.body};
  }
  fs::path probe_dir() const { return root_ / "probe"; }

  testing::TempDir root_;
  httpserver::ManagedState state_;
};

TEST_F(Probe, TheClipsAreThreeShortMpegTwoRecordingsBehindAnId3v24Tag) {
  ASSERT_EQ(probe_clips::clips().size(), 3u);
  const char* ids[] = {"varrowen", "tibb", "quenlo"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& clip = probe_clips::clips()[i];
    SCOPED_TRACE(clip.id);
    EXPECT_EQ(clip.id, ids[i]);
    EXPECT_EQ(clip.file_name, std::string(ids[i]) + ".mp3");
    EXPECT_GT(clip.bytes.size(), 200000u);
    EXPECT_LT(clip.bytes.size(), 300000u);
    std::string head = bytes_of(clip).substr(0, 4);
    // The fourth byte of an ID3 tag is its major version, so 4 stands for ID3v2.4.
    EXPECT_EQ(head, std::string("ID3\x04", 4));
  }
  // Compares addresses: the lookup returns the table entry itself, not a copy. It is also
  // case-sensitive, as the next line shows.
  EXPECT_EQ(probe_clips::find("tibb"), &probe_clips::clips()[1]);
  EXPECT_EQ(probe_clips::find("Tibb"), nullptr);
}

TEST_F(Probe, MissingOrCutClipsAreRewrittenAndOthersLeftAlone) {
  ASSERT_TRUE(probe_clips::seed_probe_clips(probe_dir()).has_value());
  for (const auto& clip : probe_clips::clips())
    EXPECT_EQ(utils::files::read_file(probe_dir() / clip.file_name).value_or(""), bytes_of(clip));

  const auto& varrowen = probe_clips::clips()[0];
  // Right length but wrong content. Seeding leaves this file alone, so it goes by size and does
  // not compare bytes.
  const std::string same_size(varrowen.bytes.size(), 'x');
  ASSERT_TRUE(utils::files::write_atomically(probe_dir() / "varrowen.mp3", same_size).has_value());
  fs::remove(probe_dir() / "tibb.mp3");
  // A length of 1000 does not match the clip, which is what gets this file rewritten.
  fs::resize_file(probe_dir() / "quenlo.mp3", 1000);  // as an interrupted copy leaves it

  ASSERT_TRUE(probe_clips::seed_probe_clips(probe_dir()).has_value());
  EXPECT_EQ(utils::files::read_file(probe_dir() / "varrowen.mp3").value_or(""), same_size);
  EXPECT_EQ(utils::files::read_file(probe_dir() / "tibb.mp3").value_or(""),
            bytes_of(probe_clips::clips()[1]));
  EXPECT_EQ(utils::files::read_file(probe_dir() / "quenlo.mp3").value_or(""),
            bytes_of(probe_clips::clips()[2]));
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(probe_dir())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);  // no temporary file left behind
}

TEST_F(Probe, SpeechProbeRefusalsAndFailures) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    // An empty text stands for a reply whose body the handler leaves empty.
    std::string error;  // the whole text, or its start when it ends with "…"
  } cases[] = {
      {"unknown clip keeps its case", R"({"clip":"Tibb"})", 400, "unknown clip 'Tibb'"},
      {"not JSON", "clip=tibb", 400, ""},
      {"no clip member", R"({"name":"tibb"})", 422, ""},
      {"clip not text", R"({"clip":3})", 422, ""},
      {"no speech model", R"({"clip":"tibb"})", 500, "loading whisper: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(probe_whisper, c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(answer.body, "");  // left to the frame's catcher
    } else if (c.error.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its size is measured rather than counted as
      // one character.
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(answer.json()["error"].get<std::string>().starts_with(prefix)) << answer.body;
    } else {
      EXPECT_EQ(answer.body, utils::json::dump(Json{{"error", c.error}}));
    }
  }
  // Only the request that got as far as seeding wrote the clips.
  EXPECT_TRUE(fs::exists(probe_dir() / "tibb.mp3"));

  fs::remove_all(probe_dir());
  // A plain file at this path makes creating the directory fail, even for root, whom permissions
  // would not stop.
  ASSERT_TRUE(utils::files::write_atomically(probe_dir(), "a file in the way").has_value());
  auto blocked = call(probe_whisper, R"({"clip":"tibb"})");
  EXPECT_EQ(blocked.status, 500);
  EXPECT_EQ(blocked.json()["error"], "seeding probe clips: creating probe dir " +
                                         probe_dir().string());
}

// Thirty seconds of speech through the fixture model.
class SlowProbe : public Probe {};

// The separate suite name lets a test filter leave this slow test out.
TEST_F(SlowProbe, SpeechProbeTranscribesAClipWithTheFixtureModel) {
  state_.config.stt.model = kFixtureModel.string();
  // The first pass has no language set and expects null in the reply; the second expects "en"
  // back.
  for (std::optional<std::string> language : {std::optional<std::string>(), std::optional<std::string>("en")}) {
    SCOPED_TRACE(language.value_or("(none)"));
    state_.config.stt.language = language;
    auto answer = call(probe_whisper, R"({"clip":"tibb"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto json = answer.json();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"clip", "transcript", "language"}));
    EXPECT_EQ(json["clip"], "tibb");
    EXPECT_TRUE(json["transcript"].is_string());  // the fixture model's weights are random
    if (language) {
      EXPECT_EQ(json["language"], *language);
    } else {
      EXPECT_TRUE(json["language"].is_null());
    }
  }
}

TEST_F(Probe, LanguageModelProbeAnswersThroughTheLiveBackEnd) {
  testing::FakeLlmServer server;
  // The spaces around the answer, and around the message sent below, must survive: neither
  // direction is trimmed.
  server.reply(200, testing::FakeLlmServer::ollama_reply("  Aye, all quiet.  "));
  // Set only in the knobs, after the fixture filled them, so a request that arrives here with this
  // model name proves the handler reads live values.
  state_.live_knobs->llm_endpoint.set(server.endpoint());
  state_.live_knobs->llm_model.set("mate-small");

  auto answer = call(probe_first_mate, R"({"message":"  status?  "})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"response":"  Aye, all quiet.  "})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/chat");
  auto sent = utils::json::parse(requests[0].body).value_or(Json());
  EXPECT_EQ(sent["model"], "mate-small");
  std::string sent_text = sent.dump();
  EXPECT_NE(sent_text.find(std::string(kProbePrompt)), std::string::npos);
  // The search includes the quotes, so the message must be a JSON string of its own, not joined to
  // the prompt.
  EXPECT_NE(sent_text.find("\"  status?  \""), std::string::npos);
}

TEST_F(Probe, LanguageModelProbeRefusalsAndFailures) {
  auto disabled = [&] {
    // The config still says enabled, so the refusal comes from the knob.
    state_.live_knobs->llm_enabled = false;
    return call(probe_first_mate, R"({"message":"hi"})");
  }();
  EXPECT_EQ(disabled.status, 400);
  EXPECT_EQ(disabled.json()["error"],
            "first mate is disabled \u2014 set llm.enabled = true in settings");
  // Left off, the flag would refuse the remaining calls before they reached the failures they are
  // meant to show.
  state_.live_knobs->llm_enabled = true;

  state_.config.llm.runtime = "in-process";
  state_.config.llm.model = "models/mate.gguf";
  auto absent = call(probe_first_mate, R"({"message":"hi"})");
  EXPECT_EQ(absent.status, 503);
  // The relative model path is resolved against the data root, and the error gives the full path.
  EXPECT_EQ(absent.json()["error"],
            "first-mate model not yet downloaded: " + (root_ / "models/mate.gguf").string());

  state_.config.llm.runtime = "openai";
  // Nothing is expected to listen on port 1, so the connection itself fails.
  state_.live_knobs->llm_endpoint.set("http://127.0.0.1:1");
  auto unreachable = call(probe_first_mate, R"({"message":"hi"})");
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_TRUE(unreachable.json()["error"].get<std::string>().starts_with("first-mate chat: "))
      << unreachable.body;

  // The endpoint is still unreachable, yet these answer 422 and 400 instead of 500, so the body is
  // checked before the model is contacted.
  EXPECT_EQ(call(probe_first_mate, R"({"text":"hi"})").status, 422);
  EXPECT_EQ(call(probe_first_mate, "hi").status, 400);
}

TEST_F(Probe, LanguageModelProbeErrorsNeverCarryTheApiKey) {
  testing::FakeLlmServer server;
  const std::string key = "sk-live-very-secret-key";
  // A server that echoes the header it was sent into a reply the client cannot read; the
  // reader's message quotes the text it read.
  server.reply(200, "\"Bearer " + key);
  state_.config.llm.runtime = "openai";
  state_.live_knobs->llm_endpoint.set(server.endpoint());
  state_.live_knobs->llm_api_key.set(key);
  auto answer = call(probe_first_mate, R"({"message":"hi"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.body.find("first-mate chat: ") != std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find(key), std::string::npos) << answer.body;
  // The marker shows that the key had reached the message and was replaced, not that the quoted
  // text was simply dropped.
  EXPECT_NE(answer.body.find("[redacted]"), std::string::npos) << answer.body;

  // Neighbouring matches are replaced one by one, so KEYKEY gives two markers.
  EXPECT_EQ(redact("a KEY b KEYKEY", "KEY"), "a [redacted] b [redacted][redacted]");
  // An empty search text would match at every position, so it has to leave the message unchanged.
  EXPECT_EQ(redact("nothing to hide", ""), "nothing to hide");
}

}  // namespace
}  // namespace voruduv_studio::handlers::probe
