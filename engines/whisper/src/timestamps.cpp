/*
 * Turns a window's decoded tokens into timed segments and then times the tokens inside each one.
 * split_segments runs first, since assign_token_times works within the t0 and t1 it sets. Times
 * are in frames from the start of the audio, and one timestamp step is two frames.
 */
#include "timestamps.h"

#include <algorithm>

namespace whisper_engine::detail {

float text_weight(std::string_view text) {
  float weight = 0.0f;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0) == 0x80) continue;  // continuation byte of the same code point
    if (c == ' ') {
      weight += 0.01f;
    } else if (c == ',') {
      weight += 2.0f;
    } else if (c == '.' || c == '!' || c == '?' || (c >= '0' && c <= '9')) {
      weight += 3.0f;
    } else {
      weight += 1.0f;
    }
  }
  return weight;
}

std::vector<Segment> split_segments(const Vocabulary& vocab, std::span<const TokenData> tokens,
                                    int32_t seek, int32_t seek_delta) {
  const SpecialTokens& s = vocab.special();
  std::vector<Segment> segments;
  if (tokens.empty()) return segments;
  // A start for text with no timestamp before it, from the timestamp predicted beside the first
  // token. With seek 3000, beg + 50 means frame 3100.
  int64_t t0 = seek + 2 * static_cast<int64_t>(tokens[0].tid - s.beg);
  std::string text;
  size_t i0 = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const int32_t id = tokens[i].id;
    if (id < s.eot) text += vocab.text(id);
    // The zero timestamp closes nothing, and neither do text or other special tokens.
    if (id <= s.beg) continue;
    const int64_t t1 = seek + 2 * static_cast<int64_t>(id - s.beg);
    if (text.empty()) {
      // Moves only the start: i0 stays, so this timestamp is kept among the coming segment's
      // tokens.
      t0 = t1;
      continue;
    }
    segments.push_back({t0, t1, std::move(text),
                        std::vector<TokenData>(tokens.begin() + static_cast<std::ptrdiff_t>(i0),
                                               tokens.begin() + static_cast<std::ptrdiff_t>(i + 1)),
                        0.0f});
    // A moved-from string has no specified content, so it is emptied before reuse.
    text.clear();
    t0 = t1;
    // The last timestamp of the run starts the next segment. After text, beg + 100 and beg + 120,
    // one segment ends at 200 and the next starts at 240, counted from seek.
    while (i + 1 < tokens.size() && tokens[i + 1].id > s.beg) {
      ++i;
      t0 = seek + 2 * static_cast<int64_t>(tokens[i].id - s.beg);
    }
    i0 = i + 1;
  }
  if (!text.empty()) {
    // Text left without a closing timestamp ends where the window's advance does.
    segments.push_back({t0, seek + static_cast<int64_t>(seek_delta), std::move(text),
                        std::vector<TokenData>(tokens.begin() + static_cast<std::ptrdiff_t>(i0), tokens.end()),
                        0.0f});
  }
  return segments;
}

void assign_token_times(const Vocabulary& vocab, Segment& segment, int32_t seek, float thold_pt,
                        float thold_ptsum) {
  std::vector<TokenData>& tokens = segment.tokens;
  const size_t n = tokens.size();
  if (n == 0) return;
  const int32_t beg = vocab.special().beg;
  auto time_of = [&](int32_t timestamp) { return seek + 2 * static_cast<int64_t>(timestamp - beg); };

  // Pins: -1 where a token's time is to be shared out.
  std::vector<int64_t> pin(n, -1);
  // One below beg so that a prediction of beg itself can pass; after that, predicted pins must
  // rise.
  int32_t last_tid = beg - 1;
  for (size_t i = 0; i < n; ++i) {
    const TokenData& t = tokens[i];
    if (t.id >= beg) {
      pin[i] = time_of(t.id);
    } else if (t.pt > thold_pt && t.ptsum > thold_ptsum && t.tid > last_tid) {
      pin[i] = time_of(t.tid);
      last_tid = t.tid;
    }
  }

  // Share the time between consecutive pins in proportion to the tokens' weights.
  int64_t cursor = segment.t0;
  size_t i = 0;
  while (i < n) {
    if (pin[i] >= 0) {
      // Clamping keeps times from running backwards or past the segment's end.
      const int64_t at = std::clamp(pin[i], cursor, segment.t1);
      tokens[i].t0 = at;
      tokens[i].t1 = at;
      cursor = at;
      ++i;
      continue;
    }
    size_t j = i;
    float weight = 0.0f;
    while (j < n && pin[j] < 0) weight += tokens[j++].vlen;
    const int64_t end = j < n ? std::clamp(pin[j], cursor, segment.t1) : segment.t1;
    double at = static_cast<double>(cursor);
    const double span = static_cast<double>(end - cursor);
    for (size_t k = i; k < j; ++k) {
      // From 100 to 200, weights 1 and 3 give 100-125 and 125-200. Tokens without any weight share
      // equally.
      const double share = weight > 0.0f ? span * tokens[k].vlen / weight : span / static_cast<double>(j - i);
      tokens[k].t0 = static_cast<int64_t>(at);
      at += share;
      // The last token takes the exact end, so truncation leaves no gap before the next pin.
      tokens[k].t1 = k + 1 == j ? end : static_cast<int64_t>(at);
    }
    cursor = end;
    i = j;
  }
}

}  // namespace whisper_engine::detail
