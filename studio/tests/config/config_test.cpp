/*
 * Checks how a configuration file is read, defaulted and validated, and the helpers that work on
 * the result. Most tests take kBase, change a line or two, write it through ConfigDir and call
 * Config::load. Loading reads the bytes, parses the TOML, walks the keys and then applies the
 * validation rules, and the first failure ends it, so an expected message also tells which stage
 * was reached. The remaining tests fill a Config or PairingConfig by hand and call one method,
 * without loading.
 */
#include "config/config.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config_fixture.h"
#include "support/process.h"

namespace voruduv_studio::config {
namespace {

using testing::ConfigDir;
using testing::kMinimalConfig;
using testing::replace_once;
using testing::substitute;

// Still holds the `@TOKEN@` marker; write_config fills it in when the file is written.
const std::string& kBase = kMinimalConfig;

// For top-level keys, which TOML allows only ahead of the first table header. Every line of kBase
// moves down by the number of lines added, and positions in expected messages move with it.
std::string prepend(std::string_view line) {
  return std::string(line) + "\n" + kBase;
}
// The text lands behind the `[logging]` table, so it has to open a table of its own, or its keys
// would become logging keys.
std::string append(std::string_view lines) {
  return kBase + std::string(lines);
}
// "a.a.…a" of `parts` parts.
std::string dotted(int parts) {
  // Three parts give `a.a.a`. Zero or less still gives the single `a`.
  std::string key = "a";
  for (int i = 1; i < parts; ++i) key += ".a";
  return key;
}

// Each case is one file; "@PATH@" and "@TOKEN@" in the expected message stand for the config and
// token paths. An empty message means the file loads.
struct LoadCase {
  const char* name;
  std::string text;
  std::string message;
};

std::vector<LoadCase> load_cases() {
  return {
      // The reader: missing keys, reported after the walk in field order.
      {"empty file", "", "parsing config file @PATH@: missing field `data_root`"},
      {"first missing key in field order",
       replace_once(replace_once(kBase, "data_root = \"/srv/ostrelle\"\n", ""),
                    "[logging]\nlevel = \"info\"\njournald = false\n", ""),
       "parsing config file @PATH@: missing field `data_root`"},
      {"missing key inside a present section beats a missing top-level key",
       replace_once(replace_once(kBase, "data_root = \"/srv/ostrelle\"\n", ""),
                    "model = \"models/x.bin\"\n", "device = \"cpu\"\n"),
       "parsing config file @PATH@: missing field `model` for key `stt` at line 7, column 1"},
      {"the same when the section stands first in the file",
       "stt = { device = \"cpu\" }\n" +
           replace_once(replace_once(kBase, "data_root = \"/srv/ostrelle\"\n", ""),
                        "[stt]\nmodel = \"models/x.bin\"\n", ""),
       "parsing config file @PATH@: missing field `model` for key `stt` at line 1, column 7"},
      {"llm without enabled", replace_once(kBase, "enabled = false\n", ""),
       "parsing config file @PATH@: missing field `enabled` for key `llm` at line 11, column 1"},
      {"mdns without instance_name", replace_once(kBase, "instance_name = \"Studio\"\n", ""),
       "parsing config file @PATH@: missing field `instance_name` for key `mdns` at line 20, "
       "column 1"},

      // The reader: values of the wrong kind or range stop the walk where they stand.
      {"port above 65535", replace_once(kBase, "http_port = 8723", "http_port = 70000"),
       "parsing config file @PATH@: invalid value: integer `70000`, expected u16 for key "
       "`http_port` at line 4, column 13"},
      {"negative port", replace_once(kBase, "http_port = 8723", "http_port = -1"),
       "parsing config file @PATH@: invalid value: integer `-1`, expected u16 for key "
       "`http_port` at line 4, column 13"},
      {"port as text", replace_once(kBase, "http_port = 8723", "http_port = \"8723\""),
       "parsing config file @PATH@: invalid type: string \"8723\", expected u16 for key "
       "`http_port` at line 4, column 13"},
      {"boolean as text", replace_once(kBase, "enabled = false", "enabled = \"false\""),
       "parsing config file @PATH@: invalid type: string \"false\", expected a boolean for key "
       "`llm.enabled` at line 15, column 11"},
      {"missing section", replace_once(kBase, "[modes]\ndefault = \"thoughts\"\n", ""),
       "parsing config file @PATH@: missing field `modes`"},
      {"enumeration spelled with a capital", prepend("replica_policy = \"Full\""),
       "parsing config file @PATH@: unknown variant `Full`, expected `full` or `partial` for key "
       "`replica_policy` at line 1, column 18"},
      {"keys are walked in file order, not by name",
       replace_once(prepend("replica_policy = \"Full\""), "http_port = 8723", "http_port = 70000"),
       "parsing config file @PATH@: unknown variant `Full`, expected `full` or `partial` for key "
       "`replica_policy` at line 1, column 18"},
      {"a bad value before a missing key",
       replace_once(prepend("replica_policy = \"partial\"\nrequire_auth = 1"),
                    "data_root = \"/srv/ostrelle\"\n", ""),
       "parsing config file @PATH@: invalid type: integer `1`, expected a boolean for key "
       "`require_auth` at line 2, column 16"},
      {"retention posture", append("\n[retention]\nrelease = \"never\"\n"),
       "parsing config file @PATH@: unknown variant `never`, expected `keep` or `after_confirm` "
       "for key `retention.release` at line 30, column 11"},
      {"unknown key in stt", replace_once(kBase, "[stt]\n", "[stt]\nlang = \"en\"\n"),
       "parsing config file @PATH@: unknown field `lang`, expected one of `runtime`, `model`, "
       "`quantization`, `device`, `language` for key `stt.lang` at line 9, column 1"},
      {"allocation floor above u8", append("\n[pairing]\nwg_allocation_floor = 256\n"),
       "parsing config file @PATH@: invalid value: integer `256`, expected u8 for key "
       "`pairing.wg_allocation_floor` at line 30, column 23"},
      {"negative allocation floor", append("\n[pairing]\nwg_allocation_floor = -1\n"),
       "parsing config file @PATH@: invalid value: integer `-1`, expected u8 for key "
       "`pairing.wg_allocation_floor` at line 30, column 23"},
      {"host names as one text", prepend("host_names = \"studio.lan\""),
       "parsing config file @PATH@: invalid type: string \"studio.lan\", expected a sequence for "
       "key `host_names` at line 1, column 14"},
      {"a host name that is no text", prepend("host_names = [\"studio.lan\", 7]"),
       "parsing config file @PATH@: invalid type: integer `7`, expected a string for key "
       "`host_names[1]` at line 1, column 29"},
      {"a section that is not a table", prepend("worker = \"none\""),
       "parsing config file @PATH@: invalid type: string \"none\", expected a table for key "
       "`worker` at line 1, column 10"},
      {"a repeated key is not TOML",
       replace_once(kBase, "http_port = 8723", "http_port = 1\nhttp_port = 2"),
       "parsing config file @PATH@: Error while parsing key-value pair: cannot redefine existing "
       "integer 'http_port' at line 5, column 13"},
      {"array form missing a value without default",
       replace_once(kBase, "[stt]\nmodel = \"models/x.bin\"\n", "stt = [\"whisper\", \"m.bin\"]\n"),
       "parsing config file @PATH@: invalid length 2, expected a value for `language` for key "
       "`stt` at line 8, column 7"},

      // Nesting the TOML library would recurse on until the stack ran out.
      {"a key of 100,000 parts", prepend(dotted(100000) + " = 1"),
       "parsing config file @PATH@: keys and tables nested deeper than 64 levels"},
      {"a table header of 100,000 parts", append("\n[" + dotted(100000) + "]\n"),
       "parsing config file @PATH@: keys and tables nested deeper than 64 levels"},
      {"dotted keys in nested inline tables",
       prepend("x = " + [] {
         // Twenty rounds give 20 × 3 = 60 key parts, 61 with the leading `x`. That alone is below
         // 64, so the expected refusal depends on the opened tables being counted as well.
         std::string nested;
         for (int i = 0; i < 20; ++i) nested += "{" + dotted(3) + " = ";
         // As many closing braces as opened ones, so that depth is the only reason to refuse the
         // text.
         return nested + "1" + std::string(20, '}');
       }()),
       "parsing config file @PATH@: keys and tables nested deeper than 64 levels"},
      {"a key of 60 parts", prepend(dotted(60) + " = 1"), ""},
      {"dots inside strings and comments",
       prepend("notes = \"\"\"\n" + dotted(500) + "\n\"\"\"\n'" + dotted(500) + "' = '" +
               dotted(500) + "' # " + dotted(500)),
       ""},

      // Keys that are not read.
      {"unknown keys outside stt are dropped",
       replace_once(replace_once(prepend("require_aut = false\nfavourite = 3"), "[llm]\n",
                                 "[llm]\ntemperature = 0.2\n"),
                    "[mdns]\n", "[mdns]\nttl = 10\n") +
           "\n[pairing]\ncolour = \"blue\"\n\n[worker]\nthreads = 4\n",
       ""},
      {"port 0 passes", replace_once(kBase, "http_port = 8723", "http_port = 0"), ""},
      {"logging level is not checked",
       replace_once(kBase, "level = \"info\"", "level = \"verbose\""), ""},

      // Validation, in its order; only the first failing rule is reported.
      {"faster-whisper runtime",
       replace_once(kBase, "[stt]\n", "[stt]\nruntime = \"faster-whisper\"\n"),
       "runtime 'faster-whisper' is no longer supported as of spec 0024; the Python bridge has "
       "been removed. See studio/README.md § Upgrading."},
      {"other runtime word", replace_once(kBase, "[stt]\n", "[stt]\nruntime = \"whisper.cpp\"\n"),
       "unknown stt.runtime 'whisper.cpp' (expected 'whisper')"},
      {"quantization before device",
       replace_once(kBase, "[stt]\n", "[stt]\nquantization = \"Q8_0\"\ndevice = \"gpu\"\n"),
       "stt.quantization 'Q8_0' is not a ggml quantization tag (expected one of [\"q4_0\", "
       "\"q4_1\", \"q5_0\", \"q5_1\", \"q8_0\", \"f16\", \"f32\"])"},
      {"device", replace_once(kBase, "[stt]\n", "[stt]\ndevice = \"gpu\"\n"),
       "stt.device 'gpu' invalid (expected one of [\"auto\", \"cpu\", \"cuda\", \"metal\"])"},
      {"llm runtime checked while disabled",
       replace_once(kBase, "runtime = \"ollama\"", "runtime = \"local\""),
       "unknown llm.runtime 'local' (expected 'ollama', 'openai', or 'in-process')"},
      {"missing token file",
       replace_once(kBase, "upload_token_file = \"@TOKEN@\"",
                    "upload_token_file = \"@TOKEN@.gone\""),
       "stat upload_token_file @TOKEN@.gone: No such file or directory (os error 2)"},
      {"token file not checked without auth",
       replace_once(prepend("require_auth = false"), "upload_token_file = \"@TOKEN@\"",
                    "upload_token_file = \"@TOKEN@.gone\""),
       ""},
  };
}

TEST(ConfigLoad, ReportsTheReadersAndValidationsExactMessages) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so each one starts with a token file of mode 0600 and no
    // configuration left over from the case before.
    ConfigDir dir;
    auto path = dir.write_config(c.text);
    auto loaded = Config::load(path);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // configuration that loaded.
      EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    // The paths differ on each run, so the markers are filled in here, with the same helper that
    // fills the file's text.
    auto expected = substitute(substitute(c.message, "PATH", path.string()), "TOKEN",
                               dir.token_path().string());
    EXPECT_EQ(loaded.error().message(), expected);
  }
}

}  // namespace
}  // namespace voruduv_studio::config

