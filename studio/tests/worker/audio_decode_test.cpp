/*
 * Feeds real audio files to the decoder and checks that they come back as 16 kHz mono float
 * samples. Most inputs are made on the spot by ffmpeg or sox, others are written by hand, and all
 * lie in the temporary directory of the test's fixture. Decoding is tried in one piece, through a
 * spool read back in parts, and as a stream into a callback. Tones are judged by length and level
 * because lossy codecs change single samples. The remaining tests cover limits, truncated files,
 * error texts and playlists that point at other files.
 */
#include "worker/audio_decode.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "store/jobs.h"
#include "worker/audio_spool.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wav.h"

namespace voruduv_studio::worker::audio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Makes a file with ffmpeg or sox; "{out}" in the arguments stands for the output path.
void make_audio(std::vector<std::string> argv, const fs::path& out) {
  for (auto& a : argv) {
    // The placeholder is replaced when it is a whole argument, not when it is part of one.
    if (a == "{out}") a = out.string();
  }
  if (argv[0] == "ffmpeg") {
    // The options go right behind the program name. Without -nostdin ffmpeg could read from the
    // test's own input, and -loglevel error keeps stderr short enough to quote in the failure
    // message.
    argv.insert(argv.begin() + 1, {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
  }
  const auto result = testing::run_process(argv, {}, out.parent_path());
  // A failed ASSERT leaves this helper alone; the calling test goes on and then fails at decoding
  // the file.
  ASSERT_EQ(result.exit_code, 0) << argv[0] << " failed to make " << out << ": " << result.err;
}

// A 440 Hz sine of amplitude 0.5 on every channel, one second unless told.
std::vector<std::string> ffmpeg_tone(int rate, int channels, std::vector<std::string> codec,
                                     int seconds = 1) {
  std::string expr = "0.5*sin(2*PI*440*t)";
  // aevalsrc takes one expression for each channel, separated by bars, so two channels need the
  // same sine twice.
  std::string exprs = expr;
  for (int c = 1; c < channels; ++c)
    exprs += "|" + expr;
  std::vector<std::string> argv = {"ffmpeg", "-f", "lavfi", "-i",
                                   fmt::format("aevalsrc={}:s={}:d={}", exprs, rate, seconds)};
  // ffmpeg applies options to the file named after them, so the codec arguments must stand between
  // the input and the output.
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back("{out}");
  return argv;
}

// No MPEG-1 Layer I encoder is packaged here, so the frames are written by hand: mono, 32 kHz,
// 128 kbit/s, only the lowest subband coded with 15-bit samples, carrying a tone at its centre
// (250 Hz) at the level the table expects of every row. 84 frames of 384 samples: 1.008 s.
void write_layer1_tone(const fs::path& out) {
  // A frame of 384 samples at 32 kHz lasts 12 ms, which at 128 kbit/s is 1536 bits or 192 bytes.
  // The subband carries 1000 samples a second, so a pattern of four gives 250 Hz. Scale index 5
  // means a factor of about 0.63, and 0.63 times 0.79 is close to the amplitude of 0.5 that
  // tone_level_db measures against.
  constexpr int kBits = 15;
  constexpr int kScaleIndex = 5;
  constexpr double kAmplitude = 0.79;
  constexpr size_t kFrameBytes = 192;
  constexpr int kPattern[4] = {1, 0, -1, 0};
  std::string file;
  int n = 0;
  for (int frame = 0; frame < 84; ++frame) {
    std::vector<bool> bits;
    // Appends the low width bits of value, highest bit first, as the stream is read.
    auto put = [&bits](uint32_t value, int width) {
      for (int i = width - 1; i >= 0; --i)
        bits.push_back(((value >> i) & 1) != 0);
    };
    // Sync, MPEG-1, layer I, no CRC, bitrate index 4, 32 kHz, no padding, mono.
    put(0xFFF, 12), put(1, 1), put(3, 2), put(1, 1), put(4, 4), put(2, 2), put(0, 2);
    put(3, 2), put(0, 2), put(0, 4);
    // Each subband has a 4-bit field for its sample size, stored as the size less one: 14 for the
    // first and 0, meaning not coded, for the other 31. Subbands that are not coded have no scale
    // factor and no samples, which is why a single scale index follows.
    for (int subband = 0; subband < 32; ++subband)
      put(subband == 0 ? kBits - 1 : 0, 4);
    put(kScaleIndex, 6);
    for (int s = 0; s < 12; ++s, ++n) {
      // The inverse of the decoder's requantisation, MSB inverted as the format stores it.
      const double value = kAmplitude * kPattern[n % 4];
      // For 0.79, half is 16384 and t rounds to 12942, or 0x328E; flipping the top of the 15 bits
      // stores 0x728E. For 0, t is -1, which masks to 0x7FFF and is stored as 0x3FFF.
      const int half = 1 << (kBits - 1);
      const auto t = static_cast<int>(std::lround(value * ((1 << kBits) - 1) / (1 << kBits) * half - 1));
      put((static_cast<uint32_t>(t) & ((1u << kBits) - 1)) ^ static_cast<uint32_t>(half), kBits);
    }
    // The bits written come to 32 + 128 + 6 + 180 = 346. The rest of the 192 bytes stays zero, as
    // the bitrate fixes the length of the frame and the next one must start there.
    std::string bytes(kFrameBytes, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
    file += bytes;
  }
  std::ofstream(out, std::ios::binary) << file;
}

// Level of the steady middle relative to a sine of amplitude 0.5, in dB.
double tone_level_db(const std::vector<float>& samples) {
  // 2000 samples are 125 ms at 16 kHz. Leaving them out at both ends keeps codec padding and the
  // resampler's edges out of the average.
  const std::size_t skip = 2000;
  // Shorter input would leave too little to measure, or make the unsigned subtraction below wrap
  // around. The value returned lies far outside the tolerance of the callers, so their check
  // fails.
  if (samples.size() < 3 * skip) return -999.0;
  double sum = 0.0;
  for (std::size_t i = skip; i < samples.size() - skip; ++i)
    sum += double(samples[i]) * samples[i];
  const double rms = std::sqrt(sum / double(samples.size() - 2 * skip));
  // A sine of amplitude 0.5 has an RMS of about 0.354 and gives 0 dB. A channel lost in the mix
  // would halve the level and show as about -6 dB.
  return 20.0 * std::log10(rms / (0.5 / std::sqrt(2.0)));
}

class AudioDecode : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(AudioDecode, DecodesEveryListedContainerAndCodec) {
  struct Case {
    const char* file;
    std::vector<std::string> argv;
  };
  // The row without arguments is the one that write_layer1_tone makes. The rates lie below, at and
  // above 16 kHz, so resampling is tried in both directions.
  const std::vector<Case> cases = {
      {"s16.wav", ffmpeg_tone(44100, 2, {"-c:a", "pcm_s16le"})},
      {"u8.wav", ffmpeg_tone(22050, 1, {"-c:a", "pcm_u8"})},
      {"s24.wav", ffmpeg_tone(48000, 2, {"-c:a", "pcm_s24le"})},
      {"s32.wav", ffmpeg_tone(8000, 1, {"-c:a", "pcm_s32le"})},
      {"f32.wav", ffmpeg_tone(48000, 2, {"-c:a", "pcm_f32le"})},
      {"f64.wav", ffmpeg_tone(44100, 1, {"-c:a", "pcm_f64le"})},
      {"alaw.wav", ffmpeg_tone(8000, 1, {"-c:a", "pcm_alaw"})},
      {"mulaw.wav", ffmpeg_tone(8000, 1, {"-c:a", "pcm_mulaw"})},
      {"msadpcm.wav", ffmpeg_tone(22050, 2, {"-c:a", "adpcm_ms"})},
      {"imaadpcm.wav", ffmpeg_tone(22050, 1, {"-c:a", "adpcm_ima_wav"})},
      {"s8.aiff", ffmpeg_tone(44100, 1, {"-c:a", "pcm_s8"})},
      {"s24be.aiff",
       {"sox", "-n", "-r", "48000", "-c", "2", "-b", "24", "{out}", "synth", "1", "sine", "440",
        "vol", "0.5"}},
      {"s16be.aiff",
       {"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "{out}", "synth", "1", "sine", "440",
        "vol", "0.5"}},
      {"f32be.caf", ffmpeg_tone(44100, 1, {"-c:a", "pcm_f32be"})},
      {"f64be.caf", ffmpeg_tone(32000, 2, {"-c:a", "pcm_f64be"})},
      {"s32be.caf", ffmpeg_tone(44100, 1, {"-c:a", "pcm_s32be"})},
      {"aac.m4a", ffmpeg_tone(48000, 2, {"-c:a", "aac", "-b:a", "128k"})},
      {"alac.m4a", ffmpeg_tone(44100, 2, {"-c:a", "alac"})},
      {"alac.caf", ffmpeg_tone(48000, 1, {"-c:a", "alac"})},
      {"adts.aac", ffmpeg_tone(44100, 2, {"-c:a", "aac", "-f", "adts"})},
      {"tagged.mp3",
       ffmpeg_tone(44100, 2, {"-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=memo"})},
      {"layer1.mp1", {}},
      {"layer2.mp2", ffmpeg_tone(48000, 2, {"-c:a", "mp2"})},
      {"vorbis.ogg", ffmpeg_tone(44100, 2, {"-c:a", "libvorbis"})},
      {"flac.ogg", ffmpeg_tone(48000, 1, {"-c:a", "flac"})},
      {"native.flac", ffmpeg_tone(96000, 1, {"-c:a", "flac"})},
      {"flac.mka", ffmpeg_tone(48000, 2, {"-c:a", "flac"})},
      {"vorbis.webm", ffmpeg_tone(48000, 2, {"-c:a", "libvorbis"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = dir_ / c.file;
    if (c.argv.empty()) {
      write_layer1_tone(file);
    } else {
      make_audio(c.argv, file);
    }
    auto samples = decode_to_16khz_mono(file);
    ASSERT_TRUE(samples.has_value()) << samples.error().message();
    // One second of audio, plus what codec padding and the resampler's last block add.
    EXPECT_NEAR(double(samples->size()), 16000.0, 1600.0);
    EXPECT_NEAR(tone_level_db(*samples), 0.0, 0.5);

    // Streamed through a spool that goes to its file at once, read back in uneven pieces: the
    // same samples bit for bit, and no file left in tmp/ by name.
    auto spool = SpooledAudio::decode(file, dir_ / "tmp", 0);
    ASSERT_TRUE(spool.has_value()) << spool.error().message();
    EXPECT_TRUE(spool->spilled());
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    ASSERT_EQ(spool->size(), static_cast<int64_t>(samples->size()));
    std::vector<float> streamed;
    // The last piece is cut to what is left, so no read goes past the end. For 16000 samples that
    // means 20 reads of 777 and one of 460; the odd size keeps the reads from lining up with round
    // block sizes.
    for (int64_t at = 0; at < spool->size();) {
      std::vector<float> piece(std::min<int64_t>(777, spool->size() - at));
      ASSERT_TRUE(spool->read(at, piece).has_value());
      streamed.insert(streamed.end(), piece.begin(), piece.end());
      at += static_cast<int64_t>(piece.size());
    }
    EXPECT_EQ(streamed, *samples);
  }
}

// Audio past the safety bound is refused with an error that does not change on a retry: as
// decoding passes the bound when the container does not state its length (a raw AAC stream; a
// smaller bound stands in for the day-long one), and before one sample is decoded when it does.
TEST_F(AudioDecode, RefusesAudioLongerThanTheSafetyBound) {
  std::size_t heard = 0;
  // The callback adds up the samples delivered, which shows how far decoding went before the
  // refusal. Both halves of the test share the counter, so it is set back to zero in between.
  const auto count = [&](std::span<const float> piece) -> Status {
    heard += piece.size();
    return {};
  };
  const fs::path aac = dir_.path() / "silence.aac";
  make_audio({"ffmpeg", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "65", "-c:a",
              "aac", "-b:a", "16k", "{out}"},
             aac);
  // Confirms that this stream states no length; otherwise it could be refused up front and the
  // check during decoding would not be tried.
  EXPECT_EQ(stated_seconds(aac), std::nullopt);
  DecodeOptions short_bound;
  short_bound.max_seconds = 60;
  auto decoded = decode_stream(aac, count, short_bound);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "audio longer than the safety bound of 60 seconds");
  // The 65 seconds hold 1,040,000 samples and the bound allows 960,000. At least 800,000 must have
  // arrived, so the stop came late, yet nothing past the bound may reach the callback.
  EXPECT_GT(heard, std::size_t{50 * 16000});
  EXPECT_LE(heard, std::size_t{60 * 16000});
  EXPECT_EQ(store::jobs::classify_error(decoded.error().outermost()),
            store::jobs::ErrorClass::kPermanent);

  // The WAVE file is a header over a hole, 25 hours long.
  const fs::path day = dir_.path() / "long.wav";
  testing::write_sparse_wav(day, 8000, 25 * 3600);
  EXPECT_EQ(stated_seconds(day), 25.0 * 3600);
  heard = 0;
  bool told = false;
  DecodeOptions listening;
  // The callback for the stated length must stay silent here: the bound is checked before a length
  // is passed on, so a caller does not act on audio that is then refused.
  listening.on_stated_length = [&](double) -> Status {
    told = true;
    return {};
  };
  const auto started = std::chrono::steady_clock::now();
  // No bound is set in these options, so the default of 86400 seconds applies, and the 90000
  // stated by the header exceed it.
  auto refused = decode_stream(day, count, listening);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "audio longer than the safety bound of 86400 seconds");
  EXPECT_EQ(heard, 0u);
  EXPECT_FALSE(told);
  // Working through 25 hours of samples would take time; a quick answer supports that the header
  // alone decided.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // Files the decoder cannot read at all fail the same way every time.
  const fs::path empty = dir_.path() / "empty.wav";
  const fs::path text = dir_.path() / "text.wav";
  // Opening the stream is enough to create a file of zero bytes, without even a header.
  std::ofstream(empty).flush();
  std::ofstream(text) << "this is not audio, only a few words of text\n";
  for (const auto& path : {empty, text}) {
    SCOPED_TRACE(path.filename().string());
    auto unreadable = decode_to_16khz_mono(path);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(store::jobs::classify_error(unreadable.error().outermost()),
              store::jobs::ErrorClass::kPermanent)
        << unreadable.error().message();
  }
}

TEST_F(AudioDecode, SixteenKilohertzMonoComesBackUnchanged) {
  std::vector<float> input(5000);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = std::sin(0.01f * i) * 0.7f;
  // The input already has the target rate, channel count and sample type, so any resampling,
  // scaling or padding would break the exact comparison below.
  testing::write_wav(dir_ / "mono.wav", 16000, 1, input, testing::WavSamples::kFloat32);
  auto samples = decode_to_16khz_mono(dir_ / "mono.wav");
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  EXPECT_EQ(*samples, input);
}

TEST_F(AudioDecode, AveragesChannelsIntoOne) {
  struct Case {
    std::uint16_t channels;
    std::vector<float> frame;
    float mono;
  };
  // The mix is the plain mean: (1 + 0 + 0.5) / 3 is 0.5, and opposite channels cancel to 0.
  // Together with the 16 kHz rate this allows exact equality and a length of exactly 100.
  const std::vector<Case> cases = {
      {2, {1.0f, 0.0f}, 0.5f},
      {2, {0.25f, -0.25f}, 0.0f},
      {3, {1.0f, 0.0f, 0.5f}, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    std::vector<float> interleaved;
    for (int i = 0; i < 100; ++i)
      interleaved.insert(interleaved.end(), c.frame.begin(), c.frame.end());
    testing::write_wav(dir_ / "multi.wav", 16000, c.channels, interleaved,
                       testing::WavSamples::kFloat32);
    auto samples = decode_to_16khz_mono(dir_ / "multi.wav");
    ASSERT_TRUE(samples.has_value()) << samples.error().message();
    EXPECT_EQ(*samples, std::vector<float>(100, c.mono));
  }
}

TEST_F(AudioDecode, ReadsOnlyTheDefaultAudioTrack) {
  const fs::path file = dir_ / "clip.mp4";
  // The video stream is mapped first, so the audio is not the first stream in the container and
  // has to be picked by its type.
  make_audio({"ffmpeg", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:d=1", "-f", "lavfi", "-i",
              "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=1", "-map", "0:v", "-map", "1:a", "-c:v",
              "mpeg4", "-c:a", "aac", "{out}"},
             file);
  auto samples = decode_to_16khz_mono(file);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  EXPECT_NEAR(double(samples->size()), 16000.0, 1600.0);
  EXPECT_NEAR(tone_level_db(*samples), 0.0, 0.5);

  const fs::path silent_film = dir_ / "video.mp4";
  // With video alone there is nothing to pick, and this gets its own message instead of a report
  // of zero samples.
  make_audio(
      {"ffmpeg", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:d=1", "-c:v", "mpeg4", "{out}"},
      silent_film);
  auto none = decode_to_16khz_mono(silent_film);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no default audio track in container");
}

TEST_F(AudioDecode, ProbesByContentWhenTheNameSaysNothing) {
  // The name has no extension from which ffmpeg could choose a container, so -f ogg names it.
  make_audio(ffmpeg_tone(44100, 1, {"-c:a", "libvorbis", "-f", "ogg"}), dir_ / "recording");
  auto samples = decode_to_16khz_mono(dir_ / "recording");
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  EXPECT_NEAR(tone_level_db(*samples), 0.0, 0.5);
}

TEST_F(AudioDecode, KeepsWhatWasDecodedBeforeATruncation) {
  for (const char* name : {"cut.wav", "cut.mp3", "cut.m4a", "cut.ogg"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir_ / name;
    // MP4 keeps its index at the end by default, where the cut would remove it; +faststart moves
    // it to the front so that the shortened file can still be opened.
    make_audio(ffmpeg_tone(48000, 2, {"-movflags", "+faststart"}, 4), file);
    auto whole = decode_to_16khz_mono(file);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    // Keeps about 60 percent of the file; the 7 extra bytes make it likely that the cut falls
    // inside a frame.
    fs::resize_file(file, fs::file_size(file) * 6 / 10 + 7);
    auto cut = decode_to_16khz_mono(file);
    ASSERT_TRUE(cut.has_value()) << cut.error().message();
    // The whole is about 64000 samples. More than 8000 must survive and fewer than 90 percent of
    // the whole, wide limits because bytes and playing time do not match exactly in compressed
    // files.
    EXPECT_GT(cut->size(), 16000u / 2);
    EXPECT_LT(cut->size(), whole->size() * 9 / 10);
  }
}

// Each failure names the file alone, never the directory it lies in, and wraps the reason.
TEST_F(AudioDecode, NamesWhatFailed) {
  const fs::path empty = dir_ / "empty.wav";
  // A valid header without samples passes probing, so the failure comes from the count after
  // decoding, unlike the text file, which fails while probing.
  testing::write_wav(empty, 44100, 2, {}, testing::WavSamples::kPcm16);
  const fs::path text = dir_ / "notes.wav";
  std::ofstream(text) << "these are not the samples you are looking for\n";
  const fs::path missing = dir_ / "missing.ogg";

  auto e = decode_to_16khz_mono(empty);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "decoded zero audio samples from empty.wav");

  auto t = decode_to_16khz_mono(text);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "probing audio format of notes.wav: Invalid data found when processing input");

  auto m = decode_to_16khz_mono(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(),
            "opening audio missing.ogg: No such file or directory (os error 2)");

  // Formats FFmpeg knows but the studio does not take are named as not supported, whatever the
  // file is called: raw AMR from an older phone recorder, Sun audio.
  std::string amr = "#!AMR\n";
  for (int frame = 0; frame < 50; ++frame) amr += std::string(1, '\x3c') + std::string(31, '\0');
  // The length of 24 is given because the header contains zero bytes; without it the string would
  // end after .snd.
  std::string au(".snd\0\0\0\x18\xff\xff\xff\xff\0\0\0\x03\0\0\x1f\x40\0\0\0\x01", 24);
  au += std::string(16000, '\0');
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } unsupported[] = {
      {"memo.wav", amr, "probing audio format of memo.wav: the 3GPP AMR format is not supported"},
      {"tune.m4a", au, "probing audio format of tune.m4a: the Sun AU format is not supported"},
  };
  for (const auto& u : unsupported) {
    SCOPED_TRACE(u.name);
    std::ofstream(dir_ / u.name, std::ios::binary) << u.bytes;
    auto refused = decode_to_16khz_mono(dir_ / u.name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), u.message);
  }
}

// Counts opens and reads of anything in a directory while it lives.
class AccessWatch {
 public:
  // IN_NONBLOCK lets touched ask for events without waiting for one.
  explicit AccessWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~AccessWatch() { close(fd_); }
  bool touched() const {
    char buffer[4096];
    // With no event queued the read fails at once and counts as untouched. Reading takes events
    // off the queue, so a later call reports newer ones alone.
    return read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

TEST_F(AudioDecode, RefusesPlaylistsThatNameOtherFiles) {
  const fs::path private_dir = dir_ / "private";
  fs::create_directories(private_dir);
  const fs::path secret = private_dir / "secret.wav";
  // The target is real audio that would decode well, so following a playlist would show as a
  // success. It is made before the watch starts, since writing it opens the file as well.
  make_audio(ffmpeg_tone(16000, 1, {"-c:a", "pcm_s16le"}), secret);

  struct Case {
    const char* name;
    std::string text;
  };
  // Two HLS lists, one with a plain path and one with a file: address, and an ffconcat script,
  // each under an audio extension.
  const std::vector<Case> cases = {
      {"hls.m4a", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" + secret.string() +
                      "\n#EXT-X-ENDLIST\n"},
      {"hls-url.m4a", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\nfile:" + secret.string() +
                          "\n#EXT-X-ENDLIST\n"},
      {"concat.m4a", "ffconcat version 1.0\nfile " + secret.string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path disguised = dir_ / c.name;
    std::ofstream(disguised) << c.text;
    // The watch covers the private directory alone, so reading the disguised playlist in its
    // parent is not counted.
    AccessWatch watch(private_dir);
    auto samples = decode_to_16khz_mono(disguised);
    ASSERT_FALSE(samples.has_value());
    EXPECT_TRUE(samples.error().message().starts_with("probing audio format of " +
                                                      std::string(c.name) + ": "))
        << samples.error().message();
    // An error alone would not be enough, because a decoder could open the target first and fail
    // later.
    EXPECT_FALSE(watch.touched());
  }
}

}  // namespace
}  // namespace voruduv_studio::worker::audio
