/*
 * Drives DesktopCapture from toggle to upload with a fake sound input and a loopback HTTP server,
 * and judges it by its results, its status, the files left in staging/desktop-recovery and the
 * bytes the server received. Waits poll a counter or a condition because recording and delivery
 * run on other threads. Two fixtures share this: Capture sets the retry pause so long that one
 * attempt is seen alone, while Deliveries takes its retry options and converter from the test. The
 * remaining tests call the sidecar, WAV header and conversion functions directly.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "desktop_capture/capture.h"
#include "desktop_capture/convert.h"
#include "desktop_capture/wav_writer.h"
#include "fakes/fake_audio_input.h"
#include "fakes/fake_studio.h"
#include "fakes/free_port.h"
#include "worker/audio_decode.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/uuid.h"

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
  // Held by shared pointer so that copies of the clock and the functions made from it read the
  // same time. While nobody moves it, time stands still for the capture, so a duration of 1.25 s
  // expected below cannot come from this clock but from the frames recorded.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  void advance(std::chrono::nanoseconds by) const { *now += by; }
  std::function<std::chrono::steady_clock::time_point()> function() const {
    return [now = now] { return *now; };
  }
};

// How often `needle` stands in `text`.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count: "aa" stands twice
  // in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing directory gives an empty list instead of an exception, so a test
  // can compare against an empty list before anything was recorded. Names that begin with a dot
  // are listed too.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a fresh directory, server, clock and input. Tests keep the DesktopCapture in a
// local variable, so it is destroyed before the server and the directory it uses.
class Capture : public ::testing::Test {
 protected:
  // Replaces input_ as well, so the buffer count starts at 0 for each capture made. Port 0 selects
  // the fixture's own server.
  std::unique_ptr<DesktopCapture> make(FakeInputSetup setup = {}, uint16_t port = 0) {
    input_ = std::make_shared<FakeAudioInput>(std::move(setup));
    CaptureDeps deps;
    deps.input = input_;
    deps.clock = clock_.function();
    // No second attempt within a test: each case sees the first one alone.
    deps.submit = {std::chrono::milliseconds(5000), std::chrono::milliseconds(60000)};
    return std::make_unique<DesktopCapture>("desktop-test", root_.path(), port ? port : studio_.port(),
                                            "tok", std::move(deps));
  }
  // Records `buffers` buffers of the fake input (160 frames each), then stops and waits for the
  // first delivery attempt of the memo.
  Result<ToggleResult> record(DesktopCapture& capture, int buffers, bool button = true) {
    // The count runs over every stream of this input, so the growth since here tells how much this
    // recording got. With a limited input, `buffers` must not exceed what the limit allows, or the
    // wait below does not end.
    const int before = input_->buffers();
    auto started = capture.toggle(button);
    if (!started) return started;
    EXPECT_EQ(started->kind, ToggleResult::Kind::kStartedRecording);
    while (input_->buffers() - before < buffers) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Stopping from the other surface than the start lets a test tell which of the two the memo
    // reports.
    auto stopped = capture.toggle(!button);
    // A recording judged too short has no delivery to wait for.
    if (stopped && stopped->kind == ToggleResult::Kind::kStoppedAndSubmitted) settle(capture, stopped->entry_id);
    return stopped;
  }
  static void settle(DesktopCapture& capture, const std::string& uuid) {
    capture.delivery().wait_first_attempt(uuid, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }
  // Waits until the studio has seen `count` requests.
  bool requests_reach(size_t count) {
    // Gives up after 20 s, so a request that does not come shows as a failed expectation and not
    // as a hanging test. The count read after the loop decides.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (studio_.requests().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return studio_.requests().size() >= count;
  }
  // A fake input that stops after `buffers` buffers, so a recording holds exactly that many.
  static FakeInputSetup limited(int buffers) {
    // With 160 frames a buffer at 16 kHz, 50 buffers are exactly 0.5 s of sound, though they
    // arrive much faster, with a pause of 1 ms between them.
    FakeInputSetup setup;
    setup.buffer_limit = buffers;
    setup.period = std::chrono::milliseconds(1);
    return setup;
  }
  fs::path dir() const { return root_ / "staging" / "desktop-recovery"; }
  bool names_reach(const std::vector<std::string>& want) const {
    // A delivered memo's files go after the server's answer, so the directory can lag behind
    // requests_reach and needs a wait of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (names_in(dir()) != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return names_in(dir()) == want;
  }

  TempDir root_;
  FakeStudio studio_;
  ManualClock clock_;
  std::shared_ptr<FakeAudioInput> input_;
};

// Runs one recording per row and checks the outcome, the requests and the files together. The
// length comes from the buffers: 49 of them are 49 x 160 = 7840 frames or 0.49 s, too short, while
// 50 are 8000 frames or 0.5 s, which is just long enough.
TEST_F(Capture, OutcomeTableFilesPerResult) {
  struct Case {
    const char* name;
    int buffers;  // of 10 ms each
    int studio_status;
    ToggleResult::Kind kind;
    size_t requests;
    bool wav_kept;
    bool sidecar;
  };
  const Case cases[] = {
      {"0.4 s is too short", 40, 202, ToggleResult::Kind::kTooShort, 0, false, false},
      {"just under 0.5 s", 49, 202, ToggleResult::Kind::kTooShort, 0, false, false},
      {"0.5 s is submitted", 50, 202, ToggleResult::Kind::kStoppedAndSubmitted, 1, false, false},
      {"a known uuid counts as delivered", 90, 409, ToggleResult::Kind::kStoppedAndSubmitted, 1, false, false},
      {"a rejected upload keeps both, for a later attempt", 90, 401, ToggleResult::Kind::kStoppedAndSubmitted, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one directory and one server, so files left by the row before are removed
    // here and requests are counted from this row's start.
    fs::remove_all(dir());
    const size_t before = studio_.requests().size();
    studio_.status = c.studio_status;
    auto capture = make(limited(c.buffers));
    auto result = record(*capture, c.buffers);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->kind, c.kind);
    EXPECT_FALSE(capture->recording());
    EXPECT_EQ(studio_.requests().size() - before, c.requests);
    // A refusal no retry changes (401 here) is kept as well, shown as refused, not as waiting.
    EXPECT_EQ(capture->status().undelivered + capture->status().refused, c.wav_kept ? 1u : 0u);
    // After a delivery or a too-short verdict neither file stays; after a refused upload both do.
    // Sorted, the sidecar comes first, as ".recover.json" is before ".wav".
    std::vector<std::string> want;
    if (c.wav_kept) want.push_back(result->entry_id + ".wav");
    if (c.sidecar) want.insert(want.begin(), result->entry_id + ".recover.json");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(dir()), want);
    if (c.kind == ToggleResult::Kind::kStoppedAndSubmitted) {
      // The JSON says "submitted" for the refused row too: it reports that the memo was handed to
      // delivery, not that the server took it.
      EXPECT_EQ(toggle_result_json(*result),
                "{\"state\":\"submitted\",\"entry_id\":\"" + result->entry_id + "\"}");
    }
  }
}

// An answer of 500 makes the delivery fail, so the sidecar is still on disk to be read. The
// recording starts from the hotkey and is stopped with the button, so finding desktop_hotkey in
// both the sidecar and the request shows that the start decides.
TEST_F(Capture, UploadCarriesTheStartingSurfaceAndTheSidecarRoundTrips) {
  studio_.status = 500;
  auto capture = make(limited(125));
  auto result = record(*capture, 125, /*button=*/false);
  ASSERT_TRUE(result);
  auto text = files::read_file(dir() / (result->entry_id + ".recover.json"));
  ASSERT_TRUE(text);
  auto meta = decode_sidecar(*text);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->capture_surface, "desktop_hotkey");
  // 125 x 160 / 16000 is 1.25, which a double holds exactly, so a plain equality is enough.
  EXPECT_EQ(meta->duration_s, 1.25);
  EXPECT_EQ(meta->device_id, "desktop-test");
  EXPECT_TRUE(std::regex_match(meta->stardate, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_NE(studio_.requests().back().find("desktop_hotkey"), std::string::npos);
}

// Fails the start for a different cause in each row: no device, two formats the capture does not
// take, the configuration query, and play(). The error carries a common prefix plus its own cause,
// and afterwards the capture is idle with no file in the directory.
TEST_F(Capture, StartFailuresLeaveIdleAndNoWav) {
  struct Case {
    const char* name;
    FakeInputSetup setup;
    std::string message;
  };
  FakeInputSetup none;
  none.has_device = false;
  FakeInputSetup i32;
  // The fake's stream would play this format as float without complaint, so the refusal has to
  // come from the capture itself.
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
    // The owner is told what to check, not the library's words.
    EXPECT_EQ(failure_words(result.error()),
              "No sound input was found. Check that a microphone is plugged in and switched on, and "
              "that the sound server (PulseAudio or PipeWire) is running.");
    EXPECT_FALSE(capture->recording());
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{});
    EXPECT_FALSE(capture->toggle(true));  // the next toggle tries a fresh start
  }
}