namespace voruduv_studio::config {
namespace {

// Reports a failed load but still returns a default Config, because a gtest ASSERT cannot leave a
// function that returns a value. The caller's checks then run against defaults. Each call
// overwrites the one config file in `dir`, so a test may load several texts in turn.
Config load_ok(const ConfigDir& dir, std::string_view text) {
  auto loaded = Config::load(dir.write_config(text));
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
  return loaded.value_or(Config{});
}

TEST(ConfigLoad, FillsEveryDefaultOfAMinimalFile) {
  ConfigDir dir;
  Config c = load_ok(dir, kBase);
  EXPECT_EQ(c.data_root, "/srv/ostrelle");
  EXPECT_EQ(c.wireguard_endpoint_port, 51820);
  // Shows that the marker was replaced before loading; the path is compared, not the token inside
  // the file.
  EXPECT_EQ(c.upload_token_file, dir.token_path());
  EXPECT_TRUE(c.require_auth);
  EXPECT_EQ(c.replica_policy, ReplicaPolicy::kFull);
  EXPECT_EQ(c.retention.reclaim, ReclaimPosture::kAuto);
  EXPECT_EQ(c.retention.release, ReleasePosture::kKeep);
  EXPECT_EQ(c.stt.runtime, "whisper");
  EXPECT_EQ(c.stt.quantization, "q8_0");
  EXPECT_EQ(c.stt.device, "auto");
  // Absent optional keys come in two kinds: `language` and `studio_id` stay unset, while `api_key`
  // and `t2_prompt_file` become empty strings.
  EXPECT_FALSE(c.stt.language.has_value());
  EXPECT_EQ(c.llm.api_key, "");
  EXPECT_EQ(c.llm.t2_prompt_file, "");
  EXPECT_FALSE(c.llm.auto_action_items);
  EXPECT_EQ(c.modes.default_mode, "thoughts");
  EXPECT_EQ(c.mdns.instance_name, "Studio");
  EXPECT_EQ(c.pairing.wg_subnet, "10.100.0.0/24");
  EXPECT_EQ(c.pairing.wg_allocation_floor, 42);
  EXPECT_EQ(c.pairing.pair_rate_limit_per_min, 10u);
  EXPECT_EQ(c.pairing.mutation, "active");
  EXPECT_EQ(c.pairing.interface_strategy, "shared");
  EXPECT_EQ(c.pairing.allocation_strategy, "lowest_free");
  EXPECT_FALSE(c.pairing.studio_id.has_value());
  EXPECT_EQ(c.pairing.pending_expires_s, 300u);
  EXPECT_EQ(c.pairing.pair_poll_after_s, 2u);
  EXPECT_FALSE(c.pairing.auto_accept_pairing);
  // to_text gives back the words that the file uses for these settings.
  EXPECT_EQ(to_text(c.replica_policy), "full");
  EXPECT_EQ(to_text(ReleasePosture::kAfterConfirm), "after_confirm");
}

TEST(ConfigLoad, PresentOptionalSectionsKeepTheDefaultsOfTheirAbsentKeys) {
  ConfigDir dir;
  // Each section sets just one key. Its neighbours must keep their defaults, as if the section had
  // not been there.
  Config c = load_ok(dir, kBase +
                              "\n[pairing]\nauto_accept_pairing = true\n\n[retention]\n"
                              "release = \"after_confirm\"\n");
  EXPECT_TRUE(c.pairing.auto_accept_pairing);
  EXPECT_EQ(c.pairing.wg_subnet, "10.100.0.0/24");
  EXPECT_EQ(c.pairing.pending_expires_s, 300u);
  EXPECT_EQ(c.retention.reclaim, ReclaimPosture::kAuto);
  EXPECT_EQ(c.retention.release, ReleasePosture::kAfterConfirm);

  // A header without keys is a present but empty section. It is compared with a default
  // PairingConfig, so the reader and the struct have to agree on the defaults.
  Config empty = load_ok(dir, kBase + "\n[pairing]\n");
  EXPECT_EQ(empty.pairing.wg_subnet, PairingConfig{}.wg_subnet);
  EXPECT_EQ(empty.pairing.pair_rate_limit_per_min, PairingConfig{}.pair_rate_limit_per_min);
}

TEST(ConfigLoad, ReadsTheHostNamesTheOwnerLists) {
  ConfigDir dir;
  // Leaving the key out gives an empty list, not an error.
  EXPECT_TRUE(load_ok(dir, kBase).host_names.empty());
  Config c = load_ok(dir, "host_names = [\"studio.lan\", \"pellan-pc.fritz.box\"]\n" + kBase);
  EXPECT_EQ(c.host_names, (std::vector<std::string>{"studio.lan", "pellan-pc.fritz.box"}));
}

TEST(ConfigLoad, ReadsInlineDottedAndArrayFormsOfSections) {
  ConfigDir dir;
  // The table has to go first, because TOML does not allow `stt` to be defined twice in one file.
  const std::string without_stt = replace_once(kBase, "[stt]\nmodel = \"models/x.bin\"\n", "");
  Config inline_form =
      load_ok(dir, "stt = { model = \"m.bin\", language = \"de\" }\n" + without_stt);
  EXPECT_EQ(inline_form.stt.model, "m.bin");
  EXPECT_EQ(inline_form.stt.language, "de");

  Config dotted = load_ok(dir, "stt.model = \"m.bin\"\nstt.device = \"cpu\"\n" + without_stt);
  EXPECT_EQ(dotted.stt.model, "m.bin");
  EXPECT_EQ(dotted.stt.device, "cpu");

  // An array fills the fields by position, for stt in the order runtime, model, quantization,
  // device, language. A shorter array leaves the rest at their defaults: two values for pairing
  // set the subnet and the floor, one for retention sets only `reclaim`. This works only while the
  // missing fields have a default; load_cases has the stt array that fails for want of `language`.
  Config array = load_ok(dir,
                         "stt = [\"whisper\", \"m.bin\", \"f16\", \"cpu\", \"en\"]\n"
                         "pairing = [\"192.168.7.0/24\", 50]\nretention = [\"manual\"]\n" +
                             without_stt);
  EXPECT_EQ(array.stt.quantization, "f16");
  EXPECT_EQ(array.stt.language, "en");
  EXPECT_EQ(array.pairing.wg_subnet, "192.168.7.0/24");
  EXPECT_EQ(array.pairing.wg_allocation_floor, 50);
  EXPECT_EQ(array.pairing.pending_expires_s, 300u);
  EXPECT_EQ(array.retention.reclaim, ReclaimPosture::kManual);
  EXPECT_EQ(array.retention.release, ReleasePosture::kKeep);

  // One value more than retention has fields is refused instead of dropped.
  auto too_long =
      Config::load(dir.write_config("retention = [\"auto\", \"keep\", \"x\"]\n" + kBase));
  ASSERT_FALSE(too_long.has_value());
  // root() gives the innermost message, without the `parsing config file` context that message()
  // puts in front. Column 13 is where the array starts, after the twelve characters of `retention
  // = `.
  EXPECT_EQ(too_long.error().root(),
            "invalid length 3, expected at most 2 values for key `retention` at line 1, column 13");
}

TEST(ConfigValidate, RefusesTokenFilesOpenToGroupOrOthersOnlyWithAuth) {
  struct ModeCase {
    mode_t mode;
    bool passes;
  };
  // What counts is whether a bit for group or others is set: 0640 & 077 is 040 and fails, 0700 &
  // 077 is 0 and passes. The owner's own bits are not looked at.
  for (const ModeCase& m : {ModeCase{0644, false}, ModeCase{0640, false}, ModeCase{0604, false},
                            ModeCase{0400, true}, ModeCase{0600, true}, ModeCase{0700, true}}) {
    // The trace prints the mode as a decimal number, so 0644 shows up as 420.
    SCOPED_TRACE(m.mode);
    ConfigDir dir;
    ASSERT_EQ(::chmod(dir.token_path().c_str(), m.mode), 0);
    auto loaded = Config::load(dir.write_config(kBase));
    if (m.passes) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    } else {
      ASSERT_FALSE(loaded.has_value());
      const std::string token = dir.token_path().string();
      // The mode is printed in octal without a leading zero, as in `permissions 644`.
      EXPECT_EQ(loaded.error().message(),
                fmt::format("upload_token_file {} has permissions {:o} — must be 0600 or tighter. "
                            "Run: chmod 600 {}",
                            token, m.mode, token));
    }
    // Same token file, same mode: only the configuration is rewritten. With auth off, the
    // permissions no longer decide whether it loads.
    auto without_auth = Config::load(dir.write_config(prepend("require_auth = false")));
    EXPECT_TRUE(without_auth.has_value());
  }
}

TEST(ConfigLoad, ReadingFailuresCarryTheReadingContext) {
  ConfigDir dir;
  const auto missing = dir.path() / "absent.toml";
  auto absent = Config::load(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(),
            "reading config file " + missing.string() + ": No such file or directory (os error 2)");

  // The byte 0xFF never occurs in UTF-8. The text is refused while it is being read, before the
  // TOML parser sees it, hence `reading` and not `parsing` in the message. It is written directly
  // because no marker has to be filled in.
  ASSERT_TRUE(
      utils::files::write_atomically(dir.config_path(), "data_root = \"\xff\"\n").has_value());
  auto binary = Config::load(dir.config_path());
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().message(), "reading config file " + dir.config_path().string() +
                                          ": stream did not contain valid UTF-8");
}

