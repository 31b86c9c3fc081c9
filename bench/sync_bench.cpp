// Two real studios on loopback, every request between them passing a counting proxy. Studio A
// starts with a back catalogue of transcribed memos (a transcript and a small audio file each,
// the language model off), studio B with a smaller one of its own. The bench brings each studio
// aboard the other as the owner does (initiate on one, grant on the other) and measures:
//   1. full sync: time from seating until both studios hold the same entries, the same ledger
//      lines and the same bytes of every file in every entry directory; each pass's requests and
//      bytes each way, and the peak resident memory of both;
//   2. incremental: ten new memos on A, the time until B holds their transcripts and audio, and
//      the requests and bytes of that pass;
//   3. idle: passes with nothing new, their requests and bytes each way, and each studio's
//      resident memory after every one of them.
//
//   sync_bench [--entries N] [--entries-b N] [--audio-bytes N] [--interval S] [--idle-passes N]
//              [--keep]
//
// --interval sets the studios' sync interval through VORUDUV_SYNC_INTERVAL_S (default: the
// studio's own 60 s). SYNC_BENCH_STUDIO_A and SYNC_BENCH_STUDIO_B name another build of the
// studio binary for A or B, to measure a pair of mixed builds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_studio.h"
#include "db/pool.h"
#include "support/counting_proxy.h"
#include "support/entry_holding.h"
#include "support/transcribed_entries.h"
#include "utils/json.h"
#include "utils/random.h"
#include "utils/uuid.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace voruduv_studio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CountingProxy;

struct Options {
  size_t entries = 5000;
  std::optional<size_t> entries_b;  // none: one in a hundred of A's
  size_t audio_bytes = 16 * 1024;
  int interval_s = 0;  // 0: the studio's own
  int idle_passes = 5;
  bool keep = false;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T>&& result, const std::string& what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().message()));
  return std::move(*result);
}

void must(Status&& status, const std::string& what) {
  if (!status) die(fmt::format("{}: {}", what, status.error().message()));
}


double seconds_since(Clock::time_point at) {
  return std::chrono::duration<double>(Clock::now() - at).count();
}

std::string audio_of(size_t n, size_t size) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// One studio process with its data root, database and log.
struct Studio {
  std::string name;
  fs::path root;
  uint16_t port = 0;
  std::string id = utils::new_uuid_v4();
  std::string binary;
  pid_t pid = -1;
  std::optional<db::DbPool> pool;

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port); }

  void configure() {
    port = bench_studio::free_port();
    if (port == 0) die("no free port");
    bench_studio::write_config(root, port, name, "info", id);
    pool.emplace(must(db::open((root / "voruduv.db").string()), "opening " + name + "'s database"));
  }

  void start() {
    std::string flag = "--config";
    std::string config = (root / "studio.toml").string();
    char* argv[] = {binary.data(), flag.data(), config.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (root / "studio.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ) != 0) {
      die("cannot start " + binary);
    }
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(1);
      if (auto answer = client.Get("/__runtime"); answer && answer->status == 200) return;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) die(name + " ended at start; see " + out);
      std::this_thread::sleep_for(50ms);
    }
    die(name + " did not answer within 60 s");
  }

  // Resident and peak resident memory now, in MiB, from /proc.
  std::pair<double, double> rss() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    double now = 0;
    double peak = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) now = std::stod(line.substr(6)) / 1024.0;
      if (line.starts_with("VmHWM:")) peak = std::stod(line.substr(6)) / 1024.0;
    }
    return {now, peak};
  }

  int64_t count(const std::string& sql) {
    auto lease = must(pool->checkout(), "checking out");
    auto stmt = must(lease.connection().prepare(sql), "preparing " + sql);
    if (!must(stmt.step(), "counting")) return 0;
    return stmt.int64(0);
  }

  // Memos among `ids` (all when empty) whose audio and transcript are both present.
  int64_t complete(const std::vector<std::string>& ids = {}) {
    std::string sql =
        "SELECT count(*) FROM entries WHERE json_extract(tiers_json, '$.t0_audio.present') = 1 "
        "AND json_extract(tiers_json, '$.t1_transcript.present') = 1";
    if (!ids.empty()) {
      sql += " AND id IN (";
      for (size_t i = 0; i < ids.size(); ++i) sql += fmt::format("{}'{}'", i ? "," : "", ids[i]);
      sql += ")";
    }
    return count(sql);
  }

  // Memos n in [first, first + count) of the catalogue, recorded and transcribed here.
  std::vector<std::string> seed(size_t first, size_t n, size_t audio_bytes) {
    auto lease = must(pool->checkout(), "checking out");
    auto& db = lease.connection();
    auto scope = must(db::WriteScope::begin(db), "opening the seed transaction");
    std::vector<std::string> ids;
    for (size_t i = first; i < first + n; ++i) {
      std::string entry = utils::new_uuid_v4();
      must(testing::seed_transcribed_entry(db, root, id, entry, testing::catalogue_stardate(i),
                                           audio_of(i, audio_bytes)),
           "seeding");
      ids.push_back(entry);
    }
    must(scope.commit(), "committing the seed");
    return ids;
  }

  // Ends the process; its peak resident memory over its life in MiB.
  double stop() {
    if (pid <= 0) return 0;
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    auto deadline = Clock::now() + 20s;
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (Clock::now() > deadline) kill(pid, SIGKILL);
      std::this_thread::sleep_for(20ms);
    }
    pid = -1;
    return usage.ru_maxrss / 1024.0;
  }
};