// Records 300 buffers in each row's format and compares the header, the size and the first sample
// of the WAV that a failed upload leaves behind.
TEST_F(Capture, TheWavHoldsEveryBufferAsFloatForEachDeviceFormat) {
  struct Case {
    SampleFormat format;
    uint16_t channels;
    float first;
  };
  // The fake's three fixed buffers hold the same level: 8192 / 32768 and (40960 - 32768) / 32768
  // both give 0.25, so the rows expect the same first sample. In the stereo row the mean of two
  // equal channels is 0.25 again.
  const Case cases[] = {{SampleFormat::kF32, 2, 0.25f}, {SampleFormat::kI16, 1, 0.25f},
                        {SampleFormat::kU16, 1, 0.25f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(format_name(c.format));
    studio_.status = 500;  // keep the WAV to read it
    FakeInputSetup setup;
    setup.config = {44100, c.channels, c.format};
    // A buffer holds 160 samples, not frames, so in stereo it is 80 frames: 300 x 80 = 24000
    // frames, or 0.544 s at 44100 Hz.
    setup.buffer_limit = 300;  // over half a second even as stereo
    setup.period = std::chrono::milliseconds(1);
    auto capture = make(setup);
    auto result = record(*capture, 300);
    ASSERT_TRUE(result);
    auto wav = files::read_file(dir() / (result->entry_id + ".wav"));
    ASSERT_TRUE(wav);
    // Has to end the test on failure: with a shorter file the unsigned subtractions below would
    // wrap round.
    ASSERT_GT(wav->size(), kWavHeaderBytes);
    // One channel whatever the device has: each frame is the mean of its channels.
    EXPECT_EQ(wav->substr(0, kWavHeaderBytes), wav_header(1, 44100, wav->size() - kWavHeaderBytes));
    // One 4-byte float is kept per frame, so stereo gives 300 x 160 / 2 x 4 = 96000 bytes and mono
    // 192000. A lost buffer would show as 320 bytes less in stereo and 640 in mono.
    EXPECT_EQ(wav->size() - kWavHeaderBytes, 300u * 160 / c.channels * 4);  // every buffer
    auto meta = decode_sidecar(*files::read_file(dir() / (result->entry_id + ".recover.json")));
    ASSERT_TRUE(meta);
    EXPECT_DOUBLE_EQ(meta->duration_s, 300.0 * 160 / c.channels / 44100);
    // Copied rather than cast, since the sample's bytes inside the string need not be aligned for
    // a float.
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
  // The signal is ignored before the limit is set, so no write can meet the cap while SIGXFSZ
  // would still end the process; past the cap a write then fails with EFBIG. The limit holds for
  // the whole process, so it also reaches the threads that write the recording.
  explicit FileSizeCap(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous_action_);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit capped = previous_;
    // Just the soft limit is lowered. The hard one stays, so the destructor may raise the limit
    // again without privileges.
    capped.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    // Undone in reverse order: the cap goes first, while the signal is still ignored.
    setrlimit(RLIMIT_FSIZE, &previous_);
    sigaction(SIGXFSZ, &previous_action_, nullptr);
  }

 private:
  rlimit previous_{};
  struct sigaction previous_action_ {};
};

// Records twice under a file size cap. The refused samples are logged once per recording however
// many writes fail, the stop returns the finalizing error, and the file keeps what fitted, which a
// later launch can deliver.
TEST_F(Capture, SamplesTheFileCannotTakeAreSkippedWithOneWarningPerRecordingAndTheWavSurvives) {
  FakeInputSetup big;
  // 16000 floats are 64000 bytes, a little less than 65536, so the second buffer already overfills
  // the writer's memory.
  big.f32 = std::vector<float>(16000, 0.25f);  // a buffer fills the writer's 64 KiB about once
  // Room for the header and one full flush: the first 64 KiB reach the file and what follows does
  // not.
  const size_t cap = kWavHeaderBytes + 64 * 1024;
  voruduv_studio::testing::CapturedLog log;
  for (int recording = 0; recording < 2; ++recording) {
    // A new capture brings a new input, so the wait for 8 buffers below starts from 0 in both
    // rounds.
    auto capture = make(big);
    Result<ToggleResult> stopped;
    {
      FileSizeCap capped(cap);
      auto started = capture->toggle(true);
      ASSERT_TRUE(started) << started.error().message();
      // Several flushes past the cap, each refused.
      while (input_->buffers() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Still under the cap, since the stop writes the last samples and must fail on them as well.
      // The cap is lifted before the later launch, which has to work on the files normally.
      stopped = capture->toggle(true);
    }
    // The last buffer cannot be written either, so the stop reports it; the samples before
    // the cap are on disk.
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().message().starts_with("finalizing WAV")) << stopped.error().message();
    EXPECT_FALSE(capture->recording());
  }
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "skipping samples the WAV writer refused"), 2u) << text;
  const auto kept = names_in(dir());
  // One file per recording: a failed stop leaves the WAV alone, without a sidecar, which would
  // have added to the count.
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& name : kept) EXPECT_EQ(fs::file_size(dir() / name), cap) << name;

  // The next launch delivers both, as recordings cut off by a crash.
  auto next = make();
  // Each file holds 65536 / 4 = 16384 frames, about 1.02 s at 16 kHz and so above the half second,
  // which makes both worth sending.
  next->drain_recovery();
  EXPECT_TRUE(requests_reach(2));
  EXPECT_TRUE(names_reach(std::vector<std::string>{}));
}