TEST(UploadToken, TrimsUnicodeWhiteSpaceAndRefusesAnEmptyToken) {
  struct TokenCase {
    const char* content;
    const char* token;  // nullptr: refused as empty
  };
  // Only the ends are trimmed, so the space inside `abc 123` stays. The third case has a no-break
  // space and an ideographic space in front and a line separator behind, all multi-byte. The
  // fourth ends in a two-byte letter, which must not be cut. Content that is nothing but white
  // space counts as empty.
  for (const auto& t : {TokenCase{"abc123\n", "abc123"}, TokenCase{"  abc 123 \r\n\t", "abc 123"},
                        TokenCase{"\xC2\xA0\xE3\x80\x80tok\xE2\x80\xA8", "tok"},
                        TokenCase{"t\xC3\xA9", "t\xC3\xA9"}, TokenCase{" \n\n \t", nullptr},
                        TokenCase{"", nullptr}}) {
    SCOPED_TRACE(t.content);
    ConfigDir dir;
    // Filled by hand instead of loaded: upload_token() needs just the path, and it reads the file
    // when called.
    Config c;
    c.upload_token_file = dir.token_path();
    ASSERT_TRUE(utils::files::write_atomically(c.upload_token_file, t.content).has_value());
    auto token = c.upload_token();
    if (t.token != nullptr) {
      // The fallback text turns an unexpected error into an ordinary mismatch instead of reading a
      // value that is not there.
      EXPECT_EQ(token.value_or("<failed>"), t.token);
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().message(),
                "upload_token_file " + c.upload_token_file.string() + " is empty");
    }
  }
  // A file that cannot be read gets a message of its own, with the system's reason, and is not
  // reported as empty.
  Config c;
  c.upload_token_file = "/nonexistent/ostrelle/token";
  auto missing = c.upload_token();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "reading upload_token_file /nonexistent/ostrelle/token: No such file or directory (os "
            "error 2)");
}

