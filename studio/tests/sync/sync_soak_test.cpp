// Two studios with a back catalogue of 2,000 transcribed memos and the language model off, every
// request between them counted at a proxy in front of each: the catalogue converges, a new memo's
// transcript arrives within two passes, and a pass with nothing new asks for no file at all.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/counting_proxy.h"
#include "sync/catalogue.h"
#include "sync/sync_studio.h"
#include "utils/json.h"

namespace voruduv_studio::reconcile_sync {
namespace {

using testing::CountingProxy;
using testing::lacking;
using testing::SyncStudio;
using utils::json::Json;

constexpr size_t kCatalogue = 2000;

bool is_content(const CountingProxy::Seen& seen) {
  return seen.path.starts_with("/reconcile/content/");
}

// Requests per "<method> <path>", and how many content requests found nothing.
struct Tally {
  std::map<std::string, int> by_path;
  int content = 0;
  int not_found = 0;
  int exchanges = 0;
  uint64_t bytes = 0;
};

Tally tally(const std::vector<CountingProxy::Seen>& seen) {
  Tally out;
  for (const auto& s : seen) {
    ++out.by_path[s.method + " " + s.path];
    out.bytes += s.sent + s.received;
    if (is_content(s)) {
      ++out.content;
      if (s.status == 404) ++out.not_found;
    } else if (s.path == "/reconcile/exchange") {
      ++out.exchanges;
    }
  }
  return out;
}

std::string describe(const Tally& t) {
  std::string out = fmt::format("{} exchanges, {} content requests ({} not found), {} bytes:",
                                t.exchanges, t.content, t.not_found, t.bytes);
  int shown = 0;
  for (const auto& [path, n] : t.by_path) {
    if (++shown > 20) break;
    out += fmt::format("\n  {} x{}", path, n);
  }
  return out;
}

// An exchange answer as a studio of an older build writes it: only the original members
// and "more", so no file listing and nothing else added since.
void as_older_peer(const httplib::Request& request, int status, std::string& body) {
  if (request.path != "/reconcile/exchange" || status != 200) return;
  Json answer = Json::parse(body);
  Json out = Json::object();
  Json entries = Json::array();
  for (const auto& payload : answer["entries"]) {
    entries.push_back(Json{{"stub", payload["stub"]}, {"events", payload["events"]}});
  }
  out["entries"] = std::move(entries);
  out["my_known_ids"] = answer["my_known_ids"];
  out["epoch"] = answer["epoch"];
  out["opinions"] = answer["opinions"];
  if (answer.contains("more")) out["more"] = answer["more"];
  body = utils::json::dump(out);
}

// A studio whose peer serves the catalogue through `to_a`; `to_b` counts the other way.
struct SoakPair {
  SyncStudio a;
  SyncStudio b;
  CountingProxy to_a{a.port()};
  CountingProxy to_b{b.port()};

  SoakPair() {
    const std::string a_to_b = testing::sync_token();
    const std::string b_to_a = testing::sync_token();
    a.seat(b.id(), b_to_a, a_to_b, to_b.base_url());
    b.seat(a.id(), a_to_b, b_to_a, to_a.base_url());
  }
  void cycle() {
    b.cycle();
    a.cycle();
  }
};

void soak(bool peer_lists_files) {
  using Clock = std::chrono::steady_clock;
  SoakPair pair;
  if (!peer_lists_files) pair.to_a.rewrite_answers(as_older_peer);
  auto began = Clock::now();
  const auto catalogue = testing::seed_catalogue(pair.a, 0, kCatalogue);
  std::printf("[ soak ] seeded %zu memos in %.1f s\n", catalogue.size(),
              std::chrono::duration<double>(Clock::now() - began).count());

  // The catalogue arrives whole: rows, transcripts and audio.
  int passes = 0;
  while (lacking(pair.b, catalogue) > 0 && passes < 4) {
    began = Clock::now();
    pair.cycle();
    ++passes;
    std::printf("[ soak ] pass %d took %.1f s, %zu memos still lacking\n", passes,
                std::chrono::duration<double>(Clock::now() - began).count(),
                lacking(pair.b, catalogue));
  }
  EXPECT_EQ(lacking(pair.b, catalogue), 0u);
  EXPECT_LE(passes, 2);
  Tally first = tally(pair.to_a.take());
  pair.to_b.take();
  if (peer_lists_files) {
    // Only files the peer listed were asked for.
    EXPECT_EQ(first.not_found, 0) << describe(first);
    EXPECT_EQ(first.content, static_cast<int>(2 * kCatalogue)) << describe(first);
  }

  // A new memo on the studio that recorded it: its transcript and audio come within two passes.
  const auto fresh = testing::seed_catalogue(pair.a, kCatalogue, 1);
  int waited = 0;
  while (lacking(pair.b, fresh) > 0 && waited < 2) {
    pair.cycle();
    ++waited;
  }
  EXPECT_EQ(lacking(pair.b, fresh), 0u) << "after " << waited << " passes";
  Tally incremental = tally(pair.to_a.take());
  pair.to_b.take();
  std::printf("[ soak ] new memo: %d pass(es), %s\n", waited, describe(incremental).c_str());
  EXPECT_LT(incremental.content + incremental.exchanges, 20) << describe(incremental);

  // Nothing new on either side: a pass each way asks for no file, and exchanges once.
  pair.cycle();
  Tally idle_from_b = tally(pair.to_a.take());
  Tally idle_from_a = tally(pair.to_b.take());
  std::printf("[ soak ] idle pass B->A: %s\n[ soak ] idle pass A->B: %s\n",
              describe(idle_from_b).c_str(), describe(idle_from_a).c_str());
  for (const Tally* idle : {&idle_from_b, &idle_from_a}) {
    EXPECT_EQ(idle->content, 0) << describe(*idle);
    EXPECT_EQ(idle->not_found, 0) << describe(*idle);
    EXPECT_EQ(idle->exchanges, 1) << describe(*idle);
  }
}

TEST(SlowSyncSoak, TwoThousandMemosWithoutTheLanguageModel) { soak(true); }

TEST(SlowSyncSoak, TwoThousandMemosFromAPeerThatListsNoFiles) { soak(false); }

}  // namespace
}  // namespace voruduv_studio::reconcile_sync
