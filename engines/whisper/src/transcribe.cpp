// Full transcription: 30 s windows, each decoded from the prompt with greedy, sampled or beam
// candidates, retried at higher temperatures when the result looks wrong, split into segments
// at timestamp tokens; the next window starts where the last one's timestamps end.
#include "whisper_engine/transcribe.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "logit_rules.h"
#include "mel_frames.h"
#include "state_data.h"
#include "timestamps.h"

namespace whisper_engine {

FullParams FullParams::defaults(Strategy strategy) {
  FullParams p;
  p.strategy = strategy;
  // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound.
  p.n_threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  return p;
}

namespace detail {
namespace {

// Frames of one window, and how far a window's timestamps may reach.
constexpr int32_t kWindow = kWindowFrames;

// One candidate token sequence of a window.
struct Candidate {
  // Generated tokens only; the prompt is not among them, so positions in the cache add its length.
  std::vector<TokenData> tokens;
  // Borrowed from StateData::caches. Two live candidates must not share one, as each writes its
  // own tokens there.
  KvCache* cache = nullptr;
  // Points into the decoder's prompt or step logits and has to be set again after each step.
  const float* logits = nullptr;  // raw logits for its next token
  size_t result_len = 0;          // tokens kept: up to the last timestamp
  // Frames from the window's start to the latest timestamp, or a full window before there is one.
  int32_t seek_delta = kWindow;
  bool has_timestamp = false;
  // Takes no further tokens; set on failure too.
  bool completed = false;
  bool failed = false;  // ended without a usable timestamp structure
  // This score and the two below are filled in by finish(), not kept up during decoding.
  double sum_logprobs = 0.0;
  double avg_logprobs = 0.0;
  double entropy = 0.0;
  // One generator each, so that a candidate's draws don't depend on how long the others run.
  std::mt19937 rng;

  SequenceState view() const { return {tokens, has_timestamp, seek_delta}; }
};

struct Window {
  // First frame of the window, counted from the start of the audio.
  int32_t seek = 0;
  // Where the audio's content ends, the same for each window of a call.
  int32_t seek_end = 0;
  // Most tokens a candidate may generate in the window.
  int n_max = 0;
};

// Takes the chosen token into the candidate and decides whether the sequence has ended.
void take(Candidate& c, const TokenData& token, const Vocabulary& vocab, const Window& w) {
  const SpecialTokens& s = vocab.special();
  c.tokens.push_back(token);
  // Text after the last timestamp is not counted in result_len, so finish() drops it and the next
  // window hears that audio again. beg + 700 sets an advance of 1400 frames.
  if (token.id >= s.beg) {
    c.has_timestamp = true;
    c.seek_delta = 2 * (token.id - s.beg);
    c.result_len = c.tokens.size();
  }
  if (token.id == s.eot) {
    c.completed = true;
    if (c.result_len == 0) {
      // Text that ends without a timestamp is accepted only in the last window, where nothing has
      // to say where the next one starts.
      if (w.seek + kWindow >= w.seek_end) {
        c.result_len = c.tokens.size();
      } else {
        c.failed = true;
      }
    }
  } else if (c.has_timestamp && w.seek + c.seek_delta + 10 >= w.seek_end) {
    // The rest is too short for another window: transcribe() stops at the same margin of 10
    // frames. From seek 3000 with content ending at 4000, a timestamp at 990 is enough.
    c.completed = true;
  } else if (static_cast<int>(c.tokens.size()) >= w.n_max) {
    // Running to the limit without a timestamp, or looping within half a window, is a failure.
    c.completed = true;
    if (c.result_len == 0 || c.seek_delta < kWindow / 2) c.failed = true;
  }
}

// Sequence scores once decoding has stopped.
void finish(Candidate& c) {
  // Cut before scoring, so that dropped tokens count neither in the average nor in the entropy. A
  // failed candidate keeps its tokens.
  if (!c.failed) c.tokens.resize(c.result_len);
  c.sum_logprobs = 0.0;
  for (const TokenData& t : c.tokens) c.sum_logprobs += t.plog;
  c.avg_logprobs = c.tokens.empty() ? 0.0 : c.sum_logprobs / static_cast<double>(c.tokens.size());
  // Entropy of the ids of the last 32 tokens: low for a sequence stuck repeating itself.
  const size_t n = std::min<size_t>(32, c.tokens.size());
  std::map<int32_t, int> counts;
  // Only the tail is counted. One id 32 times gives entropy 0, two ids in equal shares 0.69, and
  // 32 different ids 3.47.
  for (size_t i = c.tokens.size() - n; i < c.tokens.size(); ++i) ++counts[c.tokens[i].id];
  c.entropy = 0.0;
  for (const auto& [id, count] : counts) {
    const double p = static_cast<double>(count) / static_cast<double>(n);
    c.entropy -= p * std::log(p);
  }
}

// Copies the first n positions of each layer. A layer's positions lie together, n_ctx rows of d
// values, so one run per layer is enough; both caches must have the same shape.
void copy_prefix(const KvCache& from, KvCache& to, int64_t n_layer, int64_t n) {
  for (int64_t l = 0; l < n_layer; ++l) {
    const int64_t at = l * from.n_ctx * from.d;
    std::copy_n(from.k.data() + at, n * from.d, to.k.data() + at);
    std::copy_n(from.v.data() + at, n * from.d, to.v.data() + at);
  }
}

bool cancelled(const FullParams& params) {
  // Without a flag nothing can cancel. Relaxed order is enough, as no other data is read on the
  // strength of the flag.
  return params.cancel && params.cancel->load(std::memory_order_relaxed);
}

// Draws an id with probability proportional to its weight.
int32_t sample(std::span<const float> weights, std::mt19937& rng) {
  double total = 0.0;
  for (float w : weights) total += w;
  // Scaled to the actual total, so the weights need not sum to 1.
  double r = std::uniform_real_distribution<double>(0.0, total)(rng);
  int32_t last = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    // Skipping zero weights keeps ruled-out tokens from being drawn, even when rounding carries r
    // to the end. With weights 0.2, 0, 0.8 and r = 0.5, 0.3 is left after the first and the third
    // is drawn.
    if (weights[i] <= 0.0f) continue;
    last = static_cast<int32_t>(i);
    r -= weights[i];
    if (r < 0.0) break;
  }
  return last;
}

int32_t argmax(std::span<const float> p) {
  // On a tie the lowest id wins.
  return static_cast<int32_t>(std::max_element(p.begin(), p.end()) - p.begin());
}

// Decodes the window that was last encoded into the shared state, one run() per temperature. run()
// decodes the prompt once, gives each candidate a cache holding it, then alternates between
// choosing tokens and feeding them back in one batch. It keeps references to the state and
// parameters, which must outlive it, and reuses its buffers from run to run.
class WindowDecoder {
 public:
  WindowDecoder(StateData& s, const FullParams& params, std::span<const int32_t> non_speech)
      : s_(s), ctx_(s.context), vocab_(s.context.vocabulary()), hp_(s.context.hparams()),
        params_(params), non_speech_(non_speech) {}

