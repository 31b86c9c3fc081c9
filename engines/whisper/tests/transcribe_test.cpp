/*
 * Runs whole transcriptions over small fixture models and holds them to reference transcripts,
 * then to the rules of windowing, silence, progress, failure and cancelling. The reference is
 * checked twice: free-running, where comparison stops at the first differing token, and
 * teacher-forced, where the reference's tokens are fed back so that a near-tie cannot derail the
 * rest. Loaded models are shared between tests through a cache, while each test makes its own
 * State. Segment times and progress count 10 ms frames, 160 samples each at 16 kHz.
 */
#include "whisper_engine/transcribe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "fixtures.h"
#include "test_models.h"
#include "logit_rules.h"
#include "whisper_engine/context.h"
#include "whisper_engine/mel.h"
#include "whisper_engine/random_model.h"
#include "whisper_engine/state.h"

namespace whisper_engine {
namespace {

using testing::fixture;

// The settings of the reference transcripts: greedy, no temperature fallback, token times.
FullParams reference_params(Strategy strategy, int threads) {
  FullParams p = FullParams::defaults(strategy);
  p.n_threads = threads;
  p.temperature_inc = 0.0f;
  p.token_timestamps = true;
  return p;
}

struct ModelCase {
  const char* name;
  // Also tells the models apart: the tests take a value below 0.1 to mean the unquantized one and
  // then apply stricter checks. Raising the f16 margin to 0.1 would silently drop its tid
  // comparison.
  double epsilon;  // log-probability margin of a near-tie
  double plog_tolerance;
  double relative_tolerance;  // of p, pt, ptsum
};

constexpr ModelCase kModels[] = {{"tiny64-f16", 0.05, 0.01, 0.01},
                                 {"tiny64-q8_0", 0.3, 0.1, 0.1},
                                 {"tiny64-q5_0", 0.3, 0.1, 0.1}};
constexpr const char* kInputs[] = {"speech_en", "silence_1s", "long_35s"};

class TranscribeTest : public ::testing::Test {
 protected:
  static const Context& model(const std::string& name) {
    // Allocated once and not freed, so a context outlives the states made from it. A std::map
    // keeps its elements in place when others are added, so references handed out earlier stay
    // valid.
    static std::map<std::string, Context>* cache = new std::map<std::string, Context>();
    auto it = cache->find(name);
    if (it == cache->end()) {
      auto ctx = Context::load_file(fixture("models/" + name + ".bin"));
      EXPECT_TRUE(ctx) << ctx.error().message();
      it = cache->emplace(name, std::move(*ctx)).first;
    }
    return it->second;
  }
};

// Transcript text is compared as hex, so bytes that are not valid UTF-8 on their own still compare
// exactly and print readably. The unsigned char matters: byte 0xe2 must index digits 14 and 2,
// giving "e2", where a signed char could give a negative index.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The small constant keeps the bound above zero when the wanted value is 0. With want 0.5 and
// relative 0.01 the allowed gap is 0.005.
void expect_near_relative(double got, double want, double relative, const char* what) {
  EXPECT_LE(std::abs(got - want), relative * std::abs(want) + 1e-9) << what << " got " << got << " want " << want;
}

TEST_F(TranscribeTest, GreedyMatchesReferenceTranscripts) {
  for (const ModelCase& m : kModels) {
    for (const char* input : kInputs) {
      SCOPED_TRACE(std::string(m.name) + " " + input);
      const auto expected = testing::read_json(
          fixture(std::string("transcripts/") + input + "." + m.name + ".json"))["runs"]["greedy.noflash"];
      const auto samples = testing::read_wav(fixture(std::string("audio/") + input + ".wav"));
      auto state = State::create(model(m.name), 4);
      ASSERT_TRUE(state);
      auto result = transcribe(*state, reference_params(Strategy::kGreedy, 4), samples);
      ASSERT_TRUE(result) << result.error().message();
      const auto& want_segments = expected["segments"];
      bool diverged = false;
      // Runs to the shorter of the two lists, so a missing or extra segment shows up in the size
      // check after the loop. Once a token differs, later text is conditioned on different history
      // and comparing it would prove nothing.
      for (size_t si = 0; si < want_segments.size() && si < result->segments.size() && !diverged; ++si) {
        const Segment& got = result->segments[si];
        const auto& want = want_segments[si];
        const auto& want_tokens = want["tokens"];
        for (size_t ti = 0; ti < want_tokens.size() && ti < got.tokens.size(); ++ti) {
          const TokenData& g = got.tokens[ti];
          const auto& w = want_tokens[ti];
          if (g.id != w["id"].get<int>()) {
            // Free-running sequences part at a near-tie; the teacher-forced test checks that the
            // reference's pick is within the margin there.
            EXPECT_LT(std::abs(std::log(g.p) - std::log(w["p"].get<double>())), m.epsilon)
                << "segment " << si << " token " << ti << ": " << g.id << " instead of " << w["id"];
            diverged = true;
            break;
          }
          expect_near_relative(g.p, w["p"].get<double>(), m.relative_tolerance, "p");
          expect_near_relative(g.pt, w["pt"].get<double>(), m.relative_tolerance, "pt");
          expect_near_relative(g.ptsum, w["ptsum"].get<double>(), m.relative_tolerance, "ptsum");
          EXPECT_NEAR(g.plog, w["plog"].get<double>(), m.plog_tolerance);
          // Among 1501 timestamps of a quantized model the best one can be a near-tie too.
          if (m.epsilon < 0.1) {
            EXPECT_EQ(g.tid, w["tid"].get<int>());
          }
          // Compared without a model's tolerance, since the weight comes from the token's text and
          // not from the network.
          EXPECT_FLOAT_EQ(g.vlen, w["vlen"].get<float>());
        }
        if (!diverged) {
          EXPECT_EQ(got.tokens.size(), want_tokens.size());
          EXPECT_EQ(got.t0, want["t0"].get<int64_t>());
          EXPECT_EQ(got.t1, want["t1"].get<int64_t>());
          EXPECT_EQ(hex(got.text), want["text_hex"].get<std::string>());
          // Only the first window's: the reference's value for later windows is not the one its
          // own decoding prompt gives (its tokens are matched all the same).
          if (si == 0) {
            // Compared as logarithms, so a tiny probability is held to the same ratio as a large
            // one: 0.02 allows about 2 percent.
            EXPECT_NEAR(std::log(got.no_speech_prob), std::log(want["no_speech_prob"].get<double>()),
                        m.epsilon < 0.1 ? 0.02 : 0.2);
          }
        }
      }
      if (!diverged) {
        EXPECT_EQ(result->segments.size(), want_segments.size());
      }
    }
  }
}

// Feeds the reference's first segment token by token and checks at each step that its token is
// this engine's pick or within the margin of it, with the reference's probabilities.
TEST_F(TranscribeTest, TeacherForcedFirstSegmentMatchesReference) {
  const FullParams params = reference_params(Strategy::kGreedy, 4);
  for (const ModelCase& m : kModels) {
    const Context& ctx = model(m.name);
    const Vocabulary& vocab = ctx.vocabulary();
    for (const char* input : kInputs) {
      SCOPED_TRACE(std::string(m.name) + " " + input);
      const auto expected = testing::read_json(
          fixture(std::string("transcripts/") + input + "." + m.name + ".json"))["runs"]["greedy.noflash"];
      const auto samples = testing::read_wav(fixture(std::string("audio/") + input + ".wav"));
      auto state = State::create(ctx, 4);
      ASSERT_TRUE(state);
      // One encode at frame 0 is enough, as the test looks at the first segment alone.
      ASSERT_TRUE(state->encode(compute_mel(samples, ctx.mel_filters(), 4), 0));
      int32_t token = vocab.special().sot;
      auto logits = state->decode(std::span(&token, 1), 0);
      ASSERT_TRUE(logits);
      std::vector<TokenData> fed;
      bool has_timestamp = false;
      // These follow the history the way a decoding run would: until a timestamp has been fed, the
      // window is taken to advance by its full length.
      int32_t seek_delta = kWindowFrames;
      detail::NextToken next;
      int step = 0;
      for (const auto& want : expected["segments"][0]["tokens"]) {
        SCOPED_TRACE(step);
        detail::next_token_distribution(vocab, params, *logits, 0.0f, {fed, has_timestamp, seek_delta}, {}, next);
        const int32_t id = want["id"].get<int32_t>();
        const int32_t pick = static_cast<int32_t>(std::max_element(next.probs.begin(), next.probs.end()) - next.probs.begin());
        // The difference is 0 when the pick is the reference's token, and otherwise says how far
        // behind the best the reference's token lies.
        EXPECT_LT(next.logprobs[static_cast<size_t>(pick)] - next.logprobs[static_cast<size_t>(id)], m.epsilon);
        // Built for the reference's id, not for the pick, so the probabilities compared below
        // belong to the same token even at a near-tie.
        const TokenData got = detail::token_data(vocab, next, id);
        EXPECT_NEAR(got.plog, want["plog"].get<double>(), m.plog_tolerance);
        expect_near_relative(got.p, want["p"].get<double>(), m.relative_tolerance, "p");
        expect_near_relative(got.ptsum, want["ptsum"].get<double>(), m.relative_tolerance, "ptsum");
        fed.push_back(got);
        if (vocab.is_timestamp(id)) {
          has_timestamp = true;
          // A timestamp step is 20 ms and a frame 10 ms, so a timestamp 1203 steps after beg moves
          // the window on by 2406 frames.
          seek_delta = 2 * (id - vocab.special().beg);
        }
        // The start token took position 0, so the token of step 0 goes in at position 1. The
        // logits returned here are what the next round judges.
        logits = state->decode(std::span(&id, 1), 1 + step);
        ASSERT_TRUE(logits);
        ++step;
      }
    }
  }
}

TEST_F(TranscribeTest, LongInputIsDecodedInTwoWindows) {
  const auto samples = testing::read_wav(fixture("audio/long_35s.wav"));
  auto state = State::create(model("tiny64-f16"), 4);
  ASSERT_TRUE(state);
  auto result = transcribe(*state, reference_params(Strategy::kGreedy, 4), samples);
  ASSERT_TRUE(result);
  // The first window ends at 24.06 s; the second starts there and reaches past the audio.
  EXPECT_EQ(result->windows, 2);
  ASSERT_EQ(result->segments.size(), 2u);
  EXPECT_EQ(result->segments[0].t1, 2406);
  EXPECT_GE(result->segments[1].t0, 2406);
  EXPECT_GE(result->segments[1].t1, 3500);
}

// A source that remembers the largest piece asked of it at once and where reads went.
class RecordingSource final : public SampleSource {
 public:
  // Keeps a view and no copy, so the samples must outlive the source.
  explicit RecordingSource(std::span<const float> samples) : inner_(samples) {}
  int64_t size() const override { return inner_.size(); }
  Status read(int64_t offset, std::span<float> out) const override {
    largest = std::max(largest, static_cast<int64_t>(out.size()));
    ++reads;
    return inner_.read(offset, out);
  }
  // Mutable because read() is const in the interface, yet has to record what it was asked.
  mutable int64_t largest = 0;
  mutable int reads = 0;

