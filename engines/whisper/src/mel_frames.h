#pragma once

#include <atomic>
#include <cstdint>

#include "thread_pool.h"
#include "whisper_engine/mel.h"

namespace whisper_engine::detail {

// Frames of the whole spectrogram of `samples` samples (30 s of padding included), and frames
// of real content: the n_len and n_len_org compute_mel gives.
int32_t mel_total_frames(int64_t samples);
int32_t mel_content_frames(int64_t samples);

// The largest log10 band power over every frame compute_mel would compute for the whole source,
// read in 30 s pieces.
// `cancel`, when given and set, ends the pass over a long recording early with an error.
Result<float> mel_peak(const SampleSource& source, const MelFilters& filters, ThreadPool& pool,
                       const std::atomic<bool>* cancel = nullptr);

// Frames [first, first + count) of the spectrogram compute_mel gives for the whole source,
// normalised against `peak`: the same values, without holding more than the piece.
Status mel_frames(const SampleSource& source, const MelFilters& filters, ThreadPool& pool, int64_t first,
                  int32_t count, float peak, Mel& out);

// Whether every sample frames [first, first + count) are computed from is digital silence: within
// four 16-bit steps (about -78 dBFS), as a muted input or the silence of a lossy copy decodes.
Result<bool> frames_silent(const SampleSource& source, int64_t first, int32_t count);

}  // namespace whisper_engine::detail
