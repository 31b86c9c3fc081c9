/*
 * Exercises /settings/config and /settings/overlays on a running studio. A config patch is judged
 * from several sides: the reply, the file on disk both as raw text and through the studio's own
 * config reader, the log, and a later GET. Refused requests are judged by the stored content
 * staying the same. Overlays live in two places, a Markdown file under the data root and a row in
 * the opinions table, and the tests read both.
 */
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/entries_fixture.h"
#include "callsign/callsign.h"
#include "config/config.h"
#include "config/knobs.h"
#include "utils/files.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

class SettingsTest : public EntriesApiTest {
 protected:
  // One comment stands above a section header and one below it, so a rewrite of the file that
  // drops either is noticed. The mixed patch test searches for this exact text.
  void configure(StudioProcess& s) override {
    s.extra_sections = "\n# the owner's own note\n[pairing]\n# wg settings below\n";
  }

  std::string config_file() { return utils::files::read_file(studio.config_path()).value_or(""); }

  // A missing key is recorded as a failure but does not end the test; the caller gets an empty
  // value to go on with.
  Json knob(const Json& reply, std::string_view key) {
    for (const auto& entry : reply["knobs"]) {
      if (entry["key"] == key) return entry;
    }
    ADD_FAILURE() << "no knob " << key;
    return {};
  }
};