 private:
  SpanSource inner_;
};

TEST_F(TranscribeTest, SourceIsReadAWindowAtATimeWithProgress) {
  const auto samples = testing::read_wav(fixture("audio/long_35s.wav"));
  auto state = State::create(model("tiny64-f16"), 4);
  ASSERT_TRUE(state);
  FullParams params = reference_params(Strategy::kGreedy, 4);
  std::vector<std::pair<int64_t, int64_t>> heard;
  params.progress = [&](int64_t done, int64_t total) { heard.emplace_back(done, total); };
  const RecordingSource source(samples);
  auto streamed = transcribe(*state, params, source);
  ASSERT_TRUE(streamed) << streamed.error().message();
  // A window's samples and the frame overhang around it, never the whole recording.
  EXPECT_LE(source.largest, int64_t{kWindowFrames} * 160 + 400);
  EXPECT_LT(source.largest, static_cast<int64_t>(samples.size()));

  // Cleared so that the second run does not add its calls to heard, whose size is checked below.
  params.progress = nullptr;
  auto whole = transcribe(*state, params, samples);
  ASSERT_TRUE(whole);
  ASSERT_EQ(streamed->segments.size(), whole->segments.size());
  for (size_t i = 0; i < whole->segments.size(); ++i) {
    EXPECT_EQ(streamed->segments[i].text, whole->segments[i].text);
    EXPECT_EQ(streamed->segments[i].t0, whole->segments[i].t0);
    EXPECT_EQ(streamed->segments[i].t1, whole->segments[i].t1);
  }
  // After the first window (it ends at 24.06 s) and at the end, rising to the whole length.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].first, 2406);
  EXPECT_EQ(heard[1].first, heard[1].second);
  // Integer division makes this a count of whole frames: 560000 samples would give 1 + 559800 /
  // 160 = 3499.
  EXPECT_EQ(heard[1].second, static_cast<int64_t>(1 + (samples.size() + 200 - 400) / 160));
}

// Passing over digital silence: speech, then four minutes of zeros, then the speech again. The
// silent windows are never encoded; what is heard keeps its times; a lossy decoder's floor of a
// few steps is silence too, while speech peaking at -60 dBFS is still heard.
TEST_F(TranscribeTest, WindowsOfDigitalSilenceArePassedOverUnheard) {
  const auto speech = testing::read_wav(fixture("audio/speech_en.wav"));
  std::vector<float> samples(speech.begin(), speech.end());
  samples.resize(samples.size() + 240 * 16000, 0.0f);
  // Index of the first sample of the repeated speech, taken before it is appended.
  const size_t second_at = samples.size();
  samples.insert(samples.end(), speech.begin(), speech.end());
  auto state = State::create(model("tiny64-f16"), 4);
  ASSERT_TRUE(state);
  FullParams params = reference_params(Strategy::kGreedy, 4);
  params.skip_silent_windows = true;
  auto skipping = transcribe(*state, params, samples);
  ASSERT_TRUE(skipping) << skipping.error().message();
  params.skip_silent_windows = false;
  auto hearing = transcribe(*state, params, samples);
  ASSERT_TRUE(hearing) << hearing.error().message();
  // 240 s is eight windows of 30 s. Windows do not line up with the silence, so six leaves room
  // for those at either end that also hold speech.
  EXPECT_GE(skipping->silent_windows, 6);
  EXPECT_EQ(hearing->silent_windows, 0);
  // A passed-over window counts in silent_windows and not in windows, so skipping must lower the
  // number of decoded windows by at least as many.
  EXPECT_LE(skipping->windows + 6, hearing->windows);
  ASSERT_FALSE(skipping->segments.empty());
  EXPECT_EQ(skipping->segments.front().text, hearing->segments.front().text);
  EXPECT_EQ(skipping->segments.front().t0, hearing->segments.front().t0);
  // The window that reaches the second speech is heard after the silence.
  EXPECT_GT(skipping->segments.back().t1, static_cast<int64_t>((second_at - 30 * 16000) / 160));

  std::vector<float> floor(120 * 16000);
  // Gives 0, 1, -2, 3, -4 steps of a 16-bit sample and so on, peaking at 4 / 32768, about -78
  // dBFS. The quiet speech below peaks at 1e-3, about 33 steps, so the silence threshold has to
  // lie between the two.
  for (size_t i = 0; i < floor.size(); ++i) floor[i] = static_cast<float>(i % 5) / 32768.0f * (i % 2 ? 1.0f : -1.0f);
  params.skip_silent_windows = true;
  auto muted = transcribe(*state, params, floor);
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->windows, 0);
  EXPECT_TRUE(muted->segments.empty());

