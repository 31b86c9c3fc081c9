/*
 * Checks token checking, the limits on failed and pairing attempts, request header reading and the
 * fixed error bodies, by calling the functions directly without a server. Time comes from a clock
 * that the tests move by hand, so limits of a minute are tested to the millisecond without
 * waiting. The token tests share a fixture whose guard state points at its limiter, token and auth
 * setting, so a test can change one of these between calls.
 */
#include "httpserver/guards.h"

#include <gtest/gtest.h>

#include "httpserver/catchers.h"
#include "httpserver/rate_limit.h"

namespace voruduv_studio::httpserver {
namespace {

using namespace std::chrono_literals;
using rate_limit::Instant;

// A clock the test moves by hand.
struct TestClock {
  Instant now = Instant{} + 1000s;
  // The returned function keeps a pointer to this object, so the clock must outlive the limiter it
  // is given to and must not be moved.
  rate_limit::Clock clock() {
    return [this] { return now; };
  }
};

// The clock is declared before the limiter, which is built from it, and state_ comes last because
// it holds the addresses of the members above it.
class TokenGuard : public ::testing::Test {
 protected:
  TokenGuard()
      : limiter_(clock_.clock()),
        global_(guards::GlobalUploadToken::from_token("right-token")),
        state_{&require_, &global_, &limiter_} {}

  // Gives 200 when the guard lets the request through, and its error status otherwise. No token
  // means no header, while an empty string sends an empty header.
  int status_with(std::optional<std::string> token, std::optional<IpAddr> peer = kPeer) {
    httpserver::Headers headers;
    if (token) headers.emplace("X-Upload-Token", *token);
    auto outcome = guards::upload_token(headers, peer, state_);
    return outcome ? 200 : outcome.error().status;
  }

  static inline const std::optional<IpAddr> kPeer = IpAddr::parse("192.168.1.40");
  TestClock clock_;
  rate_limit::RateLimiter limiter_;
  guards::RequireAuth require_{true};
  guards::GlobalUploadToken global_;
  guards::TokenGuardState state_;
};

// Any page can send wrong tokens from the owner's address, so a lock slows them down and never
// refuses the right one; nor does the right one clear the count, or a device holding a token
// could guess at the studio's without end.
TEST_F(TokenGuard, TheLockNeverRefusesTheRightTokenAndSuccessesClearNothing) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status_with("wrong"), 401) << i;
    EXPECT_EQ(status_with("right-token"), 200) << i;
  }
  // The fifth wrong token locks, although four right ones came in between; a count cleared by
  // success would give 401 here.
  EXPECT_EQ(status_with("wrong"), 429);
  clock_.now += 59s;
  EXPECT_EQ(status_with("right-token"), 200);
  auto left = limiter_.check(*kPeer);
  EXPECT_TRUE(left.locked);
  EXPECT_EQ(left.retry_after_s, 1u);
  // One millisecond of the lock is left, and it is rounded up to a whole second so that the client
  // is not told to retry at once.
  clock_.now += 999ms;
  EXPECT_EQ(limiter_.check(*kPeer).retry_after_s, 1u);
  clock_.now += 1ms;
  EXPECT_FALSE(limiter_.check(*kPeer).locked);
  EXPECT_EQ(status_with("right-token"), 200);
  // The lock has run out and a new count begins, so this is failure number one.
  EXPECT_EQ(status_with("wrong"), 401);
}

// A locked address's wrong tokens are answered one a second in turn, however many arrive at
// once, and none waits longer than the cap; the right token is never held.
TEST_F(TokenGuard, ALockedAddressesWrongAnswersAreHeldInTurnUpToTheCap) {
  // Gives the hold in milliseconds for a refused token and -1 for an admitted one, which cannot be
  // confused with a hold of zero.
  auto hold_of = [this](const std::string& token) {
    httpserver::Headers headers{{"X-Upload-Token", token}};
    auto outcome = guards::upload_token(headers, kPeer, state_);
    return outcome ? -1 : outcome.error().hold.count();
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(hold_of("wrong"), 0) << i;
  // The first value belongs to the fifth failure, the one that locks. Each further answer is put
  // one second behind the last until the cap of 10000 ms, which the final two share.
  const int64_t expected[] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 10000};
  for (int64_t hold : expected) EXPECT_EQ(hold_of("wrong"), hold);
  EXPECT_EQ(hold_of("right-token"), -1);
  // The last answer stands at 10 s. At 9.5 s the next one is due at 11 s, hence 1500 ms. The
  // capped answer did not push the queue beyond the cap.
  clock_.now += 9500ms;
  EXPECT_EQ(hold_of("wrong"), 1500);
  // The queue is now empty but the 60 s lock still runs, so the hold starts again at one second.
  clock_.now += 20s;
  EXPECT_EQ(hold_of("wrong"), 1000);
  // Another address is not held for this one.
  httpserver::Headers headers{{"X-Upload-Token", "wrong"}};
  auto other = guards::upload_token(headers, IpAddr::parse("192.168.1.41"), state_);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().status, 401);
  EXPECT_EQ(other.error().hold.count(), 0);
}