TEST(ResolveModelPath, TakesRelativePathsUnderTheDataRoot) {
  EXPECT_EQ(resolve_model_path("/data", "models/x.bin"), "/data/models/x.bin");
  // An absolute path is taken as it is, and the data root plays no part.
  EXPECT_EQ(resolve_model_path("/data", "/opt/m.bin"), "/opt/m.bin");
  // The tilde is not expanded. It is an ordinary directory name here, so the path counts as
  // relative.
  EXPECT_EQ(resolve_model_path("/data", "~/m.bin"), "/data/~/m.bin");
}

TEST(PairingConfig, DerivesTheStudioAddressFromTheSubnet) {
  struct IpCase {
    const char* subnet;
    const char* ip;  // nullptr: refused
  };
  for (const auto& i :
       {IpCase{"10.100.0.0/24", "10.100.0.1"}, IpCase{"10.100.0.7/24", "10.100.0.1"},
        IpCase{"10.100.0.0/16", "10.100.0.1"}, IpCase{"192.168.7.200/30", "192.168.7.1"},
        IpCase{"172.16.5.9", "172.16.5.1"}, IpCase{"fd00::/64", nullptr}, IpCase{"", nullptr},
        IpCase{"10.100.0/24", nullptr}, IpCase{"10.100.0.256/24", nullptr}}) {
    SCOPED_TRACE(i.subnet);
    PairingConfig p;
    p.wg_subnet = i.subnet;
    auto ip = p.studio_wg_ip();
    if (i.ip != nullptr) {
      EXPECT_EQ(ip.value_or("<failed>"), i.ip);
    } else {
      ASSERT_FALSE(ip.has_value());
      EXPECT_EQ(ip.error().message(), std::string("invalid base IP in wg_subnet: ") + i.subnet);
    }
  }
}

