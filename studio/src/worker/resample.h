#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace voruduv_studio::worker::audio {

// The rate speech recognition wants.
inline constexpr std::uint32_t kTargetRate = 16000;
// Input block of the resampler; a shorter last block is padded with zeros to this size.
inline constexpr std::size_t kChunkFrames = 1024;

// A mono windowed-sinc resampler with a fixed input block and a variable output count: 256 taps,
// 256 precomputed kernel phases between two input samples with linear interpolation between the
// two nearest, a squared Blackman-Harris window, and a cutoff at 0.95 of the lower Nyquist
// frequency. The output lags the input by half the kernel (128 input samples) and is never flushed.
// Not thread-safe; one per stream.
class SincResampler {
 public:
  // `ratio` is output rate over input rate and stays fixed; `max_relative_ratio` bounds how far
  // it could ever be changed (at least 1). Fails on a ratio that is not finite and positive.
  static Result<SincResampler> create(double ratio, double max_relative_ratio = 2.0);

  // Resamples one block of exactly kChunkFrames samples. The result stays valid until the next
  // call.
  Result<std::span<const float>> process(std::span<const float> block);

 private:
  // The input window's dot products with two kernels.
  using DotFn = std::pair<float, float> (*)(const float* x, const float* kernel_a,
                                            const float* kernel_b);

  SincResampler(double ratio, std::vector<float> phases);

  // Constant after construction.
  double step_;                // input samples per output sample
  std::vector<float> phases_;  // (kPhases + 1) kernels of kTaps, phase-major
  DotFn dot2_;                 // the fastest form this processor runs

  // Stream state.
  std::vector<float> history_;  // the kernel's reach before the block, then the block
  std::int64_t consumed_ = 0;   // input samples taken before the current block
  std::int64_t next_out_ = 0;   // index of the next output sample
  std::vector<float> out_;
};

// Where resampled output goes, block by block, as it is produced.
using SampleSink = std::function<Status(std::span<const float>)>;

// Feeds any number of samples through a SincResampler in kChunkFrames blocks, padding the last
// partial block with zeros, and hands each block's output to a sink or collects the whole output.
class ChunkedResampler {
 public:
  // `source_rate` in hertz; `expected_input` only sizes the output reservation.
  static Result<ChunkedResampler> create(std::uint32_t source_rate, std::size_t expected_input = 0);
  // Hands every block's output to `sink` instead of collecting it; finish() then gives nothing.
  static Result<ChunkedResampler> streaming(std::uint32_t source_rate, SampleSink sink);

  Status push(std::span<const float> samples);
  // Runs the padded tail block when the input was not a whole number of blocks and returns
  // everything produced.
  Result<std::vector<float>> finish() &&;

 private:
  ChunkedResampler(SincResampler resampler, std::size_t reserve, SampleSink sink);
  Status run_block(std::span<const float> block);

  SincResampler resampler_;
  SampleSink sink_;
  std::vector<float> pending_;
  std::vector<float> output_;
};

// Resamples mono samples at `rate` hertz to 16 kHz: every whole block of kChunkFrames from the
// start, then the zero-padded remainder when there is one. The output keeps the resampler's
// start-up delay and the resampled padding.
Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t rate);

}  // namespace voruduv_studio::worker::audio