struct Traffic {
  uint64_t requests = 0;
  uint64_t exchanges = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  void add(const std::vector<CountingProxy::Seen>& seen) {
    for (const auto& s : seen) {
      ++requests;
      if (s.path == "/reconcile/exchange") ++exchanges;
      sent += s.sent;
      received += s.received;
    }
  }
};

std::string kib(uint64_t bytes) { return fmt::format("{:.1f} KiB", bytes / 1024.0); }

std::string describe(const char* way, const Traffic& t) {
  return fmt::format("{}: {} requests ({} exchanges), {} sent, {} answered", way, t.requests,
                     t.exchanges, kib(t.sent), kib(t.received));
}

// Waits until neither proxy has answered anything for `quiet` (at most two fifths of an interval,
// so the next pass does not count as more of this one), at most `limit`.
int g_interval_s = 60;
void settle(CountingProxy& x, CountingProxy& y, std::chrono::milliseconds quiet,
            std::chrono::seconds limit) {
  quiet = std::min(quiet, std::chrono::milliseconds(g_interval_s * 400));
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto now = Clock::now();
    auto lx = x.last_answer();
    auto ly = y.last_answer();
    bool calm = (!lx || now - *lx >= quiet) && (!ly || now - *ly >= quiet);
    if (calm) return;
    std::this_thread::sleep_for(100ms);
  }
}

size_t exchanges_in(const std::vector<CountingProxy::Seen>& seen) {
  size_t n = 0;
  for (const auto& s : seen) n += s.path == "/reconcile/exchange";
  return n;
}


const httplib::Headers kOwner = {{"X-Upload-Token", "bench-token"}};

