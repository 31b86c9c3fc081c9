/*
 * Checks the capture code's level calculation, sample conversion and WAV output. Levels come from
 * the RMS in decibels, mapped so that -60 dB gives 0 and 0 dB gives 1, with values outside
 * clamped. A WAV file gets its header at creation, then samples, and finalize fills in the sizes,
 * so the writer test reads the file both before and after that call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop_capture/level_meter.h"
#include "desktop_capture/wav_writer.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace voruduv_shell::desktop_capture {
namespace {

TEST(LevelMeter, MapsRmsFromMinusSixtyToZeroDecibels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> sine(1000);
  // An amplitude of 0.001 has an RMS near 0.0007, about -63 dB, just under the floor. The step
  // gives roughly 100 samples per cycle, so about ten cycles are averaged.
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.001f * std::sin(float(i) * 0.0628f);
  struct Case {
    const char* name;
    std::vector<float> samples;
    float level;
  };
  // For the last case, an RMS of 0.1 is -20 dB, and (-20 + 60) / 60 gives 40/60. A single NaN
  // sample brings the whole level to 0.
  const Case cases[] = {
      {"empty", {}, 0.0f},
      {"silence", std::vector<float>(64, 0.0f), 0.0f},
      {"full-scale square", {1, -1, 1, -1}, 1.0f},
      {"over full scale", {2, -2}, 1.0f},
      {"-63 dBFS sine", sine, 0.0f},
      {"NaN", {0.5f, nan}, 0.0f},
      {"-20 dBFS", std::vector<float>(10, 0.1f), 40.0f / 60.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(level_of(std::span<const float>(c.samples)), c.level, 1e-5);
  }
  const std::vector<int16_t> loud = {-32768, -32768};
  EXPECT_EQ(level_of(std::span<const int16_t>(loud)), 1.0f);
}

TEST(LevelMeter, IntegerConversions) {
  // Unsigned samples are centred on 32768, so 65535 becomes 32767/32768, just short of 1.
  EXPECT_EQ(to_float(uint16_t{32768}), 0.0f);
  EXPECT_EQ(to_float(uint16_t{0}), -1.0f);
  EXPECT_EQ(to_float(uint16_t{65535}), 0.999969482421875f);
  EXPECT_EQ(to_float(int16_t{-32768}), -1.0f);
  EXPECT_EQ(to_float(int16_t{16384}), 0.5f);
}

TEST(WavWriter, HeaderSizesAreZeroUntilFinalizedAndExactAfter) {
  voruduv_studio::testing::TempDir dir;
  const auto path = dir / "r.wav";
  auto writer = WavWriter::create(path, 2, 48000);
  ASSERT_TRUE(writer);
  auto before = voruduv_studio::utils::files::read_file(path);
  EXPECT_EQ(*before, wav_header(2, 48000, std::nullopt));
  EXPECT_EQ(before->size(), 68u);
  // Offset 4 holds the RIFF size and offset 64 the data size.
  EXPECT_EQ(before->substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(before->substr(64, 4), std::string(4, '\0'));
  // Four 4-byte floats make two stereo frames and 16 data bytes; the RIFF size is then 68 + 16 - 8
  // = 76.
  for (float s : {0.5f, -0.5f, 1.0f, -1.0f}) ASSERT_TRUE(writer->write_sample(s));
  ASSERT_TRUE(writer->finalize());
  auto after = voruduv_studio::utils::files::read_file(path);
  ASSERT_EQ(after->size(), 68u + 16u);
  const std::string header = after->substr(0, 68);
  EXPECT_EQ(header, wav_header(2, 48000, 16));
  // RIFF size 76, extensible tag, 32 valid bits, front-left|front-right mask, IEEE float GUID.
  EXPECT_EQ(std::string(header.data() + 4, 4), std::string("\x4c\0\0\0", 4));
  EXPECT_EQ(std::string(header.data() + 20, 2), std::string("\xfe\xff", 2));
  EXPECT_EQ(std::string(header.data() + 38, 2), std::string("\x20\0", 2));
  EXPECT_EQ(std::string(header.data() + 40, 4), std::string("\x03\0\0\0", 4));
  EXPECT_EQ(std::string(header.data() + 44, 2), std::string("\x03\0", 2));

  // A recording without samples still finalizes, with a known length of 0 rather than nullopt.
  auto empty = WavWriter::create(dir / "e.wav", 1, 16000);
  ASSERT_TRUE(empty && empty->finalize());
  EXPECT_EQ(*voruduv_studio::utils::files::read_file(dir / "e.wav"), wav_header(1, 16000, 0));
  EXPECT_FALSE(WavWriter::create(dir / "missing" / "x.wav", 1, 16000));
}

}  // namespace
}  // namespace voruduv_shell::desktop_capture
