#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "whisper_engine/transcribe.h"
#include "whisper_engine/vocabulary.h"

namespace whisper_engine::detail {

// The weight of a token's text when a gap is shared out among tokens: per code point, a space
// 0.01, a comma 2, a full stop, "!", "?" or digit 3, anything else 1.
float text_weight(std::string_view text);

// Splits one window's kept tokens into segments: a segment closes at a timestamp after text,
// that timestamp included; timestamps right after it belong to no segment. `seek` is the
// window's first frame, `seek_delta` its advance.
std::vector<Segment> split_segments(const Vocabulary& vocab, std::span<const TokenData> tokens,
                                    int32_t seek, int32_t seek_delta);

// Gives each token of the segment a start and an end: timestamp tokens, and text tokens whose
// timestamp prediction is confident, are pinned; the time between pins is shared out by text
// weight.
void assign_token_times(const Vocabulary& vocab, Segment& segment, int32_t seek, float thold_pt,
                        float thold_ptsum);

}  // namespace whisper_engine::detail