TEST_F(SettingsTest, GetListsEveryKnobInOrder) {
  auto reply = get("/settings/config");
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json body = body_of(reply);
  EXPECT_EQ(body["in_process_available"], true);
  const std::string id = body["studio_device_id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(body["studio_callsign"], callsign::derive(1, id));
  // The loop below runs over kKnobs and would not notice extra entries in the reply, so the size
  // is pinned as a number. Adding or removing a knob means changing it.
  ASSERT_EQ(body["knobs"].size(), 25u);
  for (size_t i = 0; i < config::kKnobs.size(); ++i) {
    EXPECT_EQ(body["knobs"][i]["key"], config::kKnobs[i].key);
  }
  // An optional setting that is not configured is listed with null instead of being left out.
  EXPECT_EQ(utils::json::dump(knob(body, "stt.language")),
            R"({"key":"stt.language","value":null,"tier":"editable","applies":"live"})");
  // The port is picked at run time, so it is spliced into the expected text.
  EXPECT_EQ(utils::json::dump(knob(body, "http_port")),
            R"({"key":"http_port","value":)" + std::to_string(studio.port()) +
                R"(,"tier":"advanced","applies":"restart"})");
  EXPECT_EQ(knob(body, "data_root")["applies"], "locked");
  EXPECT_EQ(knob(body, "llm.enabled")["value"], false);
}

TEST_F(SettingsTest, MixedPatchKeepsCommentsModeAndOneStringPerValue) {
  // Sets a known mode first, so the stat further down can show that rewriting the file did not
  // change it.
  ASSERT_EQ(::chmod(studio.config_path().c_str(), 0600), 0);
  // One knob that applies live and one that needs a restart, which is what makes the reply say
  // "mixed".
  auto reply = patch("/settings/config", R"({"llm.enabled":true,"stt.model":"models/other.bin"})");
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body,
            R"({"saved":true,"applies":"mixed","changed":["llm.enabled","stt.model"],)"
            R"("live_applied":["llm.enabled"],"restart_required_for":["stt.model"]})");
  // The log line shows that the running process took the new value, beyond saving it.
  EXPECT_TRUE(studio.wait_for_log("llm.enabled applied live llm_enabled=true"));

  // A value that would end the string and open a section if written carelessly.
  const std::string tricky = "a\"b\n[pairing]\nx = 1";
  Json change = Json::object();
  change["llm.model"] = tricky;
  change["llm.api_key"] = "sk-secret";
  reply = patch("/settings/config", utils::json::dump(change));
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(body_of(reply)["applies"], "live");

  const std::string text = config_file();
  EXPECT_NE(text.find("# the owner's own note\n[pairing]\n# wg settings below\n"),
            std::string::npos)
      << text;
  // Written without escaping, the value would end after the first quote and its second line would
  // open another [pairing] section. Reading it back unchanged proves the escaping.
  auto parsed = config::read_config(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message() << "\n" << text;
  EXPECT_EQ(parsed->llm.model, tricky);
  // Set by the first patch, so the second one must have kept what was already in the file.
  EXPECT_TRUE(parsed->llm.enabled);
  EXPECT_EQ(parsed->stt.model, "models/other.bin");
  struct stat st {};
  ASSERT_EQ(::stat(studio.config_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const Json listed = body_of(get("/settings/config"));
  EXPECT_EQ(knob(listed, "llm.model")["value"], tricky);
  // The api_key was just set, yet the listing shows null: its value can be written through the API
  // but not read back.
  EXPECT_EQ(knob(listed, "llm.api_key")["value"], nullptr);
  EXPECT_EQ(studio.out().find("sk-secret"), std::string::npos);
}

// Both writers change the same file through different keys. If two patches could interleave
// between reading and writing, one would put back an old value of the other's key.
TEST_F(SettingsTest, ConcurrentPatchesOfDifferentKeysAllLand) {
  constexpr int kRounds = 15;
  // A failed ASSERT leaves only this lambda, so that writer stops early while the other goes on
  // and both threads can still be joined.
  auto writer = [this](const std::string& key, const std::string& prefix) {
    auto client = studio.client();
    for (int i = 0; i < kRounds; ++i) {
      Json change = Json::object();
      change[key] = prefix + std::to_string(i);
      auto reply = client.Patch("/settings/config", StudioProcess::token_header(),
                                utils::json::dump(change), "application/json");
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << reply->body;
    }
  };
  std::thread a(writer, "llm.model", "model-");
  std::thread b(writer, "stt.language", "lang-");
  a.join();
  b.join();
  auto parsed = config::read_config(config_file());
  ASSERT_TRUE(parsed.has_value());
  // Rounds count from 0, so the last of the 15 leaves "model-14" and "lang-14".
  EXPECT_EQ(parsed->llm.model, "model-" + std::to_string(kRounds - 1));
  EXPECT_EQ(parsed->stt.language, "lang-" + std::to_string(kRounds - 1));
  // Every temporary file was renamed into place.
  for (const auto& item : std::filesystem::directory_iterator(studio.data_root())) {
    EXPECT_EQ(item.path().filename().string().find(".studio.toml.tmp"), std::string::npos);
  }
}

TEST_F(SettingsTest, RefusedPatchesChangeNothing) {
  const std::string before = config_file();
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // An empty error text means that only the status is compared. The body with both llm.model and
  // data_root shows that a patch is refused as a whole: the permitted key must not be saved
  // either.
  const Case cases[] = {
      {"[]", 422, R"(body must be a JSON object of { "key": value })"},
      {R"("llm.model")", 422, R"(body must be a JSON object of { "key": value })"},
      {"{}", 422, "no changes supplied"},
      {R"({"llm.model":"m2","data_root":"/elsewhere"})", 422,
       "key 'data_root' is not editable via the settings API"},
      {R"({"http_port":1})", 422, "key 'http_port' is not editable via the settings API"},
      {R"({"stt.language":null})", 422, "unsupported value type for key 'stt.language'"},
      {R"({"stt.device":"gpu"})", 422, ""},
      {R"({"llm.enabled":"yes"})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = patch("/settings/config", c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (*c.error != '\0') {
      EXPECT_EQ(body_of(reply)["error"], c.error);
    }
  }
  // Finding the text at position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(body_of(patch("/settings/config", R"({"llm.enabled":"yes"})"))["error"]
                .get<std::string>()
                .rfind("resulting config invalid: ", 0),
            0u);
  // One comparison after the whole table is enough, since a write by any of the cases would show
  // here.
  EXPECT_EQ(config_file(), before);
  // This body would be accepted with a token, so the 401 is due to the missing header.
  auto no_token = studio.client().Patch("/settings/config", R"({"llm.model":"x"})",
                                        "application/json");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  EXPECT_EQ(config_file(), before);
}

TEST_F(SettingsTest, OverlaysAreSavedCappedAndStamped) {
  EXPECT_EQ(get("/settings/overlays")->body, R"({"tagging":"","action_items":""})");
  auto put = [this](const std::string& name, const std::string& body) {
    return studio.client().Put("/settings/overlays/" + name, StudioProcess::token_header(), body,
                               "application/json");
  };
  auto reply = put("action_items", R"({"content":"follow up on invoices"})");
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, R"({"ok":true})");
  // The route says action_items, but the file and the opinions key say action-items. The "?" tells
  // a missing file from an empty one.
  EXPECT_EQ(utils::files::read_file(studio.data_root() / "overlays" / "action-items.md")
                .value_or("?"),
            "follow up on invoices");
  EXPECT_EQ(get("/settings/overlays")->body,
            R"({"tagging":"","action_items":"follow up on invoices"})");
  const std::string id = body_of(get("/settings/config"))["studio_device_id"];
  // The row also names the studio that wrote it, by the same id that the config route reports.
  EXPECT_EQ(scalar("SELECT content || '|' || origin_device FROM opinions WHERE key = ?",
                   "overlay:action-items"),
            "follow up on invoices|" + id);

  // Overlay names are case-sensitive.
  EXPECT_EQ(body_of(put("Tagging", R"({"content":"x"})"))["error"], "unknown overlay: Tagging");
  EXPECT_EQ(body_of(put("notes", R"({"content":"x"})"))["error"], "unknown overlay: notes");

  // Two bytes per character tell a byte cap from a character cap: 4096 characters are exactly 8192
  // bytes and pass, and one more "x" makes 8193 and is refused, though that is only 4097
  // characters.
  std::string full;
  for (int i = 0; i < 4096; ++i) full += "\xC3\xA9";  // 8192 bytes
  Json body = Json::object();
  body["content"] = full;
  ASSERT_EQ(put("tagging", utils::json::dump(body))->status, 200);
  body["content"] = full + "x";
  reply = put("tagging", utils::json::dump(body));
  EXPECT_EQ(reply->status, 422);
  EXPECT_EQ(body_of(reply)["error"], "overlay exceeds 8192 byte cap");
  // The refused body must not have replaced the full one saved just before.
  EXPECT_EQ(utils::files::read_file(studio.data_root() / "overlays" / "tagging.md").value_or(""),
            full);
  // SQLite's length() counts characters in text, which would give 4096; the cast to BLOB makes it
  // count bytes.
  EXPECT_EQ(scalar("SELECT length(CAST(content AS BLOB)) FROM opinions WHERE key = ?",
                   "overlay:tagging"),
            "8192");

  // A body without a string "content" leaves the overlay as it is.
  for (const char* refused_body : {R"({"content":7})", "null", "{}", R"({"contents":"x"})", "[]"}) {
    SCOPED_TRACE(refused_body);
    auto refused = put("tagging", refused_body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422);
    EXPECT_EQ(body_of(refused)["error"], "content must be given as a string");
    EXPECT_EQ(utils::files::read_file(studio.data_root() / "overlays" / "tagging.md").value_or("?"),
              full);
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
