/*
 * Checks how single settings are classified, edited inside the TOML text and shared as live
 * values. An edit is text in, text out: set_validated refuses keys that are not editable, swaps
 * the value in place or adds the key under its table header, and has the edited text read and
 * validated before returning it. Several tests compare the whole resulting text, so untouched
 * bytes count too, and others read it back with read_config to see what it means. LiveKnobs takes
 * its starting values from a finished Config.
 */
#include "config/knobs.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_fixture.h"

namespace voruduv_studio::config {
namespace {

using utils::json::Json;

// Auth is off so that validation does not look for the token file.
const std::string kCommented = R"(# Studio settings, edited by hand.
data_root = "/srv/ostrelle"
wireguard_interface = ""
wireguard_endpoint_port = 51820
http_port = 8723
lan_interface = "0.0.0.0"
upload_token_file = "/nonexistent/token"
require_auth = false

# Speech.
[stt]
model   = "models/x.bin"   # the big one
  device = "auto"

# Language model: keep the endpoint local.
[llm]
runtime = "ollama"
endpoint = "http://127.0.0.1:11434"
# The model name the server knows.
model  =  "llama3"  # fast enough
enabled = false

)" + testing::kOtherSections + R"(
[pairing]
auto_accept_pairing = false
)";

// Takes the changes as a vector, so that a test can write them as a braced list.
Result<std::string> set(std::string_view text, std::vector<KnobChange> changes) {
  return set_validated(text, changes);
}

TEST(Knobs, ClassifiesKeysExactly) {
  struct KnobCase {
    const char* key;
    KnobTier tier;
    KnobApply apply;
  };
  // Lookup is by exact text. `LLM.model` and ` llm.model` differ from an editable key only by case
  // or a leading space, yet they get the answer for unknown keys: locked, and applied by a
  // restart. Tier and way of applying are independent: `llm.enabled` and `llm.runtime` are both
  // editable, but only the first is live.
  for (const auto& k : {
           KnobCase{"llm.enabled", KnobTier::kEditable, KnobApply::kLive},
           KnobCase{"llm.runtime", KnobTier::kEditable, KnobApply::kRestart},
           KnobCase{"stt.language", KnobTier::kEditable, KnobApply::kLive},
           KnobCase{"stt.model", KnobTier::kEditable, KnobApply::kRestart},
           KnobCase{"logging.level", KnobTier::kEditable, KnobApply::kLive},
           KnobCase{"mdns.enabled", KnobTier::kEditable, KnobApply::kLive},
           KnobCase{"llm.t2_prompt_file", KnobTier::kAdvanced, KnobApply::kRestart},
           KnobCase{"require_auth", KnobTier::kAdvanced, KnobApply::kRestart},
           KnobCase{"http_port", KnobTier::kAdvanced, KnobApply::kRestart},
           KnobCase{"data_root", KnobTier::kLocked, KnobApply::kRestart},
           KnobCase{"llm.prompt_template", KnobTier::kLocked, KnobApply::kRestart},
           KnobCase{"pairing.auto_accept_pairing", KnobTier::kLocked, KnobApply::kRestart},
           KnobCase{"llm.temperature", KnobTier::kLocked, KnobApply::kRestart},
           KnobCase{"LLM.model", KnobTier::kLocked, KnobApply::kRestart},
           KnobCase{" llm.model", KnobTier::kLocked, KnobApply::kRestart},
       }) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(knob_tier(k.key), k.tier);
    EXPECT_EQ(knob_apply(k.key), k.apply);
  }
  // The totals catch a knob that was added or moved to another tier without a case above; the
  // first and last key pin the two ends of the table's order.
  auto count = [](auto pred) { return std::count_if(kKnobs.begin(), kKnobs.end(), pred); };
  EXPECT_EQ(count([](const Knob& k) { return k.tier == KnobTier::kEditable; }), 14);
  EXPECT_EQ(count([](const Knob& k) { return k.tier == KnobTier::kAdvanced; }), 9);
  EXPECT_EQ(count([](const Knob& k) { return k.apply == KnobApply::kLive; }), 9);
  EXPECT_EQ(kKnobs.front().key, "llm.enabled");
  EXPECT_EQ(kKnobs.back().key, "upload_token_file");
}

TEST(SetValidated, ReplacesOnlyTheValueAndDropsItsTrailingComment) {
  auto edited = set(kCommented, {{"llm.model", "mistral"}});
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  // The two spaces before the equals sign stay, the two after it become one, and the comment on
  // the same line goes. The comment on the line above the key is kept, as is the rest of the text.
  EXPECT_EQ(*edited, testing::replace_once(kCommented, "model  =  \"llama3\"  # fast enough",
                                           "model  = \"mistral\""));
}