  // Quiet speech: the recording scaled to a -60 dBFS peak, in zeros.
  float peak = 0.0f;
  for (float v : speech) peak = std::max(peak, std::fabs(v));
  std::vector<float> quiet_speech(60 * 16000, 0.0f);
  // The speech starts at 20 s, so it must be no longer than the 40 s left in the buffer, and its
  // peak must not be 0.
  for (size_t i = 0; i < speech.size(); ++i) quiet_speech[20 * 16000 + i] = speech[i] / peak * 1e-3f;
  auto quiet = transcribe(*state, params, quiet_speech);
  ASSERT_TRUE(quiet);
  EXPECT_GE(quiet->windows, 1);
  EXPECT_FALSE(quiet->segments.empty());

  const std::vector<float> zeros(120 * 16000, 0.0f);
  std::vector<int64_t> heard;
  params.progress = [&](int64_t done, int64_t) { heard.push_back(done); };
  auto none = transcribe(*state, params, zeros);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->windows, 0);
  EXPECT_TRUE(none->segments.empty());
  // Progress still rises window by window to the end.
  ASSERT_GE(heard.size(), 4u);
  EXPECT_EQ(heard.back(), static_cast<int64_t>(1 + (zeros.size() + 200 - 400) / 160));
}

// A read failure ends the transcription with it rather than with made-up audio.
TEST_F(TranscribeTest, SourceReadFailureFailsTheTranscription) {
  class Broken final : public SampleSource {
   public:
    // Long enough to get past the minimum length, so that the transcription does reach read().
    int64_t size() const override { return 16000 * 40; }
    Status read(int64_t, std::span<float>) const override { return fail("disk gone"); }
  };
  auto state = State::create(model("tiny64-f16"), 1);
  ASSERT_TRUE(state);
  auto result = transcribe(*state, reference_params(Strategy::kGreedy, 1), Broken());
  ASSERT_FALSE(result);
  // The source's own message is kept, with the failing stage put in front of it.
  EXPECT_EQ(result.error().message(), "reading audio: disk gone");
}