// `asking` comes aboard `asked` as the owner does it: initiate on `asking` with the address the
// owner types (`asked_url`), then grant the pending request on `asked`.
void come_aboard(Studio& asking, Studio& asked, const std::string& asked_url) {
  httplib::Client from("127.0.0.1", asking.port);
  httplib::Client to("127.0.0.1", asked.port);
  auto initiated = from.Post("/come-aboard/initiate", kOwner,
                             utils::json::dump(utils::json::Json{{"peer_base_url", asked_url}}),
                             "application/json");
  if (!initiated || initiated->status != 202) {
    die(fmt::format("come-aboard from {} not started: {}", asking.name,
                    initiated ? initiated->body : httplib::to_string(initiated.error())));
  }
  std::string token;
  for (auto deadline = Clock::now() + 30s; token.empty() && Clock::now() < deadline;) {
    auto listed = to.Get("/pair/pending", kOwner);
    if (listed && listed->status == 200) {
      auto body = utils::json::parse(listed->body);
      if (body && body->contains("items")) {
        for (const auto& item : (*body)["items"]) {
          if (item.value("device_id", "") == asking.id && item.value("node_kind", "") == "studio") {
            token = item.value("pending_token", "");
          }
        }
      }
    }
    if (token.empty()) std::this_thread::sleep_for(100ms);
  }
  if (token.empty()) die(fmt::format("{} never saw {}'s come-aboard", asked.name, asking.name));
  auto granted = to.Post("/pair/pending/" + token + "/grant", kOwner, "", "application/json");
  if (!granted || granted->status != 200) die("grant refused");
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
    if (asking.count(fmt::format("SELECT count(*) FROM peers WHERE device_id = '{}' AND "
                                 "status = 'active' AND length(outbound_token) = 64",
                                 asked.id)) == 1) {
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  die(fmt::format("{} was never seated on {}", asking.name, asked.name));
}

using testing::Holding;

Holding holding(Studio& studio) { return testing::holding(studio.root); }

// The entries the two holdings differ in, at most a few named.
std::string difference(const Holding& x, const Holding& y) {
  std::vector<std::string> differ;
  size_t count = 0;
  auto note = [&](const std::string& id, const std::string& what) {
    if (++count <= 3) differ.push_back(id + " " + what);
  };
  for (const auto& [id, files] : x) {
    auto found = y.find(id);
    if (found == y.end()) {
      note(id, "only on A");
      continue;
    }
    for (const auto& [name, bytes] : files) {
      auto other = found->second.find(name);
      if (other == found->second.end()) note(id, name + " only on A");
      else if (other->second != bytes) note(id, name + " differs");
    }
    for (const auto& [name, bytes] : found->second) {
      if (!files.contains(name)) note(id, name + " only on B");
    }
  }
  for (const auto& [id, files] : y) {
    if (!x.contains(id)) note(id, "only on B");
  }
  if (count == 0) return "";
  return fmt::format("{} differences ({})", count, fmt::join(differ, "; "));
}

// The answers of one direction split into passes: a pass ends where the proxy stays quiet for
// `gap`.
std::vector<Traffic> passes_of(const std::vector<CountingProxy::Seen>& seen,
                               std::chrono::milliseconds gap) {
  std::vector<Traffic> out;
  std::optional<Clock::time_point> last;
  for (const auto& s : seen) {
    if (!last || s.at - *last > gap) out.emplace_back();
    out.back().add({s});
    last = s.at;
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--entries") {
      o.entries = std::stoul(next());
    } else if (arg == "--entries-b") {
      o.entries_b = std::stoul(next());
    } else if (arg == "--audio-bytes") {
      o.audio_bytes = std::stoul(next());
    } else if (arg == "--interval") {
      o.interval_s = std::stoi(next());
    } else if (arg == "--idle-passes") {
      o.idle_passes = std::stoi(next());
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      die(fmt::format("unknown argument {}", arg));
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options options = parse(argc, argv);
  if (options.interval_s > 0) {
    setenv("VORUDUV_SYNC_INTERVAL_S", std::to_string(options.interval_s).c_str(), 1);
  }
  const int interval_s = options.interval_s > 0 ? options.interval_s : 60;
  g_interval_s = interval_s;
  const fs::path base = fs::temp_directory_path() / ("sync-bench-" + utils::random_hex(6));
  Studio a;
  Studio b;
  a.name = "A";
  a.root = base / "a";
  b.name = "B";
  b.root = base / "b";
  const char* binary_a = std::getenv("SYNC_BENCH_STUDIO_A");
  const char* binary_b = std::getenv("SYNC_BENCH_STUDIO_B");
  a.binary = binary_a != nullptr ? binary_a : OSTRELLE_STUDIO_BINARY;
  b.binary = binary_b != nullptr ? binary_b : OSTRELLE_STUDIO_BINARY;
  a.configure();
  b.configure();

  auto began = Clock::now();
  const size_t entries_b = options.entries_b.value_or(options.entries / 100);
  a.seed(0, options.entries, options.audio_bytes);
  b.seed(options.entries + 1000, entries_b, options.audio_bytes);
  std::printf("seeded %zu memos on A and %zu on B, %zu audio bytes each, in %.1f s (%s)\n",
              options.entries, entries_b, options.audio_bytes, seconds_since(began), base.c_str());
  a.start();
  b.start();
  CountingProxy to_a(a.port);  // B calls A through it
  CountingProxy to_b(b.port);  // A calls B through it
  auto rss_a0 = a.rss();
  auto rss_b0 = b.rss();
  std::printf("started: A %.0f MiB, B %.0f MiB resident; interval %d s\n", rss_a0.first,
              rss_b0.first, interval_s);

  // 1. Full sync: each comes aboard the other as the owner does it.
  come_aboard(a, b, to_b.base_url());
  come_aboard(b, a, to_a.base_url());
  const auto seated = Clock::now();
  // A granted come-aboard seats the address the other studio announces for itself; each seat is
  // pointed at the proxy in front of it, so every request of the sync is counted.
  for (auto [self, url] : {std::pair{&a, to_b.base_url()}, std::pair{&b, to_a.base_url()}}) {
    const Studio& other = self == &a ? b : a;
    auto lease = must(self->pool->checkout(), "checking out");
    auto changed = must(lease.connection().execute(
                            "UPDATE peers SET peer_base_url = ? WHERE device_id = ? AND "
                            "length(outbound_token) = 64",
                            url, other.id),
                        "pointing the seat at the proxy");
    if (changed != 1) die(fmt::format("{} holds no seat for {}", self->name, other.name));
  }
  const int64_t total = static_cast<int64_t>(options.entries + entries_b);
  const auto full_deadline = seated + std::chrono::minutes(30);
  std::string differs = "not compared yet";
  int compared = 0;
  for (;;) {
    if (Clock::now() > full_deadline) die("no convergence after 30 minutes: " + differs);
    // Cheap first: every memo's audio and transcript on both sides; then every byte.
    if (a.complete() >= total && b.complete() >= total) {
      ++compared;
      differs = difference(holding(a), holding(b));
      if (differs.empty()) break;
    }
    std::this_thread::sleep_for(compared > 0 ? 1s : 250ms);
  }
  const double full_s = seconds_since(seated);
  settle(to_a, to_b, 3s, std::chrono::seconds(3 * interval_s + 60));
  const auto full_seen_b_to_a = to_a.take();
  const auto full_seen_a_to_b = to_b.take();
  Traffic full_b_to_a;
  Traffic full_a_to_b;
  full_b_to_a.add(full_seen_b_to_a);
  full_a_to_b.add(full_seen_a_to_b);
  auto hwm_a = a.rss().second;
  auto hwm_b = b.rss().second;
  std::printf("\nseat to converged, %lld memos (%zu from A, %zu from B): %.1f s "
              "(same entries, ledgers and file bytes both ways; %d full comparisons)\n",
              static_cast<long long>(total), options.entries, entries_b, full_s, compared);
  std::printf("  %s\n  %s\n", describe("B->A", full_b_to_a).c_str(),
              describe("A->B", full_a_to_b).c_str());
  // A pass waits an interval after the last one ended; the rounds of one pass follow each other
  // after only the time it takes to apply what came.
  const auto gap = std::chrono::milliseconds(interval_s * 900);
  for (auto [way, seen] : {std::pair{"B->A", &full_seen_b_to_a}, std::pair{"A->B", &full_seen_a_to_b}}) {
    const auto passes = passes_of(*seen, gap);
    constexpr size_t kShown = 12;
    std::printf("  %s, %zu passes:", way, passes.size());
    for (size_t i = 0; i < passes.size() && i < kShown; ++i) {
      std::printf("%s %llu req %s", i ? "," : "", static_cast<unsigned long long>(passes[i].requests),
                  kib(passes[i].sent + passes[i].received).c_str());
    }
    if (passes.size() > kShown) {
      Traffic rest;
      for (size_t i = kShown; i < passes.size(); ++i) {
        rest.requests += passes[i].requests;
        rest.sent += passes[i].sent;
        rest.received += passes[i].received;
      }
      std::printf(", then %zu passes of %llu req %s in all", passes.size() - kShown,
                  static_cast<unsigned long long>(rest.requests), kib(rest.sent + rest.received).c_str());
    }
    std::printf("\n");
  }
  std::printf("  peak resident: A %.0f MiB, B %.0f MiB\n", hwm_a, hwm_b);
  // 2. Ten new memos on A.
  const auto fresh = a.seed(options.entries, 10, options.audio_bytes);
  const auto added = Clock::now();
  while (b.complete(fresh) < 10) {
    if (seconds_since(added) > 10.0 * interval_s + 300) die("the ten new memos never arrived");
    std::this_thread::sleep_for(100ms);
  }
  const double incremental_s = seconds_since(added);
  settle(to_a, to_b, 3s, std::chrono::seconds(2 * interval_s + 60));
  Traffic inc_b_to_a;
  Traffic inc_a_to_b;
  inc_b_to_a.add(to_a.take());
  inc_a_to_b.add(to_b.take());
  std::printf("\nten new memos on A: on B after %.1f s (%.2f intervals)\n", incremental_s,
              incremental_s / interval_s);
  std::printf("  %s\n  %s\n", describe("B->A", inc_b_to_a).c_str(),
              describe("A->B", inc_a_to_b).c_str());

  // 3. Idle passes: one pass each way, then the next.
  std::printf("\nidle passes:\n");
  Traffic idle_b_to_a;
  Traffic idle_a_to_b;
  for (int pass = 1; pass <= options.idle_passes; ++pass) {
    auto deadline = Clock::now() + std::chrono::seconds(3 * interval_s + 60);
    while ((exchanges_in(to_a.seen()) == 0 || exchanges_in(to_b.seen()) == 0) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    settle(to_a, to_b, 2s, std::chrono::seconds(interval_s + 60));
    Traffic one_b_to_a;
    Traffic one_a_to_b;
    one_b_to_a.add(to_a.take());
    one_a_to_b.add(to_b.take());
    idle_b_to_a.requests += one_b_to_a.requests;
    idle_b_to_a.exchanges += one_b_to_a.exchanges;
    idle_b_to_a.sent += one_b_to_a.sent;
    idle_b_to_a.received += one_b_to_a.received;
    idle_a_to_b.requests += one_a_to_b.requests;
    idle_a_to_b.exchanges += one_a_to_b.exchanges;
    idle_a_to_b.sent += one_a_to_b.sent;
    idle_a_to_b.received += one_a_to_b.received;
    auto ra = a.rss();
    auto rb = b.rss();
    std::printf("  pass %d: B->A %llu requests, %s; A->B %llu requests, %s; "
                "resident A %.0f MiB (peak %.0f), B %.0f MiB (peak %.0f)\n",
                pass, static_cast<unsigned long long>(one_b_to_a.requests),
                kib(one_b_to_a.sent + one_b_to_a.received).c_str(),
                static_cast<unsigned long long>(one_a_to_b.requests),
                kib(one_a_to_b.sent + one_a_to_b.received).c_str(), ra.first, ra.second,
                rb.first, rb.second);
  }
  const int passes = std::max(1, options.idle_passes);
  const double idle_bytes =
      static_cast<double>(idle_b_to_a.sent + idle_b_to_a.received + idle_a_to_b.sent +
                          idle_a_to_b.received) / passes;

  const double life_a = a.stop();
  const double life_b = b.stop();
  std::printf(
      "\nbench=sync entries=%zu audio_bytes=%zu interval_s=%d seat_to_converged_s=%.1f "
      "full_requests_b_to_a=%llu full_bytes_b_to_a=%llu "
      "full_requests_a_to_b=%llu full_bytes_a_to_b=%llu peak_rss_a_mib=%.0f peak_rss_b_mib=%.0f "
      "incremental_s=%.1f incremental_intervals=%.2f incremental_requests=%llu "
      "incremental_bytes=%llu idle_bytes_per_pass=%.0f idle_requests_per_pass=%.1f "
      "life_peak_rss_a_mib=%.0f life_peak_rss_b_mib=%.0f\n",
      options.entries, options.audio_bytes, interval_s, full_s,
      static_cast<unsigned long long>(full_b_to_a.requests),
      static_cast<unsigned long long>(full_b_to_a.sent + full_b_to_a.received),
      static_cast<unsigned long long>(full_a_to_b.requests),
      static_cast<unsigned long long>(full_a_to_b.sent + full_a_to_b.received), hwm_a, hwm_b,
      incremental_s, incremental_s / interval_s,
      static_cast<unsigned long long>(inc_b_to_a.requests + inc_a_to_b.requests),
      static_cast<unsigned long long>(inc_b_to_a.sent + inc_b_to_a.received + inc_a_to_b.sent +
                                      inc_a_to_b.received),
      idle_bytes,
      static_cast<double>(idle_b_to_a.requests + idle_a_to_b.requests) / passes, life_a, life_b);
  if (!options.keep) {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  return 0;
}