  struct Outcome {
    Candidate best;
    float no_speech_prob = 0.0f;
    // Asks the caller to try the next temperature; the result can still be used if there is none.
    bool needs_fallback = false;
    int64_t steps = 0;
  };

  Result<Outcome> run(const Window& w, float temperature, std::span<const int32_t> prompt) {
    prompt_ = prompt;
    // Beams serve only temperature 0. With beam_size 5 and greedy_best_of 3, the first attempt has
    // 5 beams and each warmer one samples 3 candidates. Greedy choice at 0 needs a single
    // candidate, since more would be identical.
    const bool beam = params_.strategy == Strategy::kBeamSearch && temperature <= 0.0f;
    const int n = temperature > 0.0f ? std::max(1, params_.greedy_best_of)
                                     : (beam ? std::max(1, params_.beam_size) : 1);
    const size_t caches_needed = static_cast<size_t>(n);
    // Done before any pointer to a cache is taken, because growing the vector can move its
    // elements. The caches stay for later windows and attempts.
    while (s_.caches.size() < caches_needed) {
      s_.caches.emplace_back();
      s_.caches.back().init(hp_.n_text_layer, hp_.n_text_ctx, hp_.n_text_state);
    }

    // The prompt once; every candidate starts from a copy of its cache.
    std::vector<DecoderInput> rows;
    for (size_t i = 0; i < prompt_.size(); ++i) {
      // Positions restart at 0, so each attempt writes over what the previous one left in the
      // cache. Only the last prompt token needs logits.
      rows.push_back({prompt_[i], static_cast<int32_t>(i), &s_.caches[0], i + 1 == prompt_.size()});
    }
    decode(ctx_.weights(), hp_, rows, s_.cross, *s_.pool, s_.scratch, s_.decoder, prompt_logits_);
    Outcome out;
    // Read before any candidate token, from logits that the token rules have not touched.
    out.no_speech_prob = raw_probability(prompt_logits_, vocab_.special().nosp);

    candidates_.assign(static_cast<size_t>(n), Candidate{});
    for (int i = 0; i < n; ++i) {
      Candidate& c = candidates_[static_cast<size_t>(i)];
      c.cache = &s_.caches[static_cast<size_t>(i)];
      // Candidate 0 already has the cache the prompt was decoded into.
      if (i > 0) copy_prefix(s_.caches[0], *c.cache, hp_.n_text_layer, static_cast<int64_t>(prompt_.size()));
      c.logits = prompt_logits_.data();
      // Seeded afresh on each run, so the same seed repeats the same draws while the candidates
      // still differ.
      c.rng.seed(params_.seed + static_cast<uint32_t>(i));
    }

    for (int step = 0; step < w.n_max; ++step) {
      if (cancelled(params_)) return fail("transcription cancelled");
      if (beam) {
        beam_step(w);
      } else {
        for (Candidate& c : candidates_) {
          if (c.completed) continue;
          // Fills next_, which the next candidate overwrites, so the choice and its token data are
          // taken from it at once.
          next_token_distribution(vocab_, params_, {c.logits, static_cast<size_t>(hp_.n_vocab)}, temperature,
                                  c.view(), non_speech_, next_);
          int32_t id = 0;
          if (temperature > 0.0f) {
            id = sample(next_.probs, c.rng);
          } else {
            id = argmax(next_.probs);
          }
          take(c, token_data(vocab_, next_, id), vocab_, w);
        }
      }
      // Feed every live candidate's last token in one batch.
      rows.clear();
      std::vector<Candidate*> live;
      for (Candidate& c : candidates_) {
        if (c.completed) continue;
        // Position of the newest token: after a prompt of 4, the first generated token is at 4.
        const int32_t pos = static_cast<int32_t>(prompt_.size() + c.tokens.size()) - 1;
        // No room in the text context to feed this token, so the candidate stops with what it has.
        if (pos >= hp_.n_text_ctx) {
          c.completed = true;
          continue;
        }
        rows.push_back({c.tokens.back().id, pos, c.cache, true});
        live.push_back(&c);
      }
      if (live.empty()) break;
      decode(ctx_.weights(), hp_, rows, s_.cross, *s_.pool, s_.scratch, s_.decoder, step_logits_);
      ++out.steps;
      // Rows of logits follow the order of the batch, which leaves out completed candidates, so
      // the index is into live and not candidates_.
      for (size_t i = 0; i < live.size(); ++i) live[i]->logits = step_logits_.data() + i * static_cast<size_t>(hp_.n_vocab);
    }

    // Choose by average log-probability among candidates that kept their structure.
    int best = -1;
    for (size_t i = 0; i < candidates_.size(); ++i) {
      Candidate& c = candidates_[i];
      finish(c);
      if (c.failed) continue;
      // Strictly greater, so the earliest candidate wins a tie.
      if (best < 0 || c.avg_logprobs > candidates_[static_cast<size_t>(best)].avg_logprobs) best = static_cast<int>(i);
    }
    const bool structural_failure = best < 0;
    // If all failed, candidate 0 is returned so that the caller still has a result after the last
    // attempt.
    out.best = std::move(candidates_[static_cast<size_t>(std::max(best, 0))]);
    // These point at storage that later runs reuse, so they don't leave with the result.
    out.best.cache = nullptr;
    out.best.logits = nullptr;
    // Entropy is tested only above 32 tokens, as a short sequence has few ids and scores low
    // without repeating itself.
    out.needs_fallback = structural_failure || out.best.avg_logprobs < params_.logprob_thold ||
                         (out.best.tokens.size() > 32 && out.best.entropy < params_.entropy_thold);
    // When the window is probably silent, a warmer attempt is not worth making; transcribe()
    // decides whether to drop the text.
    if (out.no_speech_prob > params_.no_speech_thold) out.needs_fallback = false;
    return out;
  }

