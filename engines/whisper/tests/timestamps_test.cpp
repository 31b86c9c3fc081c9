/*
 * Pins down, without running a model, how decoded tokens turn into timed segments. Token lists
 * built by hand over a tiny vocabulary go through split_segments and assign_token_times. Times are
 * hundredths of a second, and a timestamp id means seek + 2 * (id - kBeg), since one timestamp
 * step is 20 ms.
 */
#include "timestamps.h"

#include <gtest/gtest.h>

namespace whisper_engine::detail {
namespace {

const Vocabulary& vocabulary() {
  static const Vocabulary* vocab = [] {
    std::vector<std::string> stored(50257);
    stored[100] = " one";
    stored[101] = " two";
    stored[102] = ",";
    stored[50256] = "<|endoftext|>";
    return new Vocabulary(51864, std::move(stored));
  }();
  return *vocab;
}

constexpr int32_t kBeg = 50363;

TokenData token(int32_t id, int32_t tid = kBeg) {
  TokenData t;
  t.id = id;
  t.tid = id >= kBeg ? id : tid;
  t.vlen = text_weight(vocabulary().text(id));
  return t;
}

TEST(TextWeight, CountsCodePoints) {
  struct Case {
    std::string text;
    float weight;
  };
  // A space weighs 0.01, a digit 3, a comma 2, a full stop 3 and the other characters here 1, so
  // "[_TT_1203]" is 6 + 4 * 3 = 18. The star takes three bytes but counts once.
  for (const Case& c : {Case{" flip", 4.01f}, Case{"326", 9.0f}, Case{"[_TT_1203]", 18.0f}, Case{":#", 2.0f},
                        Case{"a, b.", 7.01f}, Case{"\xe2\x98\x86", 1.0f}, Case{"", 0.0f}}) {
    SCOPED_TRACE(c.text);
    EXPECT_FLOAT_EQ(text_weight(c.text), c.weight);
  }
}

TEST(SplitSegments, ClosesAtTimestampsAfterText) {
  struct Case {
    const char* what;
    std::vector<TokenData> tokens;
    int32_t seek, seek_delta;
    std::vector<std::tuple<int64_t, int64_t, std::string, size_t>> want;  // t0, t1, text, tokens
  };
  // In the second case seek is 100: the first text token's tid gives 100 + 2 * 3 = 106 and kBeg +
  // 10 closes at 120. kBeg + 12 then moves the next start to 124. A closing timestamp counts among
  // its segment's tokens.
  const std::vector<Case> cases = {
      {"text then one timestamp", {token(100, kBeg + 1), token(101), token(kBeg + 10)}, 0, 20,
       {{2, 20, " one two", 3}}},
      {"pair between segments: the second timestamp is in none and moves the start",
       {token(100, kBeg + 3), token(kBeg + 10), token(kBeg + 12), token(101), token(kBeg + 20)}, 100, 40,
       {{106, 120, " one", 2}, {124, 140, " two", 2}}},
      {"opening timestamp gives the start", {token(kBeg + 5), token(100), token(kBeg + 9)}, 0, 18,
       {{10, 18, " one", 3}}},
      {"leftover text ends at the window's advance", {token(100, kBeg), token(102)}, 3000, 3000,
       {{3000, 6000, " one,", 2}}},
      {"end of text is no text", {token(100, kBeg), token(kBeg + 4), token(50256)}, 0, 8, {{0, 8, " one", 2}}},
      {"no text, no segment", {token(kBeg + 4), token(kBeg + 4)}, 0, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Segment> got = split_segments(vocabulary(), c.tokens, c.seek, c.seek_delta);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].t0, std::get<0>(c.want[i]));
      EXPECT_EQ(got[i].t1, std::get<1>(c.want[i]));
      EXPECT_EQ(got[i].text, std::get<2>(c.want[i]));
      EXPECT_EQ(got[i].tokens.size(), std::get<3>(c.want[i]));
    }
  }
}

TEST(TokenTimes, StayInsideTheSegmentInOrder) {
  Segment segment{100, 300, " one two,", {}, 0.0f};
  segment.tokens = {token(100), token(101), token(102), token(kBeg + 150)};
  segment.tokens[1].tid = kBeg + 60;  // a confident timestamp guess pins the second token
  // 0.5 clears both 0.01 arguments below, so the guess is taken: 0 + 2 * 60 = 120, the start
  // expected of this token.
  segment.tokens[1].pt = 0.5f;
  segment.tokens[1].ptsum = 0.5f;
  assign_token_times(vocabulary(), segment, 0, 0.01f, 0.01f);
  int64_t last = segment.t0;
  for (const TokenData& t : segment.tokens) {
    EXPECT_GE(t.t0, last);
    EXPECT_GE(t.t1, t.t0);
    EXPECT_LE(t.t1, segment.t1);
    last = t.t1;
  }
  EXPECT_EQ(segment.tokens[0].t0, 100);
  EXPECT_EQ(segment.tokens[1].t0, 120);
  EXPECT_EQ(segment.tokens.back().t1, 300);
}

}  // namespace
}  // namespace whisper_engine::detail