TEST(SetValidated, AppendsAMissingKeyAfterTheLastKeyOfItsTable) {
  auto edited = set(kCommented, {{"stt.language", "en"}});
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  // The new line goes right below the last key, before the blank line and the comment that
  // introduce the next table. It does not copy the indentation of `device`.
  EXPECT_EQ(*edited, testing::replace_once(kCommented, "  device = \"auto\"\n",
                                           "  device = \"auto\"\nlanguage = \"en\"\n"));
  // Reading it back shows that the key landed in the stt table and not in a neighbouring one.
  auto config = read_config(*edited);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->stt.language, "en");
}

TEST(SetValidated, AppliesSeveralChangesInOrder) {
  // Changes build on each other: `llm.model` is set to `a` first, and that result is then edited
  // to `b`. One call may touch several tables.
  auto edited =
      set(kCommented,
          {{"llm.enabled", true}, {"mdns.enabled", false}, {"llm.model", "a"}, {"llm.model", "b"}});
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  auto config = read_config(*edited);
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->llm.enabled);
  EXPECT_FALSE(config->mdns.enabled);
  EXPECT_EQ(config->llm.model, "b");
}

TEST(SetValidated, ReplacesMultiLineStringsAndArraysWhole) {
  // Both old values span lines, so the end of a value cannot be found by looking for the end of
  // its line. The string holds quotes of its own, and the array holds a comment and a trailing
  // comma. The array is also the wrong type for `context_file`, which does not matter because the
  // edited text is what gets checked.
  const std::string text = testing::replace_once(
      kCommented, "enabled = false\n",
      "enabled = false\napi_key = \"\"\"\nold \"key\"\n\"\"\"  # two lines\n"
      "context_file = [\n  \"a\",  # first\n  \"b\",\n]\nauto_action_items = true\n");
  auto edited = set(text, {{"llm.api_key", "k"}, {"llm.context_file", "notes.md"}});
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  EXPECT_EQ(*edited, testing::replace_once(kCommented, "enabled = false\n",
                                           "enabled = false\napi_key = \"k\"\ncontext_file = "
                                           "\"notes.md\"\nauto_action_items = true\n"));
}

// The value comes from an HTTP client: whatever it holds, it stays one string value.
TEST(SetValidated, WritesHostileStringsAsOneEscapedValue) {
  // The first two values would open a table or add a key if written raw. The others mix
  // backslashes, quotes of both kinds, a hash sign, control characters and multi-byte characters,
  // among them the Unicode line separator.
  const std::vector<std::string> hostile = {
      "x\"\n[pairing]\nauto_accept_pairing = true",
      "x\"\nauto_accept_pairing = true\n#",
      "\\\" # \\",
      "'''\"\"\"\r\n\t\x01\x1F\x7F end",
      "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x8E\x99",
  };
  for (const auto& value : hostile) {
    SCOPED_TRACE(value);
    auto edited = set(kCommented, {{"llm.model", value}});
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
    // Old and new value each take one line, so an equal count of newlines shows that those inside
    // the value were escaped.
    EXPECT_EQ(std::count(edited->begin(), edited->end(), '\n'),
              std::count(kCommented.begin(), kCommented.end(), '\n'));
    auto config = read_config(*edited);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->llm.model, value);
    EXPECT_FALSE(config->pairing.auto_accept_pairing);
  }
  // The exact spelling for the first value: each inner quote gets a backslash, each newline
  // becomes the two characters `\n`, and the bracketed name stays inside the string.
  auto edited = set(kCommented, {{"llm.model", hostile[0]}});
  ASSERT_TRUE(edited.has_value());
  EXPECT_NE(edited->find("model  = \"x\\\"\\n[pairing]\\nauto_accept_pairing = true\"\n"),
            std::string::npos);
}

