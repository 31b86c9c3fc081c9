#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "desktop_capture/capture.h"
#include "desktop_capture/wav_writer.h"
#include "fakes/fake_audio_input.h"
#include "fakes/fake_studio.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace voruduv_shell::desktop_capture {
namespace {

namespace fs = std::filesystem;
using voruduv_studio::Result;
using testing::FakeAudioInput;
using testing::FakeInputSetup;
using testing::FakeStudio;
using voruduv_studio::testing::TempDir;
namespace files = voruduv_studio::utils::files;

// A clock the test moves by hand, so the 0.5 s rule is judged on exact durations.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  void advance(std::chrono::nanoseconds by) const { *now += by; }
  std::function<std::chrono::steady_clock::time_point()> function() const {
    return [now = now] { return *now; };
  }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Capture : public ::testing::Test {
 protected:
  std::unique_ptr<DesktopCapture> make(FakeInputSetup setup = {}, uint16_t port = 0) {
    input_ = std::make_shared<FakeAudioInput>(std::move(setup));
    CaptureDeps deps;
    deps.input = input_;
    deps.clock = clock_.function();
    deps.submit = {std::chrono::milliseconds(5000), std::chrono::milliseconds(10)};
    return std::make_unique<DesktopCapture>("desktop-test", root_.path(), port ? port : studio_.port(),
                                            "tok", std::move(deps));
  }
  // Records for `length` of clock time, with real buffers arriving meanwhile.
  Result<ToggleResult> record(DesktopCapture& capture, std::chrono::nanoseconds length, bool button = true) {
    auto started = capture.toggle(button);
    if (!started) return started;
    EXPECT_EQ(started->kind, ToggleResult::Kind::kStartedRecording);
    while (input_->buffers() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock_.advance(length);
    return capture.toggle(!button);
  }
  fs::path dir() const { return root_ / "staging" / "desktop-recovery"; }

  TempDir root_;
  FakeStudio studio_;
  ManualClock clock_;
  std::shared_ptr<FakeAudioInput> input_;
};

TEST_F(Capture, OutcomeTableFilesPerResult) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds length;
    int studio_status;
    ToggleResult::Kind kind;
    size_t requests;
    bool wav_kept;
    bool sidecar;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"0.4 s is too short", milliseconds(400), 202, ToggleResult::Kind::kTooShort, 0, false, false},
      {"just under 0.5 s", std::chrono::nanoseconds(499'999'999), 202, ToggleResult::Kind::kTooShort, 0, false, false},
      {"0.5 s is submitted", milliseconds(500), 202, ToggleResult::Kind::kStoppedAndSubmitted, 1, false, false},
      {"a known uuid counts as delivered", milliseconds(900), 409, ToggleResult::Kind::kStoppedAndSubmitted, 1, false, false},
      {"a rejected upload keeps both", milliseconds(900), 401, ToggleResult::Kind::kStoppedAndSubmitted, 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    const size_t before = studio_.requests().size();
    studio_.status = c.studio_status;
    auto capture = make();
    auto result = record(*capture, c.length);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->kind, c.kind);
    EXPECT_FALSE(capture->recording());
    EXPECT_EQ(studio_.requests().size() - before, c.requests);
    std::vector<std::string> want;
    if (c.wav_kept) want.push_back(result->entry_id + ".wav");
    if (c.sidecar) want.insert(want.begin(), result->entry_id + ".recover.json");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(dir()), want);
    if (c.kind == ToggleResult::Kind::kStoppedAndSubmitted) {
      EXPECT_EQ(toggle_result_json(*result),
                "{\"state\":\"submitted\",\"entry_id\":\"" + result->entry_id + "\"}");
    }
  }
}

