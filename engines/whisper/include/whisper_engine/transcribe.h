#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "whisper_engine/error.h"
#include "whisper_engine/mel.h"
#include "whisper_engine/state.h"

namespace whisper_engine {

enum class Strategy { kGreedy, kBeamSearch };

// Parameters of a full transcription; defaults() gives the library defaults of a strategy.
struct FullParams {
  Strategy strategy = Strategy::kGreedy;
  int n_threads = 4;                // at most min(4, processors) by default
  std::string language = "en";      // a language code; ignored by English-only models
  int max_tokens_per_window = 0;    // 0: half the text context minus 4
  bool token_timestamps = false;    // per-token t0/t1
  float thold_pt = 0.01f;           // timestamp-token probability thresholds for token times
  float thold_ptsum = 0.01f;
  bool suppress_blank = true;       // no eot or lone space as a window's first token
  bool suppress_non_speech = false; // no symbol-only tokens
  float max_initial_ts = 1.0f;      // seconds
  float temperature = 0.0f;
  float temperature_inc = 0.2f;     // fallback step; 0 turns fallback off
  float entropy_thold = 2.4f;
  float logprob_thold = -1.0f;
  float no_speech_thold = 0.6f;
  int greedy_best_of = 5;           // sampled candidates at temperatures above 0
  int beam_size = 5;
  float patience = -1.0f;           // only -1 (off) is supported
  uint32_t seed = 0;                // of the sampling at temperatures above 0
  bool skip_silent_windows = false; // a window of digital silence is passed over, not decoded
  // Checked between decoder steps; when it becomes true the transcription stops with an error.
  const std::atomic<bool>* cancel = nullptr;
  // Called after each window with how far the transcription has come and the audio's length,
  // both in 10 ms units.
  std::function<void(int64_t done, int64_t total)> progress;

  static FullParams defaults(Strategy strategy);
};

struct TokenData {
  int32_t id = 0;
  int32_t tid = 0;     // the most likely timestamp token at this step
  float p = 0.0f;      // probability of the token
  float plog = 0.0f;   // its log-probability
  float pt = 0.0f;     // probability of tid, relative to the timestamp total
  float ptsum = 0.0f;  // total probability of the timestamp tokens
  int64_t t0 = -1;     // token start and end in 10 ms units (with token_timestamps)
  int64_t t1 = -1;
  float vlen = 0.0f;   // weight of the token's text when time is shared out
};

struct Segment {
  int64_t t0 = 0;  // 10 ms units from the start of the audio
  int64_t t1 = 0;
  std::string text;
  std::vector<TokenData> tokens;
  float no_speech_prob = 0.0f;
};

struct Transcription {
  std::vector<Segment> segments;
  int windows = 0;             // 30 s windows encoded
  int silent_windows = 0;      // windows passed over unheard (skip_silent_windows)
  int64_t decoder_steps = 0;   // decoder passes after the prompts, fallback attempts included
};

// Transcribes 16 kHz mono samples in 30 s windows. Fails only on a bad parameter, a failed read
// of the source, or when cancelled; samples without speech give no segments. The source is read
// twice, once for the loudness the spectrogram is scaled to and then window by window, so memory
// holds one window whatever the length of the audio; the result is the same as for the samples
// in memory.
Result<Transcription> transcribe(State& state, const FullParams& params, const SampleSource& source);
Result<Transcription> transcribe(State& state, const FullParams& params, std::span<const float> samples);

}  // namespace whisper_engine
