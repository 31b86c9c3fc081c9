/*
 * Runs whole generations on small fixture models and compares them with stored reference tokens,
 * then checks the limits around generation: the token cap, cancellation, prompts too long for the
 * context, and replies held to one JSON object. Reference comparisons go through inspect, which
 * reduces a row of logits to its best token and the lead over the runner-up; that lead decides how
 * far exact equality may be demanded. The JSON runs keep a JsonConstraint in step with the
 * session, asking it for a mask before each pick and telling it each token taken. greedy_token is
 * tested apart from any model, on made-up logits.
 */
#include <cmath>
#include <random>

#include "json_constraint.h"
#include "llm_engine/generate.h"
#include "llm_engine/model.h"
#include "llm_engine/session.h"
#include "test_support.h"

namespace llm_engine {
namespace {

// The F16 models get a tighter bound than the quantized ones, whose logits may sit further from
// the reference.
float epsilon_for(const std::string& model) { return model.find("f16") != std::string::npos ? 0.2f : 1.0f; }

// The pick at one step and how clear it was. best stays -1 when no token is allowed.
struct Step {
  TokenId best = -1;
  float best_logit = 0;
  float gap = 0;  // to the runner-up
};

// One pass over the logits, skipping tokens the mask forbids; a null mask allows all. For 1, 3, 2
// the best moves from index 0 to index 1 and leaves 1 as second, then 2 raises second, so the gap
// is 1.
Step inspect(std::span<const float> logits, const std::vector<bool>* allowed) {
  Step s;
  float second = -INFINITY;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (allowed && !(*allowed)[i]) continue;
    // The comparison is strict, so the lowest index wins a tie, and the equal value that follows
    // becomes second and makes the gap 0. The test for best < 0 lets the first allowed token in
    // whatever its logit, even one below the initial 0.
    if (s.best < 0 || logits[i] > s.best_logit) {
      if (s.best >= 0) second = s.best_logit;
      s.best = static_cast<TokenId>(i);
      s.best_logit = logits[i];
    } else if (logits[i] > second) {
      second = logits[i];
    }
  }
  // With a single allowed token second is still minus infinity, so the gap is infinite and the
  // choice counts as certain.
  s.gap = s.best_logit - second;
  return s;
}

class FixtureGeneration : public ::testing::TestWithParam<const char*> {};

// Teacher-forced: each reference token is our pick or within ε of our top logit (and, under the
// constraint, allowed). Free-running: our own greedy output equals the reference up to the first
// step where our top-2 gap is below ε.
TEST_P(FixtureGeneration, FollowsReferenceContinuations) {
  const std::string name = GetParam();
  const float eps = epsilon_for(name);
  const auto fixture = testing::load_json("generation/" + name + ".json");
  auto model = Model::load(testing::model_path(name));
  ASSERT_TRUE(model) << model.error().message();
  const auto prompt = fixture["prompt_tokens"].get<std::vector<TokenId>>();
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "greedy");
    const auto want = json ? fixture["fa0"]["json_object"]["tokens"].get<std::vector<TokenId>>()
                           : fixture["fa0"]["greedy_raw_argmax_tokens"].get<std::vector<TokenId>>();
    // Each mode starts its own session, because decode appends to the cache and the second run
    // must begin at position 0.
    auto session = Session::create(**model, SessionOptions{256, 2});
    ASSERT_TRUE(session);
    std::optional<JsonConstraint> constraint;
    if (json) constraint.emplace((*model)->tokenizer());
    std::vector<bool> allowed;
    auto logits = (*session)->decode(prompt);
    ASSERT_TRUE(logits);
    std::vector<Step> steps;
    for (size_t i = 0; i < want.size(); ++i) {
      if (constraint) {
        // The mask must be taken before accept, as it describes what may follow the tokens
        // accepted so far.
        constraint->allowed(allowed, -1);
        ASSERT_TRUE(allowed[want[i]]) << "reference token " << want[i] << " refused at step " << i;
      }
      const Step s = inspect(*logits, constraint ? &allowed : nullptr);
      steps.push_back(s);
      // With an ε of 1.0 and a top logit of 10.2, a reference token at 9.4 passes and one at 9.1
      // fails.
      EXPECT_GE((*logits)[want[i]], s.best_logit - eps) << "step " << i;
      if (constraint) {
        ASSERT_TRUE(constraint->accept(want[i]));
        // The constraint must call the object finished exactly when the reference's next token
        // ends generation: neither earlier, which would cut the object, nor later.
        if (i + 1 < want.size()) {
          ASSERT_EQ(constraint->finished(), (*model)->tokenizer().is_end_of_generation(want[i + 1])) << "step " << i;
        }
      }
      if (i + 1 == want.size()) break;
      // The reference token is fed back rather than our own pick, so one differing choice does not
      // change the input of later steps.
      const TokenId one[] = {want[i]};
      logits = (*session)->decode(one);
      ASSERT_TRUE(logits);
    }
    // Free-running greedy must agree until our own choice becomes a near tie.
    auto fresh = Session::create(**model, SessionOptions{256, 2});
    ASSERT_TRUE(fresh);
    GenerateOptions options;
    options.json_object = json;
    // Room beyond the reference length, so closing the object within the cap does not steer it.
    options.max_new_tokens = static_cast<int>(want.size()) + (json ? 32 : 0);
    auto out = generate(**fresh, prompt, options);
    ASSERT_TRUE(out) << out.error().message();
    // The plain run's cap is the reference length and it is expected to use all of it. The JSON
    // run may end by closing its object, so its stop reason is left open.
    if (!json) {
      EXPECT_EQ(out->stop, StopReason::kMaxTokens);
    }
    for (size_t i = 0; i < want.size() && i < out->tokens.size(); ++i) {
      // The gap was measured after the reference's first i tokens. It applies to this run too,
      // because the assertion below has held for all earlier steps and both runs share that
      // prefix. After a near tie the texts may part for good, so the comparison ends.
      if (steps[i].gap < eps) break;
      ASSERT_EQ(out->tokens[i], want[i]) << "step " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllModels, FixtureGeneration, ::testing::ValuesIn(testing::kModels), testing::ModelParamName());

// Whatever the prompt, a constrained reply is one JSON object, even when the cap cuts it short.
TEST(JsonObjectGeneration, AlwaysYieldsOneObject) {
  // One fixed-seed generator serves all models and trials, so changing the order or number of
  // draws changes every later prompt and cap.
  std::mt19937 rng(42);
  for (const char* name : {"tiny-llama-spm-q4_0", "tiny-llama-bpe-q8_0", "tiny-gemma4-q4_0"}) {
    auto model = Model::load(testing::model_path(name));
    ASSERT_TRUE(model);
    const Tokenizer& tokenizer = (*model)->tokenizer();
    for (int trial = 0; trial < 8; ++trial) {
      std::string user;
      const int words = 1 + static_cast<int>(rng() % 12);
      for (int w = 0; w < words; ++w) {
        // Pieces of ids 300 to 3299, glued without separators, give odd user texts.
        user += tokenizer.piece(static_cast<TokenId>(300 + rng() % 3000));
      }
      ChatRequest request{"Answer with a JSON object.", user, {}, 2};
      request.options.json_object = true;
      // Caps run from 8 to 47 tokens, small enough that an object often has to be closed early.
      request.options.max_new_tokens = 8 + static_cast<int>(rng() % 40);
      SCOPED_TRACE(std::string(name) + " cap " + std::to_string(request.options.max_new_tokens) + " user " + user);
      auto reply = chat(**model, request);
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_LE(reply->tokens.size(), static_cast<size_t>(request.options.max_new_tokens));
      // The false argument makes the parser return a discarded value on bad text instead of
      // throwing, so the failing reply can be printed.
      const auto parsed = nlohmann::json::parse(reply->text, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << reply->text;
      EXPECT_TRUE(parsed.is_object()) << reply->text;
    }
  }
}

// Under every kernel set: the vector scan must agree with the plain one on ties, tails past the
// last full vector, and values that are not numbers.
TEST(KernelSet, GreedyTokenTakesTheFirstHighestNumber) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::vector<float> logits;
    TokenId want;
  };
  // No pick is reported as -1, for an empty row and for one of only not-a-numbers. Minus infinity
  // is still a number, so a row of it yields index 0.
  std::vector<Case> cases = {
      {"empty", {}, -1},
      {"one", {-3.0f}, 0},
      {"only not numbers", {nan, nan, nan}, -1},
      {"not a number first", {nan, 1.0f, 2.0f, 0.5f}, 2},
      {"minus infinity", {-INFINITY, -INFINITY}, 0},
  };
  // Lengths just below, at and above 8 and 32 move the end of the row across vector boundaries;
  // 262145 is 2^18 + 1, a long row with one value left over.
  for (int64_t n : {7, 8, 31, 32, 33, 100, 262145}) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::normal_distribution<float> normal;
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = normal(rng);
    for (int64_t at : {int64_t{0}, n / 2, n - 1}) {
      std::vector<float> peak = x;
      peak[static_cast<size_t>(at)] = 100.0f;
      cases.push_back({"peak", peak, static_cast<TokenId>(at)});
      // A tie later on and a not-a-number before it take nothing from the first peak.
      if (at + 1 < n) {
        peak.back() = 100.0f;
        // Index 0 is overwritten only when the peak is elsewhere. For n = 7 and at = 3 the row has
        // a not-a-number at 0 and 100 at both 3 and 6, and the answer must be 3.
        if (at > 0) peak[0] = nan;
        cases.push_back({"tie", peak, static_cast<TokenId>(at)});
      }
    }
    // Not-a-numbers in the last vectors, which a scan that lets them through would end on.
    std::vector<float> late = x;
    late[static_cast<size_t>(n / 3)] = 50.0f;
    for (int64_t back : {1, 9, 33}) {
      // Short rows skip the distances that would fall before their start, and the peak at n / 3 is
      // never overwritten.
      if (back <= n && n - back != n / 3) late[static_cast<size_t>(n - back)] = nan;
    }
    cases.push_back({"not a number late", late, static_cast<TokenId>(n / 3)});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(greedy_token(c.logits), c.want) << c.name << " of " << c.logits.size();
  }
}