// Any page the owner opens can send a request without a token from the owner's address; it
// guessed nothing, so it never counts, not even towards a lock that wrong tokens began.
TEST_F(TokenGuard, AMissingOrEmptyTokenAnswers401AndNeverCounts) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(status_with(std::nullopt), 401);
    EXPECT_EQ(status_with(""), 401);
  }
  // Twenty requests without a usable token left no entry for the address in the limiter.
  EXPECT_EQ(limiter_.tracked_addresses(), 0u);
  EXPECT_EQ(status_with("right-token"), 200);
  EXPECT_EQ(limiter_.tracked_addresses(), 0u);

  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(status_with("wrong"), 401);
  // Four failures are on record, so a counted fifth would answer 429. The 401 shows that the
  // missing token was not counted.
  EXPECT_EQ(status_with(std::nullopt), 401);
  EXPECT_EQ(status_with("right-token"), 200);
}

TEST_F(TokenGuard, WindowOpensAtFirstFailureAndExactlySixtySecondsStillCounts) {
  EXPECT_EQ(status_with("wrong"), 401);
  // At exactly 60 s the first failure is still inside its window, so three more make four and the
  // next one locks.
  clock_.now += 60s;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(status_with("wrong"), 401);
  EXPECT_EQ(status_with("wrong"), 429);
}

TEST_F(TokenGuard, FailuresMoreThanSixtySecondsApartNeverLock) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(status_with("wrong"), 401) << i;
    // At 61 s the earlier window is over, so each failure is the first of a new one and the count
    // does not reach five.
    clock_.now += 61s;
  }
}

TEST_F(TokenGuard, AfterTheLockTheNextFailureOpensANewWindow) {
  for (int i = 0; i < 5; ++i)
    status_with("wrong");
  // The lock ends at exactly 60 s and takes the old count with it: four more failures are
  // tolerated and the fifth locks again.
  clock_.now += 60s;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(status_with("wrong"), 401) << i;
  EXPECT_EQ(status_with("wrong"), 429);
}

TEST_F(TokenGuard, AuthOffAdmitsLoopbackPeersOnlyWithoutAToken) {
  // The guard state points at this member, so the change applies to the calls below.
  require_.value = false;
  struct Case {
    std::optional<std::string> peer;  // none: the request came without a peer address
    int without_token;
  };
  const Case cases[] = {
      {"127.0.0.1", 200},     {"127.8.9.10", 200},      {"::1", 200},
      {"192.168.1.40", 401},  {"10.0.0.2", 401},        {"fd00::7", 401},
      {"::ffff:127.0.0.1", 401}, {std::nullopt, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.value_or("no peer"));
    std::optional<IpAddr> peer;
    if (c.peer) {
      peer = IpAddr::parse(*c.peer);
      ASSERT_TRUE(peer.has_value());
    }
    EXPECT_EQ(guards::token_required(false, peer), c.without_token != 200);
    EXPECT_TRUE(guards::token_required(true, peer));
    EXPECT_EQ(status_with(std::nullopt, peer), c.without_token);
    // Off loopback the studio token still opens the door.
    EXPECT_EQ(status_with("right-token", peer), 200);
  }
  httpserver::Headers none;
  auto outcome = guards::upload_token(none, IpAddr::parse("127.0.0.1"), state_);
  ASSERT_TRUE(outcome.has_value());
  // The request was admitted without a token, and the result says so with an empty string.
  EXPECT_EQ(outcome->token, "");
}

TEST_F(TokenGuard, WithoutAPeerAddressNoLimiterIsUsed) {
  // Eight failures would lock an address; with no address to count against, they stay at 401.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(status_with("wrong", std::nullopt), 401);
  EXPECT_EQ(limiter_.tracked_addresses(), 0u);
}

TEST_F(TokenGuard, MissingStudioTokenAnswers500) {
  // With no studio token to compare with, the answer is a server error even for the token that is
  // otherwise right.
  state_.global_token = nullptr;
  EXPECT_EQ(status_with("right-token"), 500);
}

TEST_F(TokenGuard, LimiterIsPerAddressAndPresentedTokenIsKept) {
  auto other = IpAddr::parse("fd00::7");
  for (int i = 0; i < 5; ++i)
    status_with("wrong");
  EXPECT_EQ(status_with("right-token", other), 200);
  httpserver::Headers headers{{"X-Upload-Token", "right-token"}};
  auto outcome = guards::upload_token(headers, other, state_);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->token, "right-token");
}