TEST_F(TranscribeTest, BeamSearchScoresAtLeastGreedy) {
  for (const char* input : kInputs) {
    SCOPED_TRACE(input);
    const auto samples = testing::read_wav(fixture(std::string("audio/") + input + ".wav"));
    auto state = State::create(model("tiny64-f16"), 4);
    ASSERT_TRUE(state);
    auto total = [](const Transcription& t) {
      double sum = 0;
      for (const Segment& s : t.segments) {
        for (const TokenData& token : s.tokens) sum += token.plog;
      }
      return sum;
    };
    auto greedy = transcribe(*state, reference_params(Strategy::kGreedy, 4), samples);
    auto beam = transcribe(*state, reference_params(Strategy::kBeamSearch, 4), samples);
    ASSERT_TRUE(greedy);
    ASSERT_TRUE(beam);
    // Needed for the comparison below: an empty transcript sums to 0, which beats any sum of
    // negative log-probabilities and would pass.
    ASSERT_FALSE(beam->segments.empty());
    // Beam search may in principle drop the path greedy takes, so this holds for these inputs and
    // is no general law. The slack absorbs rounding in the sums.
    EXPECT_GE(total(*beam), total(*greedy) - 1e-3);
  }
}

TEST_F(TranscribeTest, CancelStopsBetweenSteps) {
  const auto samples = testing::read_wav(fixture("audio/speech_en.wav"));
  auto state = State::create(model("tiny64-f16"), 2);
  ASSERT_TRUE(state);
  // Set before the call, so the outcome depends on no second thread or timing. The parameters hold
  // a pointer to the flag, which must therefore live until transcribe returns.
  std::atomic<bool> cancel{true};
  FullParams params = reference_params(Strategy::kGreedy, 2);
  params.cancel = &cancel;
  auto result = transcribe(*state, params, samples);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "transcription cancelled");
}