 private:
  // Deterministic beam step: every live beam proposes its beam_size most likely tokens, and the
  // best distinct continuations by summed log-probability take the live beams' places.
  void beam_step(const Window& w) {
    struct Proposal {
      // Index into candidates_, which must stay unchanged until the children have been built.
      size_t parent;
      TokenData token;
      double score;
    };
    std::vector<Proposal> proposals;
    const int k = std::max(1, params_.beam_size);
    std::vector<int32_t> order;
    for (size_t b = 0; b < candidates_.size(); ++b) {
      Candidate& c = candidates_[b];
      if (c.completed) continue;
      next_token_distribution(vocab_, params_, {c.logits, static_cast<size_t>(hp_.n_vocab)}, 0.0f, c.view(),
                              non_speech_, next_);
      order.resize(next_.logprobs.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
      // Only the first k places are sorted. Equal scores go by id, so the order is the same on
      // each run.
      std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int32_t a, int32_t b2) {
        const float pa = next_.logprobs[static_cast<size_t>(a)];
        const float pb = next_.logprobs[static_cast<size_t>(b2)];
        return pa != pb ? pa > pb : a < b2;
      });
      // Summed afresh because sum_logprobs is not set until finish().
      double sum = 0.0;
      for (const TokenData& t : c.tokens) sum += t.plog;
      for (int i = 0; i < k; ++i) {
        const int32_t id = order[static_cast<size_t>(i)];
        // A zero probability marks a token that can't be chosen, and those after it rank no
        // higher.
        if (next_.probs[static_cast<size_t>(id)] <= 0.0f) break;
        proposals.push_back({b, token_data(vocab_, next_, id), sum + next_.logprobs[static_cast<size_t>(id)]});
      }
    }
    // Stable, so equal scores keep the order of beams and of tokens within a beam.
    std::stable_sort(proposals.begin(), proposals.end(),
                     [](const Proposal& a, const Proposal& b) { return a.score > b.score; });