TEST(RateLimiter, DropsExpiredEntriesAsAddressesChurn) {
  TestClock clock;
  rate_limit::RateLimiter limiter(clock.clock());
  auto locked = IpAddr::parse("10.9.9.9");
  for (int i = 0; i < 5; ++i)
    limiter.record_failure(*locked);
  for (int i = 0; i < 5000; ++i) {
    limiter.record_failure(
        IpAddr::v4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)));
    // The loop moves the clock 5000 * 50 ms = 250 s. A 60 s window spans about 1200 of these
    // addresses, so fewer than 2500 remaining shows that expired ones are dropped.
    clock.now += 50ms;
  }
  EXPECT_LT(limiter.tracked_addresses(), 2500u);
  // Pruning never drops a lock that still runs: the clock moved 250 s, so it ran out; relock.
  for (int i = 0; i < 5; ++i)
    limiter.record_failure(*locked);
  // The clock stands still here, so the lock cannot expire; it has to survive 500 new addresses.
  for (int i = 0; i < 500; ++i) {
    limiter.record_failure(
        IpAddr::v4(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)));
  }
  EXPECT_TRUE(limiter.check(*locked).locked);
}

TEST(PairRateLimiter, FixedWindowWithFallingRetryTime) {
  TestClock clock;
  rate_limit::PairRateLimiter limiter(10, clock.clock());
  auto peer = *IpAddr::parse("192.168.1.9");
  // All attempts count here, not just failed ones: ten are let through and the eleventh is
  // refused.
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(limiter.check_and_record(peer).locked) << i;
  auto refused = limiter.check_and_record(peer);
  EXPECT_TRUE(refused.locked);
  EXPECT_EQ(refused.retry_after_s, 60u);
  // Half a second is left and is reported as 1. The refused attempts did not extend the window, or
  // the time left would be longer.
  clock.now += 59s + 500ms;
  refused = limiter.check_and_record(peer);
  EXPECT_TRUE(refused.locked);
  EXPECT_EQ(refused.retry_after_s, 1u);
  clock.now += 500ms;  // exactly 60 s: still the same window
  // No time is left at exactly 60 s, yet the retry time is still 1 and not 0.
  refused = limiter.check_and_record(peer);
  EXPECT_TRUE(refused.locked);
  EXPECT_EQ(refused.retry_after_s, 1u);
  clock.now += 1ms;
  EXPECT_FALSE(limiter.check_and_record(peer).locked);
}

TEST(PairRateLimiter, LimitZeroRefusesEverything) {
  TestClock clock;
  rate_limit::PairRateLimiter limiter(0, clock.clock());
  EXPECT_TRUE(limiter.check_and_record(*IpAddr::parse("::1")).locked);
}

TEST(RequestCtx, ReadsAcceptAndHxRequestBySubstring) {
  struct Case {
    std::optional<std::string> accept;
    std::optional<std::string> hx;
    bool wants_html;
    bool hx_request;
  };
  // A missing or empty Accept counts as wanting HTML, and text/html counts whatever its weight.
  // HX-Request must be exactly "true": another letter case or a trailing space gives false.
  const Case cases[] = {
      {"application/json", std::nullopt, false, false},
      {"*/*", std::nullopt, true, false},
      {std::nullopt, std::nullopt, true, false},
      {"", "true", true, true},
      {"text/html;q=0.1, application/json", "TRUE", true, false},
      {"application/json", "true ", false, false},
  };
  for (const Case& c : cases) {
    httpserver::Headers headers;
    if (c.accept) headers.emplace("Accept", *c.accept);
    if (c.hx) headers.emplace("HX-Request", *c.hx);
    SCOPED_TRACE(c.accept.value_or("<none>"));
    auto ctx = guards::request_ctx(headers);
    EXPECT_EQ(ctx.wants_html, c.wants_html);
    EXPECT_EQ(ctx.hx_request, c.hx_request);
  }
}

TEST(Catchers, BodiesAreTheFixedJsonTexts) {
  EXPECT_EQ(catchers::not_found().body, R"({"error":"not found"})");
  EXPECT_EQ(catchers::payload_too_large().body, R"({"error":"request body too large"})");
  EXPECT_EQ(catchers::audio_too_large().body, R"({"error":"audio exceeds max upload size"})");
  EXPECT_EQ(catchers::internal_error().body, R"({"error":"internal server error"})");
  EXPECT_EQ(catchers::unprocessable("/x").body, R"({"error":"unprocessable request"})");
  auto limited = catchers::too_many_requests();
  EXPECT_EQ(limited.status, 429);
  // Pins the length as well as the text, so a changed character or stray whitespace shows up.
  EXPECT_EQ(limited.body.size(), 51u);
  EXPECT_EQ(limited.body, R"({"error":"too many failed auth attempts; back off"})");
  ASSERT_EQ(limited.headers.size(), 1u);
  EXPECT_EQ(limited.headers[0], (std::pair<std::string, std::string>{"Retry-After", "60"}));
  for (auto [status, body] : {std::pair{400, R"({"error":"bad request"})"},
                              {401, R"({"error":"unauthorized"})"},
                              {403, R"({"error":"forbidden"})"},
                              {503, R"({"error":"service unavailable"})"}}) {
    auto reply = catchers::for_status(status, "/");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, body);
    EXPECT_EQ(reply->content_type, "application/json");
  }
  // A status without a fixed body gives no reply, which leaves the choice to the caller.
  EXPECT_FALSE(catchers::for_status(418, "/").has_value());
}

}  // namespace
}  // namespace voruduv_studio::httpserver