TEST_F(TranscribeTest, InputUnderATenthOfASecondGivesNothing) {
  auto state = State::create(model("tiny64-f16"), 1);
  ASSERT_TRUE(state);
  // 1500 samples are 93.75 ms, just short of the 1600 in a tenth of a second. They are not zeros,
  // so it is the length and not silence that empties the result, and that counts as success.
  const std::vector<float> samples(1500, 0.1f);
  auto result = transcribe(*state, reference_params(Strategy::kGreedy, 1), samples);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->segments.empty());
}

// The fixture that long transcriptions run on: one word and the window's last timestamp per
// window, on the production settings (beam search, temperature fallback on).
TEST_F(TranscribeTest, ScriptedModelTilesEveryWindowInAFewSteps) {
  RandomModelOptions options;
  options.hparams = testing::small_hparams();
  const SpecialTokens s = special_tokens_for(options.hparams.n_vocab);
  // Each pair names a token and the one that must follow it: start, word 1000, timestamp 1500,
  // end. Timestamp 1500 means 2 * 1500 = 3000 frames, so each window is used up whole and the next
  // begins exactly 30 s later.
  const std::pair<int32_t, int32_t> script[] = {{s.sot, 1000}, {1000, s.beg + 1500}, {s.beg + 1500, s.eot}};
  auto scripted = make_scripted_model(options, script);
  ASSERT_TRUE(scripted) << scripted.error().message();
  auto ctx = Context::load_buffer(serialize_model(*scripted));
  ASSERT_TRUE(ctx) << ctx.error().message();
  auto state = State::create(*ctx, 2);
  ASSERT_TRUE(state);
  FullParams params = FullParams::defaults(Strategy::kBeamSearch);
  params.n_threads = 2;
  params.token_timestamps = true;
  std::vector<float> samples(16000 * 95);
  // A tone rather than zeros, so that no window could pass for silence.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.07f * static_cast<float>(i));
  auto result = transcribe(*state, params, samples);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->windows, 4);
  // Three steps a window cover the start token, the word and the timestamp. A retry at a higher
  // temperature would decode the window again and break this bound.
  EXPECT_LE(result->decoder_steps, 4 * 3);
  ASSERT_EQ(result->segments.size(), 4u);
  // Windows start at 0, 30, 60 and 90 s. The last segment still runs from 9000 to 12000, past the
  // audio's end at 9500, because its end comes from the scripted timestamp.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(result->segments[i].text, " w1000");
    EXPECT_EQ(result->segments[i].t0, static_cast<int64_t>(3000 * i));
    EXPECT_EQ(result->segments[i].t1, static_cast<int64_t>(3000 * (i + 1)));
  }

  // A chain of 32 transitions, from 0 to 1 up to 31 to 32, must be refused with an error under the
  // same small options.
  std::vector<std::pair<int32_t, int32_t>> crowded;
  for (int32_t t = 0; t < 32; ++t) crowded.emplace_back(t, t + 1);
  EXPECT_FALSE(make_scripted_model(options, crowded));
}

}  // namespace
}  // namespace whisper_engine