TEST(Generate, StopsAtTheCapOnCancelAndRefusesLongPrompts) {
  auto model = Model::load(testing::model_path("tiny-llama-bpe-q4_0"));
  ASSERT_TRUE(model);
  const std::vector<TokenId> prompt = (*model)->chat_prompt("s", "hello");
  auto session = Session::create(**model, SessionOptions{64, 1});
  ASSERT_TRUE(session);
  GenerateOptions options;
  options.max_new_tokens = 5;
  auto capped = generate(**session, prompt, options);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->stop, StopReason::kMaxTokens);
  EXPECT_EQ(capped->tokens.size(), 5u);

  // The flag is already set when generate starts, so not even a first token may come out.
  // Cancelling is a normal result with its own stop reason, not an error.
  std::atomic<bool> cancel{true};
  options.cancel = &cancel;
  auto fresh = Session::create(**model, SessionOptions{64, 1});
  auto cancelled = generate(**fresh, prompt, options);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->stop, StopReason::kCancelled);
  EXPECT_TRUE(cancelled->tokens.empty());

  auto small = Session::create(**model, SessionOptions{8, 1});
  auto refused = generate(**small, prompt, GenerateOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "prompt of " + std::to_string(prompt.size()) + " tokens does not fit the context of 8 tokens");

  // No session is made here: chat must itself refuse a prompt beyond the model's 2048 tokens. The
  // prompt's token count is not known to the test, so only the end of the message is compared.
  ChatRequest huge{"s", std::string(20000, 'x') + " y", {}, 1};
  auto too_long = chat(**model, huge);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().ends_with("does not fit the context of 2048 tokens")) << too_long.error().message();
}

}  // namespace
}  // namespace llm_engine