TEST_F(Capture, UploadCarriesTheStartingSurfaceAndTheSidecarRoundTrips) {
  studio_.status = 500;
  auto capture = make();
  auto result = record(*capture, std::chrono::milliseconds(1250), /*button=*/false);
  ASSERT_TRUE(result);
  auto text = files::read_file(dir() / (result->entry_id + ".recover.json"));
  ASSERT_TRUE(text);
  auto meta = decode_sidecar(*text);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->capture_surface, "desktop_hotkey");
  EXPECT_EQ(meta->duration_s, 1.25);
  EXPECT_EQ(meta->device_id, "desktop-test");
  EXPECT_TRUE(std::regex_match(meta->stardate, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_NE(studio_.requests().back().find("desktop_hotkey"), std::string::npos);
}

TEST_F(Capture, StartFailuresLeaveIdleAndNoWav) {
  struct Case {
    const char* name;
    FakeInputSetup setup;
    std::string message;
  };
  FakeInputSetup none;
  none.has_device = false;
  FakeInputSetup i32;
  i32.config.format = SampleFormat::kI32;
  FakeInputSetup f64;
  f64.config.format = SampleFormat::kF64;
  FakeInputSetup no_config;
  no_config.config_error = "device busy";
  FakeInputSetup no_play;
  no_play.play_error = "stream refused";
  const Case cases[] = {
      {"no device", none, "could not start audio capture: no default input device"},
      {"I32", i32, "could not start audio capture: unsupported sample format I32"},
      {"F64", f64, "could not start audio capture: unsupported sample format F64"},
      {"config", no_config, "could not start audio capture: default input config: device busy"},
      {"play", no_play, "could not start audio capture: stream play: stream refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = make(c.setup);
    auto result = capture->toggle(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().outermost(), c.message);
    EXPECT_FALSE(capture->recording());
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{});
    EXPECT_FALSE(capture->toggle(true));  // the next toggle tries a fresh start
  }
}

TEST_F(Capture, TheWavHoldsEveryBufferAsFloatForEachDeviceFormat) {
  struct Case {
    SampleFormat format;
    uint16_t channels;
    float first;
  };
  const Case cases[] = {{SampleFormat::kF32, 2, 0.25f}, {SampleFormat::kI16, 1, 0.25f},
                        {SampleFormat::kU16, 1, 0.25f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(format_name(c.format));
    studio_.status = 500;  // keep the WAV to read it
    FakeInputSetup setup;
    setup.config = {44100, c.channels, c.format};
    auto capture = make(setup);
    auto result = record(*capture, std::chrono::seconds(1));
    ASSERT_TRUE(result);
    auto wav = files::read_file(dir() / (result->entry_id + ".wav"));
    ASSERT_TRUE(wav);
    ASSERT_GT(wav->size(), kWavHeaderBytes);
    EXPECT_EQ(wav->substr(0, kWavHeaderBytes), wav_header(c.channels, 44100, wav->size() - kWavHeaderBytes));
    EXPECT_EQ((wav->size() - kWavHeaderBytes) % (160 * 4), 0u);  // whole buffers only
    float first = 0;
    std::memcpy(&first, wav->data() + kWavHeaderBytes, 4);
    EXPECT_EQ(first, c.first);
    fs::remove_all(dir());
  }
}

// Caps the size of files this process writes (and ignores the signal that would end it at the
// cap) until the end of the scope.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous_action_);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit capped = previous_;
    capped.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    sigaction(SIGXFSZ, &previous_action_, nullptr);
  }

 private:
  rlimit previous_{};
  struct sigaction previous_action_ {};
};

TEST_F(Capture, SamplesTheFileCannotTakeAreSkippedWithOneWarningPerRecordingAndTheWavSurvives) {
  FakeInputSetup big;
  big.f32 = std::vector<float>(16000, 0.25f);  // a buffer fills the writer's 64 KiB about once
  const size_t cap = kWavHeaderBytes + 64 * 1024;
  voruduv_studio::testing::CapturedLog log;
  for (int recording = 0; recording < 2; ++recording) {
    auto capture = make(big);
    Result<ToggleResult> stopped;
    {
      FileSizeCap capped(cap);
      auto started = capture->toggle(true);
      ASSERT_TRUE(started) << started.error().message();
      // Several flushes past the cap, each refused.
      while (input_->buffers() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      clock_.advance(std::chrono::seconds(1));
      stopped = capture->toggle(true);
    }
    // The last buffer cannot be written either, so the stop reports it; the samples before
    // the cap are on disk.
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().message().starts_with("finalizing WAV")) << stopped.error().message();
    EXPECT_FALSE(capture->recording());
  }
  const std::string text = log.text();
  size_t warnings = 0;
  for (size_t at = text.find("skipping samples the WAV writer refused"); at != std::string::npos;
       at = text.find("skipping samples the WAV writer refused", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << text;
  const auto kept = names_in(dir());
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& name : kept) EXPECT_EQ(fs::file_size(dir() / name), cap) << name;

  // The next launch delivers both, as recordings cut off by a crash.
  make()->drain_recovery();
  EXPECT_EQ(studio_.requests().size(), 2u);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{});
}

