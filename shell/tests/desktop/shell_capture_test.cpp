#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "desktop/shell_process.h"
#include "desktop_capture/capture.h"
#include "desktop_capture/wav_writer.h"
#include "fakes/free_port.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/json.h"

namespace voruduv_shell::testing {
namespace {

namespace fs = std::filesystem;
using voruduv_studio::testing::TempDir;
namespace files = voruduv_studio::utils::files;

// A sound server with a 440 Hz sine as its default source, reached through ALSA's pulse plugin,
// for the real PortAudio input. Runs with a home of its own.
class SineServer {
 public:
  // `source`: the default source, the sine or "null.monitor" (the monitor of a sink that plays
  // nothing: digital silence).
  explicit SineServer(const fs::path& home, const std::string& source = "sine") : home_(home) {
    fs::create_directories(home);
    (void)files::write_atomically(home / ".asoundrc", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    env_ = {{"HOME", home.string()}, {"PULSE_RUNTIME_PATH", (home / "pulse").string()}};
    pid_ = voruduv_studio::testing::spawn_process(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
         "-L", "module-native-protocol-unix", "-L", "module-null-sink",
         "-L", "module-sine-source source_name=sine rate=48000 frequency=440"},
        env_, home / "pulse.out", home / "pulse.err");
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    voruduv_studio::testing::run_process({"pactl", "set-default-source", source}, env_, home);
  }
  ~SineServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() { return voruduv_studio::testing::run_process({"pactl", "info"}, env_, home_).exit_code == 0; }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  fs::path home_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

const fs::path kSpeechModel = OSTRELLE_FIXTURES_DIR "/whisper/models/tiny64-q8_0.bin";

// The uuid a hotkey stop reported in the log.
std::optional<std::string> submitted_uuid(const std::string& log) {
  std::smatch match;
  static const std::regex pattern(R"(StoppedAndSubmitted\(\\?"([0-9a-f-]{36})\\?"\))");
  if (!std::regex_search(log, match, pattern)) return std::nullopt;
  return match[1];
}

// The studio's entry id when it already holds an entry for this client uuid (a repeat answers
// 409 with the existing id).
std::optional<std::string> studio_entry(uint16_t port, const std::string& uuid) {
  httplib::Client client("127.0.0.1", port);
  httplib::MultipartFormDataItems form = {
      {"audio", "RIFF", uuid + ".wav", "audio/wav"}, {"device_id", "probe", "", ""},
      {"client_uuid", uuid, "", ""}, {"stardate", "2026-01-01T00:00:00Z", "", ""},
      {"duration_s", "1", "", ""}, {"mode", "thoughts", "", ""}};
  auto response = client.Post("/upload", {{"X-Upload-Token", "t"}}, form);
  if (!response || response->status != 409) return std::nullopt;
  auto body = voruduv_studio::utils::json::parse(response->body);
  if (!body || !body->is_object() || !(*body)["id"].is_string()) return std::nullopt;
  return (*body)["id"].get<std::string>();
}

// Polls the entry until its transcript tier is present.
bool transcript_appears(uint16_t port, const std::string& id, int timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  httplib::Client client("127.0.0.1", port);
  while (std::chrono::steady_clock::now() < deadline) {
    // Without an Accept that asks for JSON the route answers with the reading page.
    auto response = client.Get(("/entries/" + id).c_str(), {{"Accept", "application/json"}});
    if (response && response->status == 200) {
      auto body = voruduv_studio::utils::json::parse(response->body);
      if (body && body->is_object() && body->contains("tiers") &&
          (*body)["tiers"]["t1_transcript"].value("present", false)) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// Counts `needle` in `haystack`.
size_t occurrences(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class ShellCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files::write_atomically(home_ / "shell.toml",
                                        write_test_config(root(), port_, kSpeechModel.string())));
  }
  fs::path root() const { return home_ / "root"; }
  fs::path recovery() const { return root() / "staging" / "desktop-recovery"; }
  std::unique_ptr<ShellProcess> launch(const std::map<std::string, std::string>& env) {
    auto shell = std::make_unique<ShellProcess>(std::vector<std::string>{"--config", (home_ / "shell.toml").string()}, env);
    EXPECT_TRUE(shell->wait_for_log("studio serving on loopback", 60)) << shell->diagnostics();
    return shell;
  }
  void hotkey() {
    auto pressed = voruduv_studio::testing::run_process({"xdotool", "key", "alt+super+r"}, {}, home_.path());
    ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
  }
  size_t recovery_files() const {
    std::error_code ec;
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(recovery(), ec)) ++n;
    return n;
  }

  TempDir home_;
  uint16_t port_ = voruduv_studio::testing::free_port();
};

TEST_F(ShellCapture, TheHotkeyRecordsTheSineAndUploadsItToTheStudio) {
  SineServer sine(home_ / "pulse-home");
  ASSERT_TRUE(sine.ready());
  auto shell = launch(sine.env());
  // A press before the grab exists reaches nobody.
  ASSERT_TRUE(shell->wait_for_log("capture hotkey registered", 60)) << shell->diagnostics();
  hotkey();
  ASSERT_TRUE(shell->wait_for_log("result=StartedRecording", 20)) << shell->diagnostics();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  hotkey();
  // The log quotes a result that carries the uuid.
  ASSERT_TRUE(shell->wait_for_log("StoppedAndSubmitted(", 30)) << shell->diagnostics();
  auto uuid = submitted_uuid(shell->out());
  ASSERT_TRUE(uuid) << shell->out();
  // Delivered in the background; the probe below would otherwise be the first upload.
  ASSERT_TRUE(shell->wait_for_log("desktop entry delivered client_uuid=" + *uuid, 30)) << shell->diagnostics();
  auto entry = studio_entry(port_, *uuid);
  ASSERT_TRUE(entry);
  EXPECT_EQ(recovery_files(), 0u);
  ASSERT_TRUE(fs::exists(kSpeechModel)) << "missing fixture " << kSpeechModel;
  EXPECT_TRUE(transcript_appears(port_, *entry, 120)) << shell->diagnostics();

  // SIGTERM mid-recording delivers the recording before the process ends.
  hotkey();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto starts = [&] {
    const std::string log = shell->out();
    size_t n = 0;
    for (size_t at = log.find("result=StartedRecording"); at != std::string::npos;
         at = log.find("result=StartedRecording", at + 1)) {
      ++n;
    }
    return n;
  };
  while (starts() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(starts(), 2u) << shell->diagnostics();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait_exit(60), 0) << shell->diagnostics();
  std::smatch match;
  const std::string log = shell->out();
  ASSERT_TRUE(std::regex_search(log, match, std::regex(R"(recording stopped for quit result=\"?StoppedAndSubmitted\(\\?"([0-9a-f-]{36}))")))
      << log;
  EXPECT_EQ(recovery_files(), 0u);
}

// Where no hotkey reaches the shell (Wayland), the owner binds "voruduv-shell --toggle" to a key;
// each launch of it passes the press to the running shell through its one-instance channel.
TEST_F(ShellCapture, ToggleTwiceFromTheCommandLineRecordsAndDeliversOneMemo) {
  SineServer sine(home_ / "pulse-home");
  ASSERT_TRUE(sine.ready());
  auto shell = launch(sine.env());
  ASSERT_TRUE(shell->wait_for_log("capture toggle offered", 60)) << shell->diagnostics();
  auto toggle = [&] {
    ShellProcess press({"--config", (home_ / "shell.toml").string(), "--toggle"}, sine.env());
    EXPECT_EQ(press.wait_exit(30), 0) << press.diagnostics();
  };
  toggle();
  ASSERT_TRUE(shell->wait_for_log("result=StartedRecording", 20)) << shell->diagnostics();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  toggle();
  ASSERT_TRUE(shell->wait_for_log("StoppedAndSubmitted(", 30)) << shell->diagnostics();
  auto uuid = submitted_uuid(shell->out());
  ASSERT_TRUE(uuid) << shell->out();
  ASSERT_TRUE(shell->wait_for_log("desktop entry delivered client_uuid=" + *uuid, 30)) << shell->diagnostics();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(occurrences(shell->out(), "desktop entry delivered"), 1u) << shell->diagnostics();
  EXPECT_EQ(occurrences(shell->out(), "result=StartedRecording"), 1u) << shell->diagnostics();
  EXPECT_TRUE(studio_entry(port_, *uuid));
  EXPECT_EQ(recovery_files(), 0u);
}

// A source that gives only exact zeros records on, and the owner is told which input is silent.
TEST_F(ShellCapture, ASilentSourceIsNamedAfterAFewSecondsWhileTheRecordingGoesOn) {
  SineServer silent(home_ / "pulse-home", "null.monitor");
  ASSERT_TRUE(silent.ready());
  auto shell = launch(silent.env());
  ASSERT_TRUE(shell->wait_for_log("capture hotkey registered", 60)) << shell->diagnostics();
  hotkey();
  ASSERT_TRUE(shell->wait_for_log("result=StartedRecording", 20)) << shell->diagnostics();
  ASSERT_TRUE(shell->wait_for_log("recording gets no sound device=", 15)) << shell->diagnostics();
  EXPECT_EQ(occurrences(shell->out(), "recording gets no sound"), 1u);
  // Named as the sound server names it, not by the library's "default".
  EXPECT_NE(shell->out().find("recording gets no sound device=\"Monitor of Null Output\""), std::string::npos)
      << shell->diagnostics();
  hotkey();
  ASSERT_TRUE(shell->wait_for_log("StoppedAndSubmitted(", 30)) << shell->diagnostics();
}

TEST_F(ShellCapture, WithoutASoundServerTheHotkeyFailsWithNoDefaultInputDeviceAndStaysIdle) {
  // No server to reach and no home that names one.
  fs::create_directories(home_ / "empty-home");
  auto shell = launch({{"HOME", (home_ / "empty-home").string()},
                       {"PULSE_SERVER", "unix:" + (home_ / "no-server" / "native").string()}});
  ASSERT_TRUE(shell->wait_for_log("capture hotkey registered", 60)) << shell->diagnostics();
  // The second press meets an idle recorder again: it fails the same way instead of stopping.
  for (size_t press = 1; press <= 2; ++press) {
    hotkey();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (occurrences(shell->out(), "hotkey capture toggle failed") < press &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(occurrences(shell->out(), "hotkey capture toggle failed"), press) << shell->diagnostics();
  }
  const std::string log = shell->out();
  EXPECT_EQ(occurrences(log, "error=\"could not start audio capture: no default input device\""), 2u) << log;
  EXPECT_EQ(log.find("desktop capture hotkey fired"), std::string::npos) << log;
  EXPECT_EQ(recovery_files(), 0u);
}

TEST_F(ShellCapture, SigintAndTheQuitMenuDeliverTheRunningRecordingBeforeExitingZero) {
  SineServer sine(home_ / "pulse-home");
  ASSERT_TRUE(sine.ready());
  std::vector<std::string> delivered;
  for (const std::string how : {"SIGINT", "ctrl+q"}) {
    SCOPED_TRACE(how);
    auto shell = launch(sine.env());
    ASSERT_TRUE(shell->wait_for_log("capture hotkey registered", 60)) << shell->diagnostics();
    hotkey();
    ASSERT_TRUE(shell->wait_for_log("result=StartedRecording", 20)) << shell->diagnostics();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    if (how == "SIGINT") {
      shell->signal(SIGINT);
    } else {
      auto window = voruduv_studio::testing::run_process(
          {"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(shell->pid())}, {}, home_.path());
      ASSERT_EQ(window.exit_code, 0) << window.err;
      const std::string xid = window.out.substr(0, window.out.find('\n'));
      for (std::vector<std::string> step : {std::vector<std::string>{"windowfocus", "--sync", xid},
                                            std::vector<std::string>{"key", "--clearmodifiers", "ctrl+q"}}) {
        step.insert(step.begin(), "xdotool");
        auto done = voruduv_studio::testing::run_process(step, {}, home_.path());
        ASSERT_EQ(done.exit_code, 0) << done.err;
      }
    }
    EXPECT_EQ(shell->wait_exit(60), 0) << shell->diagnostics();
    std::smatch match;
    const std::string log = shell->out();
    ASSERT_TRUE(std::regex_search(
        log, match, std::regex(R"(recording stopped for quit result=\"?StoppedAndSubmitted\(\\?"([0-9a-f-]{36}))")))
        << log;
    delivered.push_back(match[1]);
    EXPECT_EQ(recovery_files(), 0u);
  }
  // The next launch's studio holds both.
  auto shell = launch({});
  for (const auto& uuid : delivered) EXPECT_TRUE(studio_entry(port_, uuid)) << uuid;
}

TEST_F(ShellCapture, AWavLeftWithoutASidecarIsSubmittedByTheNextLaunch) {
  fs::create_directories(recovery());
  const std::string uuid = "5a5a5a5a-5a5a-4a5a-8a5a-5a5a5a5a5a5a";
  std::string samples(16000 * 4, '\0');
  ASSERT_TRUE(files::write_atomically(recovery() / (uuid + ".wav"),
                                      desktop_capture::wav_header(1, 16000, std::nullopt) + samples));
  auto shell = launch({});
  ASSERT_TRUE(shell->wait_for_log("desktop entry delivered client_uuid=" + uuid, 30)) << shell->diagnostics();
  EXPECT_TRUE(studio_entry(port_, uuid));
  EXPECT_EQ(recovery_files(), 0u);
}

// Thirty minutes at 48 kHz stereo float are 691 MB, past the upload route's 512 MiB: the memo is
// sent converted, lands and is transcribed, and the recording is gone only after that.
class ShellLongMemo : public ShellCapture {};

TEST_F(ShellLongMemo, AHalfHourRecordingOverTheUploadLimitReachesTheStudioAndIsTranscribed) {
  fs::create_directories(recovery());
  const std::string uuid = "6b6b6b6b-6b6b-4b6b-8b6b-6b6b6b6b6b6b";
  const fs::path wav = recovery() / (uuid + ".wav");
  {
    const uint32_t rate = 48000;
    std::string second(rate * 2 * 4, '\0');
    for (uint32_t i = 0; i < rate; ++i) {
      const float value = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
      std::memcpy(&second[i * 8], &value, 4);
      std::memcpy(&second[i * 8 + 4], &value, 4);
    }
    std::ofstream out(wav, std::ios::binary);
    out << desktop_capture::wav_header(2, rate, std::nullopt);
    for (int s = 0; s < 1800; ++s) out.write(second.data(), static_cast<std::streamsize>(second.size()));
    ASSERT_TRUE(out.good());
  }
  ASSERT_GT(fs::file_size(wav), size_t{512} << 20);
  auto shell = launch({});
  ASSERT_TRUE(shell->wait_for_log("recording converted for upload client_uuid=" + uuid, 300)) << shell->diagnostics();
  ASSERT_TRUE(shell->wait_for_log("desktop entry delivered client_uuid=" + uuid, 300)) << shell->diagnostics();
  EXPECT_FALSE(fs::exists(wav));
  auto entry = studio_entry(port_, uuid);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(transcript_appears(port_, *entry, 2400)) << shell->diagnostics();
}

// Past 4 h 39 min a 16 kHz 16-bit copy would no longer fit the upload route's 512 MiB; the
// Ogg/Opus copy does. Made as a crash leaves it (no sidecar, sizes unset): a minute of sine,
// then silence to 4 h 45 min (a sparse file, so the test does not write a gigabyte).
class ShellDayMemo : public ShellCapture {};

TEST_F(ShellDayMemo, ARecordingPastTheSixteenBitBreakEvenIsDeliveredOnceAndTranscribed) {
  fs::create_directories(recovery());
  const std::string uuid = "7c7c7c7c-7c7c-4c7c-8c7c-7c7c7c7c7c7c";
  const fs::path wav = recovery() / (uuid + ".wav");
  const uint32_t rate = 16000;
  const uint64_t seconds = 4 * 3600 + 45 * 60;
  {
    std::string minute(rate * 60 * 4, '\0');
    for (uint32_t i = 0; i < rate * 60; ++i) {
      const float value = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
      std::memcpy(&minute[i * 4], &value, 4);
    }
    std::ofstream out(wav, std::ios::binary);
    out << desktop_capture::wav_header(1, rate, std::nullopt) << minute;
    ASSERT_TRUE(out.good());
  }
  fs::resize_file(wav, desktop_capture::kWavHeaderBytes + seconds * rate * 4);
  ASSERT_GT(seconds * 32000, uint64_t{512} << 20);
  // Where the time goes, in the test's properties.
  const auto began = std::chrono::steady_clock::now();
  auto phase = [&](const char* name) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    RecordProperty(name, static_cast<int>(s.count()));
  };
  auto shell = launch({});
  ASSERT_TRUE(shell->wait_for_log("recording converted for upload client_uuid=" + uuid, 600)) << shell->diagnostics();
  phase("converted_s");
  ASSERT_TRUE(shell->wait_for_log("desktop entry delivered client_uuid=" + uuid, 300)) << shell->diagnostics();
  phase("delivered_s");
  EXPECT_EQ(occurrences(shell->out(), "desktop entry delivered client_uuid=" + uuid), 1u);
  EXPECT_EQ(occurrences(shell->out(), "recording converted for upload"), 1u);
  EXPECT_FALSE(fs::exists(wav));
  auto entry = studio_entry(port_, uuid);
  ASSERT_TRUE(entry);
  // The silence after the sine is passed over, not decoded window by window.
  EXPECT_TRUE(transcript_appears(port_, *entry, 600)) << shell->diagnostics();
  phase("transcribed_s");
}

TEST_F(ShellCapture, ASineRecordingIsThirtyTwoBitFloatWithTheSinesLevel) {
  SineServer sine(home_ / "pulse-home");
  ASSERT_TRUE(sine.ready());
  for (const auto& [key, value] : sine.env()) ::setenv(key.c_str(), value.c_str(), 1);
  desktop_capture::CaptureDeps deps;
  deps.input = desktop_capture::portaudio_input();
  deps.submit = {std::chrono::milliseconds(1000), std::chrono::milliseconds(10)};
  // Port 1 refuses, so the recording stays in the recovery folder to be read.
  desktop_capture::DesktopCapture capture("desktop-t", root(), 1, "", std::move(deps));
  auto started = capture.toggle(true);
  ASSERT_TRUE(started) << started.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto stopped = capture.toggle(true);
  ASSERT_TRUE(stopped) << stopped.error().message();
  const fs::path wav = recovery() / (stopped->entry_id + ".wav");
  ASSERT_TRUE(fs::exists(wav));
  auto kind = voruduv_studio::testing::run_process({"soxi", "-e", wav.string()}, {}, home_.path());
  EXPECT_EQ(kind.out, "Floating Point PCM\n");
  auto bits = voruduv_studio::testing::run_process({"soxi", "-b", wav.string()}, {}, home_.path());
  EXPECT_EQ(bits.out, "32\n");
  auto stat = voruduv_studio::testing::run_process({"sox", wav.string(), "-n", "trim", "0.2", "stat"}, {}, home_.path());
  std::smatch match;
  ASSERT_TRUE(std::regex_search(stat.err, match, std::regex(R"(RMS\s+amplitude:\s+([0-9.]+))"))) << stat.err;
  EXPECT_NEAR(std::stod(match[1]), 0.35, 0.05) << stat.err;
}

}  // namespace
}  // namespace voruduv_shell::testing