// Compares the whole request as text, so the order of headers and parts and each line end count.
// The boundary, the port and the length are not known beforehand and are replaced by fixed words
// before the comparison.
TEST_F(Capture, MultipartRequestMatchesTheGolden) {
  fs::create_directories(dir());
  const fs::path wav = dir() / "0f8e8a34-6a39-4d1e-9c2e-1f1f5a0b7c11.wav";
  // Eight bytes that are no real recording: submit sends the file as it stands, without reading it
  // as audio.
  ASSERT_TRUE(files::write_atomically(wav, "RIFFdata"));
  const UploadMeta meta{"desktop-x", "0f8e8a34-6a39-4d1e-9c2e-1f1f5a0b7c11", "2026-06-01T14:03:27Z", 2.75,
                        "desktop_button"};
  // An empty token still sends the X-Upload-Token header, with nothing after the colon.
  for (const std::string token : {"tok", ""}) {
    ASSERT_TRUE(submit(studio_.port(), token, wav, meta));
    std::string request = studio_.requests().back();
    const std::string marker = "boundary=";
    const size_t at = request.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The value runs from behind the marker to the end of the header line. With the marker at 200
    // and the line end at 240 it is 240 - 200 - 9 = 31 characters long.
    const std::string boundary = request.substr(at + marker.size(), request.find("\r\n", at) - at - marker.size());
    request = std::regex_replace(request, std::regex(boundary), "BOUNDARY");
    request = std::regex_replace(request, std::regex("Host: 127.0.0.1:\\d+"), "Host: H");
    request = std::regex_replace(request, std::regex("Content-Length: \\d+"), "Content-Length: N");
    // Text parts carry no Content-Type of their own, unlike the audio part.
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

// Nothing is expected to listen on port 1, so an upload sent through that proxy would fail;
// success shows that the variables are not obeyed for the loopback server. They hold for the whole
// process, so they are removed again at the end for the tests that follow.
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
  // The pause between the tries is cut to 10 ms here to keep the test short. Both tries meet the
  // 507, so two requests arrive and the error names that status.
  auto rejected = submit(studio_.port(), "t", wav, UploadMeta{"d", "u", "s", 1, "desktop_button"},
                         {std::chrono::milliseconds(5000), std::chrono::milliseconds(10)});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "studio rejected upload: HTTP 507");
  EXPECT_EQ(studio_.requests().size(), 2u);
  // Fails on opening the file, before there is anything to send, so the error names that step and
  // not an HTTP status.
  auto missing = submit(studio_.port(), "t", dir() / "gone.wav", UploadMeta{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("opening WAV for upload")) << missing.error().message();
}

// Pins the sidecar's exact text, since a file written by one launch is read by a later one. The
// duration stands there as 3.0, while format_duration drops the needless fraction and gives 3.
TEST(Sidecar, LayoutAndReadingRules) {
  const UploadMeta meta{"desktop-\"q\"", "u-1", "2026-06-01T14:03:27Z", 3.0, "desktop_hotkey"};
  EXPECT_EQ(encode_sidecar(meta),
            "{\n  \"device_id\": \"desktop-\\\"q\\\"\",\n  \"client_uuid\": \"u-1\",\n  \"stardate\": "
            "\"2026-06-01T14:03:27Z\",\n  \"duration_s\": 3.0,\n  \"capture_surface\": \"desktop_hotkey\"\n}");
  EXPECT_EQ(*decode_sidecar(encode_sidecar(meta)), meta);
  EXPECT_EQ(format_duration(3.0), "3");
  EXPECT_EQ(format_duration(2.75), "2.75");
  // 0.1 + 0.2 is not the double nearest to 0.3, and the text has to keep the difference, so that
  // reading it back gives the same value.
  EXPECT_EQ(format_duration(0.1 + 0.2), "0.30000000000000004");

  // Key order is free, an unknown key is passed over and a missing surface becomes desktop_button.
  auto no_surface = decode_sidecar(R"({"stardate":"s","duration_s":1,"client_uuid":"u","device_id":"d","x":1})");
  ASSERT_TRUE(no_surface);
  EXPECT_EQ(no_surface->capture_surface, "desktop_button");
  // In order: a required key missing, a duration given as text, a key given twice, text after the
  // object, a value that is not an object, and an object left open.
  for (const char* bad : {R"({"device_id":"d","client_uuid":"u","stardate":"s"})",
                          R"({"device_id":"d","client_uuid":"u","stardate":"s","duration_s":"1"})",
                          R"({"device_id":"d","device_id":"e","client_uuid":"u","stardate":"s","duration_s":1})",
                          R"({"device_id":"d","client_uuid":"u","stardate":"s","duration_s":1} x)", "[]", "{"}) {
    EXPECT_FALSE(decode_sidecar(bad)) << bad;
  }
}

// Fills the directory with the leavings of earlier runs and drains it once. Two memos must be
// sent, one through its sidecar and the orphan with details worked out from its WAV, while files
// the drain cannot use stay where they are. The last part repeats the orphan without a reachable
// server.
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
  // The nullopt size writes the header of a recording not yet finished. Of the 64002 bytes after
  // it, 64000 are 16000 whole frames and the last 2 belong to no full frame.
  ASSERT_TRUE(files::write_atomically(dir() / (orphan + ".wav"), wav_header(1, 16000, std::nullopt) + samples));
  // 4000 frames are 0.25 s, under the half second, so this one is neither sent nor kept: it is
  // missing from both lists checked below.
  ASSERT_TRUE(files::write_atomically(dir() / (tiny + ".wav"),
                                      wav_header(1, 16000, std::nullopt) + std::string(4000 * 4, '\0')));
  ASSERT_TRUE(files::write_atomically(dir() / "notes.txt", "left alone"));
  // What a crash while writing a sidecar leaves: a temporary never read as one.
  const std::string stray = "." + orphan + ".recover.json.tmp-1a2b3c";
  // The name ends in a temporary suffix and not in .recover.json, and its JSON breaks off in the
  // middle, so it must not be taken for the orphan's sidecar.
  ASSERT_TRUE(files::write_atomically(dir() / stray, "{\"device_id\": \"d\", \"client_uu"));

  auto capture = make();
  {
    voruduv_studio::testing::CapturedLog log;
    capture->drain_recovery();
    EXPECT_TRUE(requests_reach(2));
    // The WAV delivered through its sidecar is not then looked at as an orphan.
    EXPECT_EQ(log.text().find("could not adopt"), std::string::npos) << log.text();
  }
  // The temporary, the unreadable sidecar and the foreign file stay. The sidecar of b and the tiny
  // WAV are gone along with the two delivered memos.
  EXPECT_TRUE(names_reach({stray, "broken.recover.json", "notes.txt"})) << ::testing::PrintToString(names_in(dir()));
  auto requests = studio_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Delivered in either order.
  if (requests[0].find("wav-a") == std::string::npos) std::swap(requests[0], requests[1]);
  EXPECT_NE(requests[0].find("wav-a"), std::string::npos);
  EXPECT_NE(requests[0].find("desktop_hotkey"), std::string::npos);
  EXPECT_NE(requests[1].find("name=\"client_uuid\"\r\n\r\n" + orphan), std::string::npos);
  // The two spare bytes do not count: 64000 / 4 / 16000 is 1, sent without a fraction.
  EXPECT_NE(requests[1].find("name=\"duration_s\"\r\n\r\n1\r\n"), std::string::npos);
  // The adopted WAV was repaired: its sizes count the whole frames present.
  EXPECT_NE(requests[1].find(wav_header(1, 16000, 16000 * 4)), std::string::npos);

  // An unreachable studio keeps an orphan with the sidecar it was given, for the next launch.
  ASSERT_TRUE(files::write_atomically(dir() / (orphan + ".wav"), wav_header(1, 16000, std::nullopt) + samples));
  // Last written at 2026-03-04T05:06:07Z, so its one second began a second before.
  const struct timespec written[2] = {{1772600767, 0}, {1772600767, 0}};
  // The two entries are access and modification time. An orphan has no record of its start, so
  // that is worked out as the last write less the length: 05:06:07 less 1 s is the 05:06:06
  // expected below.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / (orphan + ".wav")).c_str(), written, 0), 0);
  // Nothing is expected to listen on port 1, so the attempt fails and the sidecar made for the
  // orphan stays to be read.
  auto offline = make({}, 1);
  offline->drain_recovery();
  settle(*offline, orphan);
  EXPECT_TRUE(fs::exists(dir() / (orphan + ".wav")));
  auto kept = decode_sidecar(*files::read_file(dir() / (orphan + ".recover.json")));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->duration_s, 1.0);
  EXPECT_EQ(kept->capture_surface, "desktop_button");
  EXPECT_EQ(kept->stardate, "2026-03-04T05:06:06Z");
}