TEST_F(Capture, MultipartRequestMatchesTheGolden) {
  fs::create_directories(dir());
  const fs::path wav = dir() / "0f8e8a34-6a39-4d1e-9c2e-1f1f5a0b7c11.wav";
  ASSERT_TRUE(files::write_atomically(wav, "RIFFdata"));
  const UploadMeta meta{"desktop-x", "0f8e8a34-6a39-4d1e-9c2e-1f1f5a0b7c11", "2026-06-01T14:03:27Z", 2.75,
                        "desktop_button"};
  for (const std::string token : {"tok", ""}) {
    ASSERT_TRUE(submit(studio_.port(), token, wav, meta));
    std::string request = studio_.requests().back();
    const std::string marker = "boundary=";
    const size_t at = request.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string boundary = request.substr(at + marker.size(), request.find("\r\n", at) - at - marker.size());
    request = std::regex_replace(request, std::regex(boundary), "BOUNDARY");
    request = std::regex_replace(request, std::regex("Host: 127.0.0.1:\\d+"), "Host: H");
    request = std::regex_replace(request, std::regex("Content-Length: \\d+"), "Content-Length: N");
    auto part = [](const std::string& name, const std::string& value) {
      return "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string expected =
        "POST /upload HTTP/1.1\r\nHost: H\r\nAccept: */*\r\nX-Upload-Token:" + (token.empty() ? "" : " " + token) +
        "\r\nContent-Length: N\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\n\r\n"
        "--BOUNDARY\r\nContent-Disposition: form-data; name=\"audio\"; "
        "filename=\"0f8e8a34-6a39-4d1e-9c2e-1f1f5a0b7c11.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFFdata\r\n" +
        part("device_id", "desktop-x") + part("client_uuid", "0f8e8a34-6a39-4d1e-9c2e-1f1f5a0b7c11") +
        part("stardate", "2026-06-01T14:03:27Z") + part("duration_s", "2.75") + part("mode", "thoughts") +
        part("capture_surface", "desktop_button") + "--BOUNDARY--\r\n";
    EXPECT_EQ(request, expected);
  }
}

TEST_F(Capture, AProxyPointingAtAClosedPortDoesNotStopTheUpload) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  fs::create_directories(dir());
  const fs::path wav = dir() / "a.wav";
  ASSERT_TRUE(files::write_atomically(wav, "x"));
  EXPECT_TRUE(submit(studio_.port(), "t", wav, UploadMeta{"d", "u", "s", 1, "desktop_button"}));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
}

TEST_F(Capture, SubmitTriesTwiceThenReportsTheLastError) {
  fs::create_directories(dir());
  const fs::path wav = dir() / "a.wav";
  ASSERT_TRUE(files::write_atomically(wav, "x"));
  studio_.status = 507;
  auto rejected = submit(studio_.port(), "t", wav, UploadMeta{"d", "u", "s", 1, "desktop_button"},
                         {std::chrono::milliseconds(5000), std::chrono::milliseconds(10)});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "studio rejected upload: HTTP 507");
  EXPECT_EQ(studio_.requests().size(), 2u);
  auto missing = submit(studio_.port(), "t", dir() / "gone.wav", UploadMeta{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("opening WAV for upload")) << missing.error().message();
}

TEST(Sidecar, LayoutAndReadingRules) {
  const UploadMeta meta{"desktop-\"q\"", "u-1", "2026-06-01T14:03:27Z", 3.0, "desktop_hotkey"};
  EXPECT_EQ(encode_sidecar(meta),
            "{\n  \"device_id\": \"desktop-\\\"q\\\"\",\n  \"client_uuid\": \"u-1\",\n  \"stardate\": "
            "\"2026-06-01T14:03:27Z\",\n  \"duration_s\": 3.0,\n  \"capture_surface\": \"desktop_hotkey\"\n}");
  EXPECT_EQ(*decode_sidecar(encode_sidecar(meta)), meta);
  EXPECT_EQ(format_duration(3.0), "3");
  EXPECT_EQ(format_duration(2.75), "2.75");
  EXPECT_EQ(format_duration(0.1 + 0.2), "0.30000000000000004");

  auto no_surface = decode_sidecar(R"({"stardate":"s","duration_s":1,"client_uuid":"u","device_id":"d","x":1})");
  ASSERT_TRUE(no_surface);
  EXPECT_EQ(no_surface->capture_surface, "desktop_button");
  for (const char* bad : {R"({"device_id":"d","client_uuid":"u","stardate":"s"})",
                          R"({"device_id":"d","client_uuid":"u","stardate":"s","duration_s":"1"})",
                          R"({"device_id":"d","device_id":"e","client_uuid":"u","stardate":"s","duration_s":1})",
                          R"({"device_id":"d","client_uuid":"u","stardate":"s","duration_s":1} x)", "[]", "{"}) {
    EXPECT_FALSE(decode_sidecar(bad)) << bad;
  }
}

