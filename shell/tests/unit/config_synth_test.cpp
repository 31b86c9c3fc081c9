/*
 * Runs config synthesis against real files in temporary folders and reads the results back from
 * disk. Calling load_or_synthesize without a path resolves the locations from the environment,
 * writes whatever is missing, then loads the config. The process environment is shared state, so
 * variables are set before each call that depends on them and unset afterwards, or later tests
 * would resolve other folders. The launcher test also starts a script as a child process and
 * checks that it arrives at the same paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "config_synth.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace voruduv_shell::config_synth {
namespace {

namespace fs = std::filesystem;
using voruduv_studio::testing::TempDir;
namespace files = voruduv_studio::utils::files;

// Falls back to a marker text when the read yields no value, so a failed comparison shows the
// absence plainly.
std::string slurp(const fs::path& path) { return files::read_file(path).value_or("<missing>"); }
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits, leaving permissions that compare directly with 0600.
  // Because st starts zeroed, a failed stat gives 0, which matches no expected mode.
  return st.st_mode & 0777;
}

// Each test gets a new fixture object and so its own home_, which is built before SetUp exports
// its path.
class ShellHome : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VORUDUV_SHELL_DATA_HOME", home_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VORUDUV_SHELL_DATA_HOME"); }
  fs::path config() const { return home_ / "config" / "voruduv-studio.toml"; }
  fs::path root() const { return home_ / "data" / "studio"; }
  TempDir home_;
};

TEST_F(ShellHome, FirstLaunchWritesTheTemplateTokenAndDeviceId) {
  auto loaded = load_or_synthesize(std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->path, config());
  EXPECT_EQ(loaded->config.data_root, root());
  EXPECT_EQ(loaded->config.http_port, 8723);
  EXPECT_FALSE(loaded->config.require_auth);
  EXPECT_TRUE(fs::is_directory(root() / "models"));

  // The size check also rules out a trailing newline, which would make it 65.
  const std::string token = slurp(root() / "upload_token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(root() / "upload_token"), 0600u);
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_EQ(*loaded->config.upload_token(), token);

  // Rendering again from the same two paths must give the same bytes, so the written config holds
  // the template and nothing else.
  auto expected = render_template(root(), root() / "upload_token");
  ASSERT_TRUE(expected);
  EXPECT_EQ(slurp(config()), *expected);

  auto id = desktop_device_id(root());
  ASSERT_TRUE(id);
  // The 8 characters of "desktop-" plus 36 more. The repeated call below must return the stored
  // id, not generate another.
  EXPECT_EQ(id->size(), 44u);
  EXPECT_TRUE(id->starts_with("desktop-"));
  EXPECT_EQ(slurp(root() / "desktop_device_id"), *id);
  EXPECT_EQ(*desktop_device_id(root()), *id);
}

TEST_F(ShellHome, LaterLaunchesLoadTheFileUnchangedAndNeverRewriteIt) {
  ASSERT_TRUE(load_or_synthesize(std::nullopt));
  // A TOML comment keeps the file valid but changes its bytes, so any rewrite would show.
  const std::string edited = slurp(config()) + "# edited by hand\n";
  ASSERT_TRUE(files::write_atomically(config(), edited));
  ASSERT_TRUE(load_or_synthesize(std::nullopt));
  EXPECT_EQ(slurp(config()), edited);

  // The unclosed array makes parsing fail. A file that exists but can't be loaded is reported with
  // its path and left as it was, never replaced by the template.
  ASSERT_TRUE(files::write_atomically(config(), "data_root = [\n"));
  auto broken = load_or_synthesize(std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("loading config " + config().string() + ": "));
  EXPECT_EQ(slurp(config()), "data_root = [\n");
}

TEST_F(ShellHome, DeletingOnlyTheConfigKeepsTheToken) {
  ASSERT_TRUE(load_or_synthesize(std::nullopt));
  const std::string token = slurp(root() / "upload_token");
  // Only the config goes, so the next call synthesizes again while the token is still in the data
  // folder.
  fs::remove(config());
  ASSERT_TRUE(load_or_synthesize(std::nullopt));
  EXPECT_EQ(slurp(root() / "upload_token"), token);
}

TEST_F(ShellHome, ABlankTokenIsReplacedAtSynthesisSoTheStudioCanBoot) {
  // Nothing has been synthesized yet, so the folder has to be made before a token can be planted
  // in it.
  fs::create_directories(root());
  ASSERT_TRUE(files::write_atomically(root() / "upload_token", " \n\t"));
  auto loaded = load_or_synthesize(std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto token = loaded->config.upload_token();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->size(), 64u);
}

TEST_F(ShellHome, AnExplicitPathTurnsSynthesisOff) {
  auto missing = load_or_synthesize((home_ / "nowhere.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("loading config " + (home_ / "nowhere.toml").string()));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(root()));
  // An empty string still counts as an explicit path, unlike nullopt, so it fails instead of
  // synthesizing.
  EXPECT_FALSE(load_or_synthesize(std::string()));
}

TEST(ShellLocations, EnvironmentAndXdgRules) {
  ::setenv("VORUDUV_SHELL_DATA_HOME", "", 1);
  // A variable that is set but empty still counts as set, which leaves both paths relative to the
  // working directory.
  auto relative = shell_locations();
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->config_file, fs::path("config/voruduv-studio.toml"));
  EXPECT_EQ(relative->data_root, fs::path("data/studio"));
  ::unsetenv("VORUDUV_SHELL_DATA_HOME");

  ::setenv("HOME", "/home/pellan", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  ::setenv("XDG_DATA_HOME", "relative/not/used", 1);
  // The absolute config folder is used, but the relative data folder is ignored in favour of
  // .local/share under HOME.
  auto xdg = shell_locations();
  ASSERT_TRUE(xdg);
  EXPECT_EQ(xdg->config_file, fs::path("/xdg/config/ferrowin/voruduv-studio.toml"));
  EXPECT_EQ(xdg->data_root, fs::path("/home/pellan/.local/share/ferrowin/studio"));

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto homeless = shell_locations();
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message(), "resolving OS application-data directories");
}

// `make run` starts the studio on the shell's own configuration, so that both name one studio
// and one upload token, wherever the shell's rules put them.
TEST(RunLauncher, StartsTheStudioOnTheShellsOwnFiles) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "xdg-config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/not/used", 1);
  // The order matters: the shell variable set in the second pass stays set until the loop ends.
  // The XDG variables remain too, so that pass also shows the shell variable taking precedence.
  for (const bool shell_home : {false, true}) {
    SCOPED_TRACE(shell_home ? "VORUDUV_SHELL_DATA_HOME" : "XDG folders");
    if (shell_home) ::setenv("VORUDUV_SHELL_DATA_HOME", (home / "shell").c_str(), 1);
    auto where = shell_locations();
    ASSERT_TRUE(where);
    // The launcher ends by starting the binary it is given on the config it chose.
    for (int run = 0; run < 2; ++run) {
      // Echo prints the arguments it receives, which exposes the chosen config path. The newline
      // in the search proves that the path is complete and comes last. The second run starts with
      // the first run's files in place.
      auto launched = voruduv_studio::testing::run_process(
          {OSTRELLE_SOURCE_DIR "/scripts/run-studio", "/bin/echo"}, {}, home.path());
      ASSERT_EQ(launched.exit_code, 0) << launched.err;
      EXPECT_NE(launched.out.find("--config " + where->config_file.string() + "\n"),
                std::string::npos)
          << launched.out;
    }
    auto loaded = load_or_synthesize(std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->path, where->config_file);
    EXPECT_EQ(loaded->config.data_root, where->data_root);
    EXPECT_EQ(loaded->config.upload_token_file, where->data_root / "upload_token");
    EXPECT_EQ(mode_of(where->data_root / "upload_token"), 0600u);
  }
  ::unsetenv("VORUDUV_SHELL_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
}

TEST(RenderTemplate, QuotesPathsFullyAndRefusesAPathThatIsNotText) {
  // The path holds quotes, a backslash and a real newline; the newline must come out as the two
  // characters \n to stay inside a one-line TOML string.
  auto text = render_template("/data/a \"b\" \\c\nd", "/data/tok");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("data_root = \"/data/a \\\"b\\\" \\\\c\\nd\"\n"), std::string::npos) << *text;
  // The byte 0xff never occurs in UTF-8, and the error names the key being quoted.
  auto bad = render_template(std::string("/data/\xff"), "/t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "quoting data_root: path is not UTF-8 text");
}

TEST(DesktopDeviceId, KeepsATrimmedIdAndReplacesBlanks) {
  TempDir root;
  // Trimming affects only the returned value; the stored file keeps its spaces.
  ASSERT_TRUE(files::write_atomically(root / "desktop_device_id", "  desktop-abc \n"));
  EXPECT_EQ(*desktop_device_id(root.path()), "desktop-abc");
  EXPECT_EQ(slurp(root / "desktop_device_id"), "  desktop-abc \n");

  ASSERT_TRUE(files::write_atomically(root / "desktop_device_id", " \n "));
  auto fresh = desktop_device_id(root.path());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->starts_with("desktop-"));
  EXPECT_EQ(slurp(root / "desktop_device_id"), *fresh);

  // The missing parent folder is not created, so the write fails.
  auto unwritable = desktop_device_id(root / "missing-dir");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().message().starts_with(
      "writing desktop device id " + (root / "missing-dir" / "desktop_device_id").string()));
}

}  // namespace
}  // namespace voruduv_shell::config_synth