// While it runs, a recording is a WAV without a sidecar, which is just what an orphan looks like,
// so the drain has to tell the two apart and pass over the running one.
TEST_F(Capture, TheDrainLeavesTheRunningRecordingAlone) {
  auto capture = make();
  ASSERT_TRUE(capture->toggle(true));
  while (input_->buffers() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  capture->drain_recovery();
  // Leaves time for a wrong delivery to show, since no event marks that nothing happens.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(studio_.requests().size(), 0u);
  EXPECT_EQ(names_in(dir()).size(), 1u);
  while (input_->buffers() < 60) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // 60 buffers are 0.6 s, long enough to be submitted, so the request awaited below shows that the
  // drain did the recording no harm.
  auto stopped = capture->toggle(true);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(requests_reach(1));
}

}  // namespace
}  // namespace voruduv_shell::desktop_capture

namespace voruduv_shell::desktop_capture {
namespace {

using testing::FakeAudioInput;
using testing::FakeInputSetup;
using testing::FakeStudio;
using voruduv_studio::testing::TempDir;
namespace files = voruduv_studio::utils::files;

// A float WAV as the recorder writes it, of a sine at `hz` and amplitude `peak` on every channel.
std::string sine_wav(uint32_t rate, uint16_t channels, double seconds, double hz, float peak) {
  // Frames, not samples: 44100 Hz for 2 s gives 88200, each with one 4-byte float per channel.
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::string data(frames * channels * 4, '\0');
  for (size_t i = 0; i < frames; ++i) {
    const float value = peak * static_cast<float>(std::sin(2 * M_PI * hz * double(i) / rate));
    // The channels carry the same value, so mixing them down to their mean leaves level and pitch
    // as they were.
    for (uint16_t c = 0; c < channels; ++c) std::memcpy(&data[(i * channels + c) * 4], &value, 4);
  }
  return wav_header(channels, rate, static_cast<uint32_t>(data.size())) + data;
}

// Converts a two-second 440 Hz tone at several rates and channel counts, decodes it with the
// studio's decoder and compares length, level and pitch, so a wrong resampling ratio or a swapped
// channel count would show. File mode and size are checked on the way.
TEST(SpeechConversion, AnyRateAndChannelsBecomeOpusThatDecodesToTheSameSpeech) {
  TempDir dir;
  struct Case {
    uint32_t rate;
    uint16_t channels;
  };
  for (const Case c : {Case{48000, 2}, Case{44100, 1}, Case{16000, 1}, Case{22050, 2}}) {
    SCOPED_TRACE(std::to_string(c.rate) + "x" + std::to_string(c.channels));
    ASSERT_TRUE(files::write_atomically(dir / "in.wav", sine_wav(c.rate, c.channels, 2.0, 440, 0.5f)));
    auto made = convert_for_upload(dir / "in.wav", dir / "out.ogg");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(fs::status(dir / "out.ogg").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // At about 4 000 bytes a second, the studio's 24-hour bound fits its 512 MiB upload limit.
    const auto bytes = fs::file_size(dir / "out.ogg");
    // Allows 2 x 4000 x 1.25 + 4096 = 14096 bytes for the two seconds. The next check is the
    // tighter one: 512 MiB over 86400 s leaves about 6213 bytes a second, or 12427 for two.
    EXPECT_LT(bytes, 2 * 4000 * 1.25 + 4096);
    EXPECT_LT(bytes / 2.0 * 24 * 3600, double(uint64_t{512} << 20));
    auto decoded = voruduv_studio::worker::audio::decode_to_16khz_mono(dir / "out.ogg");
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_NEAR(double(decoded->size()), 32000, 320);  // two seconds, within one Opus frame
    // The sine keeps its level and its pitch (zero crossings), away from the edges.
    double energy = 0;
    int crossings = 0;
    float last = 0;
    // At 16 kHz this leaves out the first 0.1 s and, of 32000 samples, the last 2000 or 0.125 s.
    const size_t from = 1600, to = 30000;
    for (size_t i = from; i < to && i < decoded->size(); ++i) {
      const float v = (*decoded)[i];
      energy += double(v) * v;
      // A change of sign between neighbours is one crossing. The first sample has no neighbour
      // before it and is passed over.
      if (i > from && (last < 0) != (v < 0)) ++crossings;
      last = v;
    }
    const double rms = std::sqrt(energy / double(to - from));
    // A sine of peak 0.5 has a root mean square of 0.5 / sqrt(2), about 0.354.
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.03);
    // A sine crosses zero twice a period: the 28400 samples are 1.775 s, and about 1562 crossings
    // in that time make 1562 / 1.775 / 2 = 440 Hz.
    EXPECT_NEAR(crossings / (double(to - from) / 16000) / 2, 440, 5);
  }
  // What is not a recording of the shell is refused, not sent half-read.
  ASSERT_TRUE(files::write_atomically(dir / "bad.wav", "RIFF...."));
  EXPECT_FALSE(convert_for_upload(dir / "bad.wav", dir / "out2.ogg"));
}

// Past the 4 GiB that the size fields hold, nothing is cut: the fields say "more" and readers go
// by the file's length. A sparse file stands for six hours of samples.
TEST(WavPastFourGiB, SizesSayMoreAndTheLengthTellsTheRest) {
  TempDir dir;
  const fs::path wav = dir / "long.wav";
  // 5 GiB and three float frames: past what 32 bits hold, and a multiple of 4, so the repair finds
  // no partial frame to cut off.
  const uint64_t data = (uint64_t{5} << 30) + 4 * 3;
  ASSERT_TRUE(files::write_atomically(wav, wav_header(1, 48000, std::nullopt)));
  // Growing the file writes no samples, so the 5 GiB take hardly any disk space where the file
  // system supports sparse files.
  fs::resize_file(wav, kWavHeaderBytes + data);
  auto info = repair_wav_sizes(wav);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->data_bytes, data);
  EXPECT_EQ(fs::file_size(wav), kWavHeaderBytes + data);
  std::string header(kWavHeaderBytes, '\0');
  std::ifstream(wav, std::ios::binary).read(header.data(), kWavHeaderBytes);
  const std::string* head = &header;
  EXPECT_EQ(*head, wav_header(1, 48000, data));
  // Bytes 4 to 7 are the RIFF size and 64 to 67 the size of the data. Four FF bytes are the
  // largest 32-bit value, used here as the mark for more.
  EXPECT_EQ(head->substr(4, 4), std::string(4, '\xFF'));
  EXPECT_EQ(head->substr(64, 4), std::string(4, '\xFF'));
  // 1000 is 0x3E8, stored low byte first. The explicit length of 4 is needed because the literal
  // contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(wav_header(1, 48000, uint64_t{1000}).substr(64, 4), std::string("\xE8\x03\0\0", 4));
}

// Follows a memo after its stop through retries, refusals, conversion and later runs on the same
// directory. No clock is passed in, and the tests choose the retry pauses and, where needed, the
// converter.
class Deliveries : public ::testing::Test {
 protected:
  std::unique_ptr<DesktopCapture> make(uint16_t port, SubmitOptions options,
                                       Delivery::Converter convert = convert_for_upload) {
    FakeInputSetup setup;
    // 80 buffers of 10 ms make a memo of 0.8 s, above the half second, while the short period
    // delivers them in less time than that.
    setup.buffer_limit = 80;
    setup.period = std::chrono::milliseconds(1);
    input_ = std::make_shared<FakeAudioInput>(setup);
    CaptureDeps deps;
    deps.input = input_;
    deps.submit = options;
    deps.convert = std::move(convert);
    return std::make_unique<DesktopCapture>("desktop-test", root_.path(), port, "tok", std::move(deps));
  }
  // Returns right after the stop without waiting for a delivery, so a test can look at the memo
  // while its first attempt is under way. The wait goes by the input's total count and not by its
  // growth, so this fits one recording per make(). An empty string means the stop failed.
  std::string record(DesktopCapture& capture) {
    EXPECT_TRUE(capture.toggle(true));
    while (input_->buffers() < 80) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto stopped = capture.toggle(true);
    EXPECT_TRUE(stopped);
    return stopped ? stopped->entry_id : "";
  }
  fs::path dir() const { return root_ / "staging" / "desktop-recovery"; }