TEST_F(Capture, DrainResubmitsSidecarsAndAdoptsOrphansAndKeepsWhatItCannotRead) {
  fs::create_directories(dir());
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  const std::string orphan = "33333333-3333-4333-8333-333333333333";
  const std::string tiny = "44444444-4444-4444-8444-444444444444";
  // a: sidecar and WAV, delivered. b: sidecar without its WAV, dropped silently.
  ASSERT_TRUE(files::write_atomically(dir() / (a + ".wav"), "wav-a"));
  ASSERT_TRUE(files::write_atomically(dir() / (a + ".recover.json"),
                                      encode_sidecar({"d", a, "2026-01-01T00:00:00Z", 2, "desktop_hotkey"})));
  ASSERT_TRUE(files::write_atomically(dir() / (b + ".recover.json"),
                                      encode_sidecar({"d", b, "2026-01-01T00:00:00Z", 2, "desktop_button"})));
  ASSERT_TRUE(files::write_atomically(dir() / "broken.recover.json", "{not json"));
  // An orphan cut off mid-recording: header sizes still 0, one second of mono 16 kHz and half a frame.
  std::string samples(16000 * 4 + 2, '\0');
  ASSERT_TRUE(files::write_atomically(dir() / (orphan + ".wav"), wav_header(1, 16000, std::nullopt) + samples));
  ASSERT_TRUE(files::write_atomically(dir() / (tiny + ".wav"),
                                      wav_header(1, 16000, std::nullopt) + std::string(4000 * 4, '\0')));
  ASSERT_TRUE(files::write_atomically(dir() / "notes.txt", "left alone"));
  // What a crash while writing a sidecar leaves: a temporary never read as one.
  const std::string stray = "." + orphan + ".recover.json.tmp-1a2b3c";
  ASSERT_TRUE(files::write_atomically(dir() / stray, "{\"device_id\": \"d\", \"client_uu"));

  auto capture = make();
  {
    voruduv_studio::testing::CapturedLog log;
    capture->drain_recovery();
    // The WAV delivered through its sidecar is not then looked at as an orphan.
    EXPECT_EQ(log.text().find("could not adopt"), std::string::npos) << log.text();
  }
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{stray, "broken.recover.json", "notes.txt"}));
  const auto requests = studio_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("wav-a"), std::string::npos);
  EXPECT_NE(requests[0].find("desktop_hotkey"), std::string::npos);
  EXPECT_NE(requests[1].find("name=\"client_uuid\"\r\n\r\n" + orphan), std::string::npos);
  EXPECT_NE(requests[1].find("name=\"duration_s\"\r\n\r\n1\r\n"), std::string::npos);
  // The adopted WAV was repaired: its sizes count the whole frames present.
  EXPECT_NE(requests[1].find(wav_header(1, 16000, 16000 * 4)), std::string::npos);

  // An unreachable studio keeps an orphan with the sidecar it was given, for the next launch.
  ASSERT_TRUE(files::write_atomically(dir() / (orphan + ".wav"), wav_header(1, 16000, std::nullopt) + samples));
  // Last written at 2026-03-04T05:06:07Z, so its one second began a second before.
  const struct timespec written[2] = {{1772600767, 0}, {1772600767, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / (orphan + ".wav")).c_str(), written, 0), 0);
  auto offline = make({}, 1);
  offline->drain_recovery();
  EXPECT_TRUE(fs::exists(dir() / (orphan + ".wav")));
  auto kept = decode_sidecar(*files::read_file(dir() / (orphan + ".recover.json")));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->duration_s, 1.0);
  EXPECT_EQ(kept->capture_surface, "desktop_button");
  EXPECT_EQ(kept->stardate, "2026-03-04T05:06:06Z");
}

TEST_F(Capture, TheDrainLeavesTheRunningRecordingAlone) {
  auto capture = make();
  ASSERT_TRUE(capture->toggle(true));
  while (input_->buffers() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  capture->drain_recovery();
  EXPECT_EQ(studio_.requests().size(), 0u);
  EXPECT_EQ(names_in(dir()).size(), 1u);
  clock_.advance(std::chrono::seconds(1));
  auto stopped = capture->toggle(true);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(studio_.requests().size(), 1u);
}

}  // namespace
}  // namespace voruduv_shell::desktop_capture