    std::vector<size_t> slots;
    for (size_t b = 0; b < candidates_.size(); ++b) {
      // Completed beams keep their places and don't compete: of 5 beams with 2 completed, 3 places
      // are refilled.
      if (!candidates_[b].completed) slots.push_back(b);
    }
    std::vector<Candidate> next_beams;
    std::vector<const Proposal*> chosen;
    for (const Proposal& p : proposals) {
      if (chosen.size() == slots.size()) break;
      bool duplicate = false;
      for (const Proposal* q : chosen) {
        // Matters most at the first step, when all beams are still empty and propose the same
        // tokens: 5 beams with 5 proposals each give 25, of which 5 are distinct.
        if (q->token.id != p.token.id) continue;
        const auto& a = candidates_[q->parent].tokens;
        const auto& b = candidates_[p.parent].tokens;
        if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                               [](const TokenData& x, const TokenData& y) { return x.id == y.id; })) {
          duplicate = true;
          break;
        }
      }
      if (!duplicate) chosen.push_back(&p);
    }
    // A parent's first child takes over its cache; further children copy the parent's cache
    // into the caches of parents that had no child, so no cache is needed beyond the beams'.
    const int64_t used = static_cast<int64_t>(prompt_.size());
    std::vector<int> children(candidates_.size(), 0);
    // Counted for all the chosen before any cache is handed out, so that no cache with a child of
    // its own counts as free.
    for (const Proposal* p : chosen) ++children[p->parent];
    std::vector<KvCache*> free_caches;
    for (size_t slot : slots) {
      if (children[slot] == 0) free_caches.push_back(candidates_[slot].cache);
    }
    std::vector<bool> inherited(candidates_.size(), false);
    for (const Proposal* p : chosen) {
      const Candidate& parent = candidates_[p->parent];
      Candidate child = parent;
      if (!inherited[p->parent]) {
        inherited[p->parent] = true;
      } else {
        // One is always left: there are no more children than places, and each parent with a child
        // uses just one place for its first.
        child.cache = free_caches.back();
        free_caches.pop_back();
        // The parent's tokens have all been fed, so its cache holds the prompt and all of them.
        // The child's new token is not in it yet; run() feeds that after this step, which is why
        // copying from a cache already passed on still works.
        copy_prefix(*parent.cache, *child.cache, hp_.n_text_layer, used + static_cast<int64_t>(parent.tokens.size()));
      }
      take(child, p->token, vocab_, w);
      // Collected apart, since later proposals may still need to read the same parents.
      next_beams.push_back(std::move(child));
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      Candidate& slot = candidates_[slots[i]];
      if (i < next_beams.size()) {
        slot = std::move(next_beams[i]);
      } else {
        // Too few proposals to fill this place. Marking it failed as well keeps run() from
        // choosing the stale beam.
        slot.completed = true;
        slot.failed = true;
      }
    }
  }

  StateData& s_;
  const Context& ctx_;
  const Vocabulary& vocab_;
  const Hyperparams& hp_;
  const FullParams& params_;
  // A view of the caller's prompt, set at the start of each run.
  std::span<const int32_t> prompt_;
  std::span<const int32_t> non_speech_;
  std::vector<Candidate> candidates_;
  // Kept apart from the step logits because candidates read it until the first step has been
  // decoded.
  std::vector<float> prompt_logits_;
  std::vector<float> step_logits_;
  NextToken next_;
};