  TempDir root_;
  std::shared_ptr<FakeAudioInput> input_;
};

// The port is picked while nothing listens on it, so attempts are refused until a server starts
// there later in the test. Nothing tells the capture about that server; it has to find it by
// retrying.
TEST_F(Deliveries, AMemoRefusedWhileTheStudioIsDownLandsOnceItIsBackWithoutARestart) {
  const uint16_t port = voruduv_studio::testing::free_port();
  auto capture = make(port, {std::chrono::milliseconds(2000), std::chrono::milliseconds(50),
                             std::chrono::milliseconds(400)});
  const std::string uuid = record(*capture);
  ASSERT_FALSE(uuid.empty());
  // Made private from the first sample on.
  for (const std::string& name : {uuid + ".wav", uuid + ".recover.json"}) {
    // Both files are sure to be here still, as no attempt can succeed before the server exists.
    EXPECT_EQ(fs::status(dir() / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  capture->delivery().wait_first_attempt(uuid, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few refused attempts
  EXPECT_EQ(capture->status().undelivered, 1u);
  EXPECT_TRUE(fs::exists(dir() / (uuid + ".wav")));

  FakeStudio studio(port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (capture->status().undelivered > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(capture->status().undelivered, 0u);
  // Exactly one: the refused attempts reached no server, and a memo once delivered is not sent
  // again.
  ASSERT_EQ(studio.requests().size(), 1u);
  EXPECT_NE(studio.requests()[0].find("name=\"client_uuid\"\r\n\r\n" + uuid), std::string::npos);
  EXPECT_FALSE(fs::exists(dir() / (uuid + ".wav")));
  EXPECT_FALSE(fs::exists(dir() / (uuid + ".recover.json")));
}

// Covers the time between a stop and the end of its first delivery attempt, then delivers the memo
// in a second run on the same directory.
TEST_F(Deliveries, APressWhileTheStopIsSavingStartsNothingAndTheOverLimitMemoIsSentConverted) {
  // A studio that takes connections and never answers holds the first attempt.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(silent, 16);
  // Nobody calls accept on this socket. The kernel completes connections from the backlog by
  // itself, so the upload connects and then waits for an answer until its time limit ends the
  // attempt.
  socklen_t size = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  SubmitOptions options{std::chrono::milliseconds(1500), std::chrono::milliseconds(50), std::chrono::milliseconds(200)};
  // Any recording is larger than 0 bytes, so even this short memo is converted before it is sent.
  options.convert_above_bytes = 0;
  {
    // The enclosing scope ends this capture, so the next one on the same directory starts like a
    // new launch.
    auto capture = make(ntohs(address.sin_port), options);
    const std::string uuid = record(*capture);
    // The saving state lasts until the first attempt ends, which the silent server holds up. A
    // press in that time gives an error and not a new recording.
    EXPECT_TRUE(capture->status().saving);
    auto pressed = capture->toggle(true);
    ASSERT_FALSE(pressed);
    EXPECT_NE(pressed.error().message().find("still saving"), std::string::npos);
    EXPECT_FALSE(capture->recording());
    capture->delivery().wait_first_attempt(uuid, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_FALSE(capture->status().saving);
    EXPECT_EQ(capture->status().undelivered, 1u);
  }
  ::close(silent);

  // The next run delivers it, converted, and keeps nothing behind.
  FakeStudio studio;
  auto capture = make(studio.port(), options);
  capture->drain_recovery();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (studio.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(studio.requests().size(), 1u);
  EXPECT_NE(studio.requests()[0].find("Content-Type: audio/ogg"), std::string::npos);
  EXPECT_NE(studio.requests()[0].find(".ogg\""), std::string::npos);
  // Ogg pages begin with these four letters, so the body is converted audio and not just labelled
  // so.
  EXPECT_NE(studio.requests()[0].find("OggS"), std::string::npos);
  // The server stores a request before it answers, so the files may still be there at this point.
  // This second wait shares the deadline of the first.
  while (capture->status().undelivered > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(names_in(dir()).empty()) << ::testing::PrintToString(names_in(dir()));
  // Converted copies live in a directory apart from the recordings, and none may stay after the
  // delivery.
  EXPECT_TRUE(names_in(root_ / "staging" / "desktop-upload").empty());
}

// Takes one memo through three runs on the same directory: a server that answers 413, one that
// answers 503 and one that accepts. The log is captured across the three, so the single conversion
// line at the end shows that the later runs reused the first run's copy.
TEST_F(Deliveries, ARefusalNoRetryChangesIsShownAndNotRetriedAndTheCopyIsConvertedOnce) {
  voruduv_studio::testing::CapturedLog log;
  SubmitOptions options{std::chrono::milliseconds(2000), std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
  options.convert_above_bytes = 0;
  std::string uuid;
  {
    FakeStudio studio;
    studio.status = 413;
    auto capture = make(studio.port(), options);
    uuid = record(*capture);
    ASSERT_FALSE(uuid.empty());
    capture->delivery().wait_first_attempt(uuid, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    // Back-offs of 20 and 40 ms would have made many attempts in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(studio.requests().size(), 1u);
    const CaptureStatus status = capture->status();
    // A refused memo leaves the undelivered count and moves to the refused one, with its files
    // kept.
    EXPECT_EQ(status.undelivered, 0u);
    EXPECT_EQ(status.refused, 1u);
    EXPECT_NE(status.refusal.find("HTTP 413"), std::string::npos) << status.refusal;
    EXPECT_NE(status.refusal.find("larger than the studio's upload limit"), std::string::npos) << status.refusal;
    EXPECT_TRUE(fs::exists(dir() / (uuid + ".wav")));
    EXPECT_TRUE(fs::exists(dir() / (uuid + ".recover.json")));
  }
  // A transient failure keeps the converted copy for the next attempt.
  {
    FakeStudio studio;
    studio.status = 503;
    auto capture = make(studio.port(), options);
    // The refusal does not carry over to a new run: the drain tries the memo again. A 503 counts
    // as passing, so the tries go on by themselves and three of them are seen here.
    capture->drain_recovery();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (studio.requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(studio.requests().size(), 3u);
    EXPECT_EQ(capture->status().refused, 0u);
  }
  // The next launch sends the kept copy, and everything goes once the studio has it.
  FakeStudio studio;
  auto capture = make(studio.port(), options);
  capture->drain_recovery();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (capture->status().undelivered > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(studio.requests().size(), 1u);
  EXPECT_TRUE(names_in(dir()).empty()) << ::testing::PrintToString(names_in(dir()));
  EXPECT_TRUE(names_in(root_ / "staging" / "desktop-upload").empty());
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "recording converted for upload"), 1u) << text;
}

// A memo recorded while a long one is being converted reaches the studio without waiting for
// that conversion, which then goes on to deliver the long one.
TEST_F(Deliveries, AShortMemoIsDeliveredWhileALongOneConverts) {
  FakeStudio studio;
  // Declared before the capture so that they outlive it: the converter below uses them by
  // reference from another thread.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> conversions{0};
  SubmitOptions options{std::chrono::milliseconds(2000), std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
  // 100 KiB lies between the two memos: the long one has 48000 x 2 x 4 = 384000 bytes of samples
  // and is converted, the short one has 16000 x 4 = 64000 and is sent as it is.
  options.convert_above_bytes = 100 * 1024;
  auto capture = make(studio.port(), options, [&](const fs::path& source, const fs::path& target) {
    ++conversions;
    // Holds the conversion until the test lets it go. The predicate keeps a stray wake-up from
    // ending the wait early.
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
    return convert_for_upload(source, target);
  });
  fs::create_directories(dir());
  const std::string long_uuid = voruduv_studio::utils::new_uuid_v4();
  const std::string short_uuid = voruduv_studio::utils::new_uuid_v4();
  ASSERT_TRUE(files::write_atomically(dir() / (long_uuid + ".wav"), sine_wav(48000, 1, 2.0, 440, 0.5f)));
  ASSERT_TRUE(files::write_atomically(dir() / (short_uuid + ".wav"), sine_wav(16000, 1, 1.0, 440, 0.5f)));
  // Returns what done() says after the wait, so a condition met just at the deadline still counts.
  const auto until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  capture->delivery().add(dir() / (long_uuid + ".wav"),
                          {"desktop-test", long_uuid, "2026-01-01T00:00:00Z", 2.0, "desktop_button"});
  // The short memo is added once the long one is known to be inside its conversion; otherwise it
  // might simply have been taken first, which would prove nothing.
  ASSERT_TRUE(until([&] { return conversions.load() == 1; }));
  capture->delivery().add(dir() / (short_uuid + ".wav"),
                          {"desktop-test", short_uuid, "2026-01-01T00:01:00Z", 1.0, "desktop_button"});
  ASSERT_TRUE(until([&] { return studio.requests().size() == 1; })) << "the short memo waited";
  EXPECT_NE(studio.requests()[0].find("name=\"client_uuid\"\r\n\r\n" + short_uuid), std::string::npos);
  EXPECT_NE(studio.requests()[0].find("Content-Type: audio/wav"), std::string::npos);
  // The count drops once the studio's answer is read, a moment after the request arrived.
  EXPECT_TRUE(until([&] { return capture->status().undelivered == 1u; }))
      << capture->status().undelivered;

  {
    // Set under the mutex the converter waits with, so the change cannot fall between its check
    // and its sleep and be missed.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(until([&] { return capture->status().undelivered == 0; }));
  ASSERT_EQ(studio.requests().size(), 2u);
  // The order of the requests shows that the short memo, added second, overtook the long one.
  EXPECT_NE(studio.requests()[1].find("name=\"client_uuid\"\r\n\r\n" + long_uuid), std::string::npos);
  EXPECT_NE(studio.requests()[1].find("Content-Type: audio/ogg"), std::string::npos);
  EXPECT_EQ(conversions.load(), 1);
}

// A stop pressed while the input is still opening is taken at once, without waiting for the
// start, and ends the recording at that moment: nothing is kept and the verdict is "too short".
TEST_F(Deliveries, AStopPressedDuringASlowStartEndsTheRecordingAtThatMoment) {
  FakeStudio studio;
  FakeInputSetup slow;
  // play() blocks for 1.5 s, which keeps the toggle inside its start long enough for a stop to be
  // pressed in between.
  slow.play_delay = std::chrono::milliseconds(1500);
  slow.period = std::chrono::milliseconds(5);
  input_ = std::make_shared<FakeAudioInput>(slow);
  CaptureDeps deps;
  deps.input = input_;
  DesktopCapture capture("desktop-test", root_.path(), studio.port(), "tok", std::move(deps));
  std::mutex lock;  // what the shell's callers hold around a toggle
  std::optional<voruduv_studio::Result<ToggleResult>> started;
  // The start needs its own thread, since the toggle is held up while the input opens. It keeps
  // the lock for that time, so stop_if_starting is called below without taking it; a caller
  // waiting for the lock would come too late.
  std::thread starter([&] {
    std::lock_guard held(lock);
    started = capture.toggle(true);
  });
  while (!capture.starting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(capture.stop_if_starting());
  // About 1300 ms of the opening are still left at the press, so an answer within 100 ms cannot
  // have waited for the start.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
  starter.join();
  // Read after the join, when the other thread has finished writing it. The toggle that started
  // the recording succeeds, and its own result carries the verdict of the stop.
  ASSERT_TRUE(started && *started) << (started ? started->error().message() : "");
  EXPECT_EQ((*started)->kind, ToggleResult::Kind::kTooShort);
  EXPECT_FALSE(capture.recording());
  EXPECT_FALSE(capture.starting());
  EXPECT_TRUE(names_in(dir()).empty()) << ::testing::PrintToString(names_in(dir()));
  // Once the start is over a press is a toggle again.
  EXPECT_FALSE(capture.stop_if_starting());
  EXPECT_TRUE(studio.requests().empty());
}

// A source that gives exact zeros (a muted input, the monitor of nothing) is flagged once its
// zeros pass the warning's length; a quiet one with any sample not zero never is.
TEST_F(Deliveries, ASourceOfExactZerosIsMarkedSilentAfterTheWarningsLength) {
  struct Case {
    const char* name;
    float sample;
    bool silent;
  };
  // The rows differ in the sample value alone, exactly 0 against 1e-6, so a threshold of loudness
  // in place of a test for zero would fail the second row.
  for (const Case c : {Case{"digital silence", 0.0f, true}, Case{"a very quiet room", 1e-6f, false}}) {
    SCOPED_TRACE(c.name);
    FakeInputSetup setup;
    // At 16 kHz, 20 such buffers stand for 2 s of sound and 40 for 4 s, and the warning's length
    // lies between the two. It goes by the sound received, not by time passed, as these buffers
    // arrive much faster than they would play.
    setup.f32 = std::vector<float>(1600, c.sample);  // 0.1 s a buffer, every millisecond
    setup.period = std::chrono::milliseconds(1);
    input_ = std::make_shared<FakeAudioInput>(setup);
    CaptureDeps deps;
    deps.input = input_;
    DesktopCapture capture("desktop-test", root_.path(), 1, "tok", std::move(deps));
    ASSERT_TRUE(capture.toggle(true));
    EXPECT_EQ(capture.input_name(), "the default microphone");
    while (input_->buffers() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(capture.level()->silent()) << "two seconds are not yet a warning";
    while (input_->buffers() < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(capture.level()->silent(), c.silent);
    ASSERT_TRUE(capture.toggle(true));
    // Stopping clears the mark, so a warning does not outlast its recording.
    EXPECT_FALSE(capture.level()->silent());
  }
}

}  // namespace
}  // namespace voruduv_shell::desktop_capture