TEST(LogLevelHandle, FailsWithoutAReloadCallableAndSharesOneWhenGiven) {
  // Without a callable, a call returns an error instead of throwing, so a caller can use the
  // handle without asking first.
  LogLevelHandle none;
  auto refused = none("debug");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "logging.level live-apply not available (subscriber has no reload handle)");

  // The callable keeps a reference to this list, so the list must outlive the handle and its
  // copies. The level arrives as a view and is stored as a string of its own.
  std::vector<std::string> applied;
  LogLevelHandle handle([&](std::string_view level) -> Status {
    applied.emplace_back(level);
    return {};
  });
  // Calling the copy reaches the same callable, so one handle can be passed around by value.
  LogLevelHandle copy = handle;
  EXPECT_TRUE(copy("warn").has_value());
  EXPECT_EQ(applied, std::vector<std::string>{"warn"});
}

// The launcher behind `make run` writes the first-launch config; the studio must load it as is.
TEST(ConfigLoad, LoadsTheConfigThatTheRunLauncherWrites) {
  testing::ScopedTempDir home;
  // All three variables point into the temporary directory, so the launcher neither finds nor
  // touches the files of whoever runs the test. `/bin/true` does nothing and exits with 0.
  auto run = testing::run_process(
      {OSTRELLE_SOURCE_DIR "/scripts/run-studio", "/bin/true"},
      {{"XDG_DATA_HOME", home.path().string()},
       {"XDG_CONFIG_HOME", (home.path() / "config").string()},
       {"HOME", home.path().string()}},
      home.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Data and configuration live apart: the data root is under XDG_DATA_HOME, the config file under
  // XDG_CONFIG_HOME.
  const auto root = home.path() / "ferrowin" / "studio";
  auto loaded = Config::load(home.path() / "config" / "ferrowin" / "voruduv-studio.toml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->data_root, root);
  EXPECT_EQ(loaded->http_port, 8723);
  EXPECT_EQ(loaded->stt.runtime, "whisper");
  auto token = loaded->upload_token();
  ASSERT_TRUE(token.has_value()) << token.error().message();
  // Measured after trimming, so a newline at the end of the file does not count.
  EXPECT_EQ(token->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(loaded->upload_token_file.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts into the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The empty name stands for the data root itself, so root and `models` are both checked for
  // being open to their owner alone.
  for (const char* dir : {"", "models"}) {
    ASSERT_EQ(::stat((root / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

}  // namespace
}  // namespace voruduv_studio::config