// One timestamp after text closes a segment without opening another, while a pair says that more
// speech starts there.
bool ends_with_single_timestamp(const Vocabulary& vocab, const std::vector<TokenData>& tokens) {
  const size_t n = tokens.size();
  return n >= 2 && vocab.is_timestamp(tokens[n - 1].id) && !vocab.is_timestamp(tokens[n - 2].id);
}

}  // namespace
}  // namespace detail

Result<Transcription> transcribe(State& state, const FullParams& params, std::span<const float> samples) {
  // The temporary source lives until the call returns, which is long enough as the result holds no
  // reference to it.
  return transcribe(state, params, SpanSource(samples));
}

// Validates the parameters, then moves window.seek through the audio until its content ends. Each
// window is encoded into the state, decoded at rising temperatures until an attempt is accepted,
// and split into segments; its tokens then lead the next prompt. An error or a cancellation
// returns no partial transcription. The state's encoded window and caches are overwritten on the
// way.
Result<Transcription> transcribe(State& state, const FullParams& params, const SampleSource& source) {
  detail::StateData& s = state.data();
  const Context& ctx = s.context;
  const Vocabulary& vocab = ctx.vocabulary();
  const Hyperparams& hp = ctx.hparams();
  const SpecialTokens& special = vocab.special();

  if (params.n_threads < 1) return fail("thread count must be at least 1");
  if (params.beam_size < 1 || params.greedy_best_of < 1) return fail("beam size and best-of must be at least 1");
  if (params.temperature < 0.0f || params.temperature_inc < 0.0f) return fail("temperatures must not be negative");
  // The new pool stays with the state and also serves later calls to encode() and decode().
  if (s.pool->size() != params.n_threads) s.pool = std::make_unique<detail::ThreadPool>(params.n_threads);

  std::vector<int32_t> start = {special.sot};
  if (vocab.multilingual()) {
    // An empty language means English.
    const auto language = vocab.language_token(params.language.empty() ? "en" : params.language);
    if (!language) return fail("unknown language '" + params.language + "'");
    start.push_back(*language);
    start.push_back(special.transcribe);
  }
  // The kept tokens of earlier windows of this call lead each window's prompt, at most half the
  // text context of them.
  const size_t max_context = static_cast<size_t>(hp.n_text_ctx / 2);
  // Holds timestamps as well as text, without the end token.
  std::vector<int32_t> past;
  detail::Window window;
  window.n_max = params.max_tokens_per_window > 0 ? params.max_tokens_per_window : hp.n_text_ctx / 2 - 4;
  // Past tokens, the token before them, the start tokens and the generated ones must fit together.
  // In a context of 448 with 3 start tokens, 224 + 1 + 3 + 220 fills it exactly.
  if (window.n_max + static_cast<int>(max_context + 1 + start.size()) > hp.n_text_ctx) {
    return fail("at most " + std::to_string(hp.n_text_ctx / 2 - 4) + " tokens per window");
  }
  std::vector<float> temperatures = {params.temperature};
  if (params.temperature_inc > 0.0f) {
    // The small margin lets 1.0 in although repeated addition is inexact: from 0 in steps of 0.2
    // there are 6 attempts.
    for (float t = params.temperature + params.temperature_inc; t <= 1.0f + 1e-6f; t += params.temperature_inc) {
      temperatures.push_back(t);
    }
  }
  const std::vector<int32_t> non_speech =
      params.suppress_non_speech ? detail::non_speech_tokens(vocab) : std::vector<int32_t>{};

  // One peak for the full source, passed to each window's spectrogram, so that a quiet window is
  // not scaled by its own peak.
  auto peak = detail::mel_peak(source, ctx.mel_filters(), *s.pool, params.cancel);
  if (!peak) {
    // A stop reads the same wherever it lands.
    if (detail::cancelled(params)) return fail("transcription cancelled");
    return wrap(std::move(peak), "reading audio");
  }
  const int32_t mel_len = detail::mel_total_frames(source.size());
  // The encoder reads this many frames from a window's start, zeros past the spectrogram's end.
  const int32_t window_frames = static_cast<int32_t>(2 * hp.n_audio_ctx);
  window.seek_end = detail::mel_content_frames(source.size());
  Mel mel;
  detail::WindowDecoder decoder(s, params, non_speech);
  std::vector<int32_t> prompt;
  Transcription result;
  while (window.seek + 10 < window.seek_end) {
    if (detail::cancelled(params)) return fail("transcription cancelled");
    // Not reported before a window has been dealt with; the position is the start of the coming
    // one.
    if (params.progress && result.windows + result.silent_windows > 0) params.progress(window.seek, window.seek_end);
    // Zero rather than negative when the window starts past the spectrogram's end.
    const int32_t frames = std::max(0, std::min(window_frames, mel_len - window.seek));
    if (params.skip_silent_windows) {
      // Nothing to hear: the model would only be asked to invent something.
      auto silent = detail::frames_silent(source, window.seek, std::min(frames, window.seek_end - window.seek));
      if (!silent) return wrap(std::move(silent), "reading audio");
      if (*silent) {
        ++result.silent_windows;
        // The past tokens stay, so the context carries over a silent stretch.
        window.seek = std::min(window.seek + detail::kWindow, window.seek_end);
        continue;
      }
    }
    if (auto read = detail::mel_frames(source, ctx.mel_filters(), *s.pool, window.seek, frames, *peak, mel); !read) {
      return wrap(std::move(read), "reading audio");
    }
    // Must come before decoder.run, which reads the cross-attention data this leaves in the state.
    // The offset is 0 because mel already starts at the window.
    if (auto encoded = state.encode(mel, 0); !encoded) return std::unexpected(encoded.error());
    ++result.windows;

    prompt.clear();
    if (!past.empty()) {
      prompt.push_back(special.prev);
      // Takes the newest tokens: of 300 past ones with a limit of 224, the first 76 are left out.
      prompt.insert(prompt.end(), past.end() - static_cast<std::ptrdiff_t>(std::min(max_context, past.size())), past.end());
    }
    // The start tokens come last, since generation continues straight after them.
    prompt.insert(prompt.end(), start.begin(), start.end());

    std::optional<detail::WindowDecoder::Outcome> outcome;
    float temperature = 0.0f;
    for (float t : temperatures) {
      temperature = t;
      auto attempt = decoder.run(window, t, prompt);
      if (!attempt) return std::unexpected(attempt.error());
      outcome = std::move(*attempt);
      // Counts the steps of rejected attempts too.
      result.decoder_steps += outcome->steps;
      // If no attempt is accepted, the last one stands.
      if (!outcome->needs_fallback) break;
    }
    const detail::Candidate& best = outcome->best;

    // Both signs are needed: a window that looks silent but whose text scores well is kept. A
    // dropped one adds no segments and leaves the past tokens as they were.
    if (outcome->no_speech_prob > params.no_speech_thold && best.avg_logprobs < params.logprob_thold) {
      window.seek = std::min(window.seek + detail::kWindow, window.seek_end);
      continue;
    }
    // A result that needed a high temperature is a poor guide for the next window.
    if (temperature > 0.5f) past.clear();
    for (const TokenData& t : best.tokens) {
      if (t.id != special.eot) past.push_back(t.id);
    }
    // Only the last max_context tokens ever reach a prompt.
    if (past.size() > 2 * max_context) past.erase(past.begin(), past.end() - static_cast<std::ptrdiff_t>(max_context));
    std::vector<Segment> segments = detail::split_segments(vocab, best.tokens, window.seek, best.seek_delta);
    for (Segment& segment : segments) {
      segment.no_speech_prob = outcome->no_speech_prob;
      if (params.token_timestamps) {
        detail::assign_token_times(vocab, segment, window.seek, params.thold_pt, params.thold_ptsum);
      }
      result.segments.push_back(std::move(segment));
    }
    // With a single closing timestamp the rest of the window is taken as heard, so the next one
    // starts a full window on. An advance of zero gets the same treatment, as the loop would
    // otherwise repeat this window forever.
    if (detail::ends_with_single_timestamp(vocab, best.tokens) || best.seek_delta <= 0) {
      window.seek = std::min(window.seek + detail::kWindow, window.seek_end);
    } else {
      // Resumes at the last timestamp, so speech cut off by the window's end is decoded again in
      // full: from 3000, an advance of 2800 leads to 5800.
      window.seek += best.seek_delta;
    }
  }
  // Reports completion even when the audio was too short for any window.
  if (params.progress) params.progress(window.seek_end, window.seek_end);
  return result;
}

}  // namespace whisper_engine
