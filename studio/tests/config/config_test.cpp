#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/config_fixture.h"

namespace voruduv_studio::config {
namespace {

using testing::ConfigDir;
using testing::kMinimalConfig;
using testing::replace_once;
using testing::substitute;

const std::string kBase(kMinimalConfig);

std::string prepend(std::string_view line) { return std::string(line) + "\n" + kBase; }
std::string append(std::string_view lines) { return kBase + std::string(lines); }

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
      {"a section that is not a table", prepend("worker = \"none\""),
       "parsing config file @PATH@: invalid type: string \"none\", expected a table for key "
       "`worker` at line 1, column 10"},
      {"a repeated key is not TOML", replace_once(kBase, "http_port = 8723", "http_port = 1\nhttp_port = 2"),
       "parsing config file @PATH@: Error while parsing key-value pair: cannot redefine existing "
       "integer 'http_port' at line 5, column 13"},
      {"array form missing a value without default",
       replace_once(kBase, "[stt]\nmodel = \"models/x.bin\"\n", "stt = [\"whisper\", \"m.bin\"]\n"),
       "parsing config file @PATH@: invalid length 2, expected a value for `language` for key "
       "`stt` at line 8, column 7"},

      // Keys that are not read.
      {"unknown keys outside stt are dropped",
       replace_once(replace_once(prepend("require_aut = false\nfavourite = 3"), "[llm]\n",
                                 "[llm]\ntemperature = 0.2\n"),
                    "[mdns]\n", "[mdns]\nttl = 10\n") +
           "\n[pairing]\ncolour = \"blue\"\n\n[worker]\nthreads = 4\n",
       ""},
      {"port 0 passes", replace_once(kBase, "http_port = 8723", "http_port = 0"), ""},
      {"logging level is not checked", replace_once(kBase, "level = \"info\"", "level = \"verbose\""),
       ""},

      // Validation, in its order; only the first failing rule is reported.
      {"faster-whisper runtime", replace_once(kBase, "[stt]\n", "[stt]\nruntime = \"faster-whisper\"\n"),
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
       replace_once(kBase, "upload_token_file = \"@TOKEN@\"", "upload_token_file = \"@TOKEN@.gone\""),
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
    ConfigDir dir;
    auto path = dir.write_config(c.text);
    auto loaded = Config::load(path);
    if (c.message.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    auto expected = substitute(substitute(c.message, "PATH", path.string()), "TOKEN",
                               dir.token_path().string());
    EXPECT_EQ(loaded.error().message(), expected);
  }
}

}  // namespace
}  // namespace voruduv_studio::config