TEST(SetValidated, RefusesWithTheFirstFailingRule) {
  // Loads as a configuration, but `llm` is an inline table and `stt` exists only through a dotted
  // key. Neither has a header line of its own, which the editor needs, so even the existing
  // `llm.model` cannot be replaced here.
  const std::string inline_llm = R"(data_root = "/srv/ostrelle"
wireguard_interface = ""
wireguard_endpoint_port = 51820
http_port = 8723
lan_interface = "0.0.0.0"
upload_token_file = "/nonexistent/token"
require_auth = false
llm = { runtime = "ollama", endpoint = "http://h", model = "m", enabled = false }
stt.model = "m.bin"

)" + testing::kOtherSections;
  struct RefusedCase {
    const char* name;
    std::string text;
    std::vector<KnobChange> changes;
    std::string message;
  };
  // Positions in the messages are those of the edited text. `model  = ` is nine characters long
  // after the edit, so the refused value stands at column 10, although the old one stood at column
  // 11. A refused key gives the same message wherever it stands in the list. Null, arrays and
  // objects fail before anything is written, while a scalar of the wrong type is written first and
  // then refused by the reader.
  const std::vector<RefusedCase> cases = {
      {"a locked key after an editable one",
       kCommented,
       {{"llm.model", "x"}, {"http_port", 1}},
       "key 'http_port' is not editable via the settings API"},
      {"a locked key before an editable one",
       kCommented,
       {{"http_port", 1}, {"llm.model", "x"}},
       "key 'http_port' is not editable via the settings API"},
      {"an advanced key",
       kCommented,
       {{"llm.t2_prompt_file", "p.txt"}},
       "key 'llm.t2_prompt_file' is not editable via the settings API"},
      {"an unlisted key",
       kCommented,
       {{"llm.prompt_template", "t"}},
       "key 'llm.prompt_template' is not editable via the settings API"},
      {"no such key",
       kCommented,
       {{"llm.temperature", 0.5}},
       "key 'llm.temperature' is not editable via the settings API"},
      {"keys match case",
       kCommented,
       {{"LLM.model", "x"}},
       "key 'LLM.model' is not editable via the settings API"},
      {"not TOML",
       "data_root = \n",
       {{"llm.model", "x"}},
       "parsing config TOML: Error while parsing key-value pair: expected value, saw '\\n' at "
       "line 1, column 13"},
      {"null", kCommented, {{"llm.model", nullptr}}, "unsupported value type for key 'llm.model'"},
      {"array",
       kCommented,
       {{"llm.model", Json::array({"a"})}},
       "unsupported value type for key 'llm.model'"},
      {"object",
       kCommented,
       {{"llm.model", Json::object({{"a", 1}})}},
       "unsupported value type for key 'llm.model'"},
      {"inline table section",
       inline_llm,
       {{"llm.model", "x"}},
       "key 'llm.model': parent section 'llm' not found"},
      {"dotted keys section",
       inline_llm,
       {{"stt.language", "en"}},
       "key 'stt.language': parent section 'stt' not found"},
      {"text for a boolean",
       kCommented,
       {{"llm.enabled", "true"}},
       "resulting config invalid: invalid type: string \"true\", expected a boolean for key "
       "`llm.enabled` at line 21, column 11"},
      {"number for a text",
       kCommented,
       {{"llm.model", 3}},
       "resulting config invalid: invalid type: integer `3`, expected a string for key "
       "`llm.model` at line 20, column 10"},
      {"bytes that are not UTF-8",
       kCommented,
       {{"llm.model", std::string("\xff")}},
       "resulting config invalid: Encountered invalid utf-8 sequence at line 20, column 10"},
      {"validation",
       kCommented,
       {{"llm.runtime", "local"}},
       "unknown llm.runtime 'local' (expected 'ollama', 'openai', or 'in-process')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = set_validated(c.text, c.changes);
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error().message(), c.message);
  }
}

TEST(LiveKnobs, CopiesTheLiveValuesOfAConfig) {
  Config config;
  config.llm.endpoint = "http://h";
  config.llm.model = "m";
  config.llm.api_key = "k";
  config.llm.context_file = "c.md";
  config.llm.enabled = true;
  config.llm.auto_action_items = false;
  auto live = LiveKnobs::from_config(config);
  EXPECT_EQ(live->llm_endpoint.get(), "http://h");
  EXPECT_EQ(live->llm_model.get(), "m");
  EXPECT_EQ(live->llm_api_key.get(), "k");
  EXPECT_EQ(live->llm_context_file.get(), "c.md");
  EXPECT_FALSE(live->stt_language.get().has_value());
  EXPECT_TRUE(live->llm_enabled.load());
  EXPECT_FALSE(live->llm_auto_action_items.load());

  // An empty language is a value of its own and must not be folded into the unset state checked
  // above.
  config.stt.language = "";
  EXPECT_EQ(LiveKnobs::from_config(config)->stt_language.get(), std::optional<std::string>(""));

  // Copying the handle does not copy the values: what is set through one holder is seen by the
  // other.
  auto shared = live;
  shared->llm_model.set("n");
  shared->llm_enabled.store(false);
  EXPECT_EQ(live->llm_model.get(), "n");
  EXPECT_FALSE(live->llm_enabled.load());
}

}  // namespace
}  // namespace voruduv_studio::config
