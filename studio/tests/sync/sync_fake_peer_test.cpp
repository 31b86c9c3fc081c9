#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "store/content.h"
#include "store/entries/entries.h"
#include "store/reconcile/messages.h"
#include "support/captured_log.h"
#include "sync/sync_studio.h"
#include "utils/files.h"

namespace voruduv_studio::reconcile_sync {
namespace {

namespace fs = std::filesystem;
using testing::SyncStudio;
using utils::json::Json;

constexpr const char* kStardate = "2026-05-27T01:15:02+02:00";

// A peer studio on 127.0.0.1 whose answers each test scripts. By default its exchange hands over
// one remote entry and its content plane knows no file.
class FakePeer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakePeer() : entry_(utils::new_uuid_v4()) {
    // The framework would slice scripted bodies by the Range header; the scripts answer it.
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      if (request.has_header("Range")) ranges_.push_back(request.get_header_value("Range"));
      const_cast<httplib::Request&>(request).ranges.clear();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Post("/reconcile/exchange",
                 [this](const httplib::Request& q, httplib::Response& r) { exchange(q, r); });
    server_.Get(R"(/reconcile/content/([^/]+)/([^/]+))",
                [this](const httplib::Request& q, httplib::Response& r) {
                  Handler handler;
                  {
                    std::lock_guard lock(mutex_);
                    ++asked_;
                    auto found = files_.find(q.matches[2]);
                    if (found != files_.end()) handler = found->second;
                  }
                  if (handler) {
                    handler(q, r);
                  } else {
                    r.status = 404;
                  }
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakePeer() {
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  const std::string& entry() const { return entry_; }
  const std::string& id() const { return id_; }

  void on_exchange(Handler handler) {
    std::lock_guard lock(mutex_);
    exchange_ = std::move(handler);
  }
  void on_file(const std::string& name, Handler handler) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(handler);
  }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  // Requests for files so far.
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  // The default answer: the one entry with one event, as a peer that holds it would send it,
  // with the sizes of its audio when given (a peer of the protocol's first form states none).
  std::string answer(std::optional<store::reconcile::AudioSizes> sizes = std::nullopt) const {
    store::reconcile::EntryPayload payload;
    payload.stub = {entry_, kStardate, "note", "phone-1", "client-" + entry_, 2.0, std::nullopt};
    store::ledger::LedgerEvent event;
    event.id = "6b0e3c44-5a1f-4a0e-9a61-0c7f4a0d9e21";
    event.ts = "2026-05-27T00:00:00+00:00";
    event.actor = "pellan";
    event.device_id = id_;
    event.verb = "starred";
    event.data = utils::json::Json{{"value", true}};
    payload.events = {event};
    payload.files = std::vector<std::string>{"t1.txt", "t1.timestamps.json", "audio.m4a"};
    payload.sizes = std::move(sizes);
    store::reconcile::ExchangeResponse response;
    response.entries = {payload};
    response.my_known_ids[id_] = {event.id};
    return store::reconcile::write_response(response);
  }

 private:
  void exchange(const httplib::Request& request, httplib::Response& response) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = exchange_;
    }
    if (handler) return handler(request, response);
    response.set_content(answer(), "application/json");
  }

  std::string id_ = utils::new_uuid_v4();
  std::string entry_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  Handler exchange_;
  std::map<std::string, Handler> files_;
  std::vector<std::string> ranges_;
  int asked_ = 0;
};

// Serves `bytes` as audio the way a peer built to the protocol does: the whole file streamed
// (200) without a Range, one range as 206 with its Content-Range. A range from byte 0 is what a
// fetch with nothing held must never send: such a peer reads every range whole into memory, so
// it fails here.
FakePeer::Handler serve_ranges(std::string bytes) {
  return [bytes = std::move(bytes)](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_header("Range")) {
      response.status = 200;
      response.set_content(bytes, "application/octet-stream");
      return;
    }
    std::string range = request.get_header_value("Range");
    if (range == "bytes=0-") {
      response.status = 500;
      return;
    }
    uint64_t start = 0;
    uint64_t end = bytes.empty() ? 0 : bytes.size() - 1;
    if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &start, &end) < 1 || start >= bytes.size()) {
      response.status = 416;
      return;
    }
    end = std::min<uint64_t>(end, bytes.size() - 1);
    response.status = 206;
    response.set_header("Content-Range", fmt::format("bytes {}-{}/{}", start, end, bytes.size()));
    response.set_content(bytes.substr(start, end - start + 1), "application/octet-stream");
  };
}

std::string noise(size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class SyncAgainstFakePeer : public ::testing::Test {
 protected:
  void SetUp() override { studio_.seat(peer_.id(), "unused", token_, peer_.base_url()); }

  fs::path entry_dir() {
    return store::reconcile::entry_dir_of(peer_.entry(), kStardate, studio_.root()).value();
  }
  std::string entry_count() {
    return studio_.store().test_db().scalar("SELECT count(*) FROM entries");
  }

  SyncStudio studio_;
  FakePeer peer_;
  std::string token_ = testing::sync_token();
};

TEST_F(SyncAgainstFakePeer, AFailedExchangeEndsThePassBeforeAnythingIsMerged) {
  for (int status : {401, 500}) {
    peer_.on_exchange([status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(R"({"error":"no"})", "application/json");
    });
    testing::CapturedLog log;
    studio_.cycle();
    EXPECT_NE(log.text().find(fmt::format("reconcile_sync: exchange failed peer={} "
                                          "error=\"exchange answered {}\"",
                                          peer_.id(), status)),
              std::string::npos)
        << log.text();
    EXPECT_EQ(entry_count(), "0");
  }
  // An answer that is not an exchange response fails the same way.
  peer_.on_exchange([](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"entries":"none"})", "application/json");
  });
  auto done = studio_.pass_against(peer_.id(), peer_.base_url(), token_);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().message().find("reading the exchange answer"), std::string::npos);
  EXPECT_EQ(entry_count(), "0");
}

TEST_F(SyncAgainstFakePeer, AnExchangeAnswerNestedTooDeepFailsThePass) {
  // A well-formed answer with one event whose data nests 60,000 deep.
  constexpr int kDepth = 60000;
  std::string answer = peer_.answer();
  const std::string member = R"("value":true)";
  size_t at = answer.find(member);
  ASSERT_NE(at, std::string::npos) << answer;
  answer.replace(at, member.size(),
                 R"("value":[1,)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "]");
  peer_.on_exchange([&answer](const httplib::Request&, httplib::Response& response) {
    response.set_content(answer, "application/json");
  });
  for (int pass = 0; pass < 2; ++pass) {
    auto done = studio_.pass_against(peer_.id(), peer_.base_url(), token_);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().message().find("JSON nested deeper than 64 levels"), std::string::npos)
        << done.error().message();
    EXPECT_EQ(entry_count(), "0");
  }
}

TEST_F(SyncAgainstFakePeer, SendsItsIdAndTheOutboundTokenOnEveryRequest) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
  auto record = [&](const httplib::Request& request) {
    std::lock_guard lock(mutex);
    seen.emplace_back(request.get_header_value("X-Device-Id"),
                      request.get_header_value("X-Upload-Token"));
  };
  peer_.on_exchange([&](const httplib::Request& request, httplib::Response& response) {
    record(request);
    response.set_content(peer_.answer(), "application/json");
  });
  peer_.on_file("t1.txt", [&](const httplib::Request& request, httplib::Response& response) {
    record(request);
    response.set_content("words", "text/plain");
  });
  // Trailing slashes on the stored base URL change nothing.
  studio_.seat(peer_.id(), "unused", token_, peer_.base_url() + "//");
  testing::CapturedLog log;
  studio_.cycle();
  EXPECT_EQ(log.text().find("exchange failed"), std::string::npos) << log.text();
  ASSERT_GE(seen.size(), 2u);  // the exchange and t1.txt
  for (const auto& [device, token] : seen) {
    EXPECT_EQ(device, studio_.id());
    EXPECT_EQ(token, token_);
  }
  EXPECT_EQ(utils::files::read_file(entry_dir() / "t1.txt").value(), "words");
}

TEST_F(SyncAgainstFakePeer, AudioRangesMustContinueThePartialFile) {
  const std::string audio = noise(10000);
  struct Case {
    const char* name;
    FakePeer::Handler handler;
    const char* warning;
  };
  const Case cases[] = {
      {"wrong start",
       [&](const httplib::Request&, httplib::Response& response) {
         response.status = 206;
         response.set_header("Content-Range", "bytes 100-9999/10000");
         response.set_content(audio.substr(100), "application/octet-stream");
       },
       "reconcile_sync: T0 range does not continue the partial file"},
      {"416",
       [](const httplib::Request&, httplib::Response& response) {
         response.status = 416;
         response.set_content(R"({"error":"range not satisfiable"})", "application/json");
       },
       "reconcile_sync: T0 fetch returned unexpected status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.on_file("audio.m4a", c.handler);
    testing::CapturedLog log;
    ASSERT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
    EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    EXPECT_FALSE(fs::exists(entry_dir() / "audio.m4a.part"));
    EXPECT_FALSE(fs::exists(entry_dir() / "audio.m4a"));
  }
  // With nothing held no request names a range.
  EXPECT_TRUE(peer_.ranges().empty());
}

// A first fetch takes the whole file as the peer streams it, an empty recording included.
TEST(SyncAgainstAProtocolPeer, AudioArrivesWholeWithoutARangeEvenWhenEmpty) {
  for (const std::string& audio : {std::string(), noise(300000)}) {
    SCOPED_TRACE(audio.size());
    SyncStudio studio;
    FakePeer peer;
    const std::string token = testing::sync_token();
    studio.seat(peer.id(), "unused", token, peer.base_url());
    peer.on_file("audio.m4a", serve_ranges(audio));
    testing::CapturedLog log;
    ASSERT_TRUE(studio.pass_against(peer.id(), peer.base_url(), token).has_value());
    ASSERT_TRUE(studio.pass_against(peer.id(), peer.base_url(), token).has_value());
    EXPECT_TRUE(peer.ranges().empty());
    EXPECT_EQ(log.text().find("unexpected status"), std::string::npos) << log.text();
    const fs::path dir =
        store::reconcile::entry_dir_of(peer.entry(), kStardate, studio.root()).value();
    ASSERT_TRUE(fs::exists(dir / "audio.m4a"));
    EXPECT_TRUE(utils::files::read_file(dir / "audio.m4a").value() == audio);
    EXPECT_FALSE(fs::exists(dir / "audio.m4a.part"));
    auto row = store::entries::get_by_id(studio.db(), peer.entry()).value().value();
    EXPECT_TRUE(store::content::tier_present(Json::parse(row.tiers_json), "t0_audio"));
  }
}

// A stream without a Content-Length is whole only when it says so: a chunked body once its
// closing chunk came, a body ended by closing the connection never (it may have broken off), so
// the rest is asked for by range.
TEST(SyncAgainstAProtocolPeer, AudioWithoutALengthArrivesWholeAcrossBreaks) {
  const std::string audio = noise(3u << 20);
  const size_t cut = (3u << 20) / 2;
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case& c : {Case{"chunked", true}, Case{"close-delimited, broken", false}}) {
    SCOPED_TRACE(c.name);
    SyncStudio studio;
    FakePeer peer;
    const std::string token = testing::sync_token();
    studio.seat(peer.id(), "unused", token, peer.base_url());
    auto ranges = serve_ranges(audio);
    peer.on_file("audio.m4a", [&](const httplib::Request& request, httplib::Response& response) {
      if (request.has_header("Range")) return ranges(request, response);
      auto piece = [&](size_t at, httplib::DataSink& sink) {
        const size_t n = std::min<size_t>(64 * 1024, audio.size() - at);
        sink.write(audio.data() + at, n);
        return at + n;
      };
      if (c.chunked) {
        response.set_chunked_content_provider(
            "application/octet-stream", [&, piece](size_t at, httplib::DataSink& sink) {
              if (piece(at, sink) == audio.size()) sink.done();
              return true;
            });
      } else {
        response.set_content_provider(
            "application/octet-stream", [&, piece](size_t at, httplib::DataSink& sink) {
              if (at >= cut) return false;  // the connection drops
              piece(at, sink);
              return true;
            });
      }
    });
    const fs::path dir =
        store::reconcile::entry_dir_of(peer.entry(), kStardate, studio.root()).value();
    ASSERT_TRUE(studio.pass_against(peer.id(), peer.base_url(), token).has_value());
    if (!c.chunked) {
      EXPECT_FALSE(fs::exists(dir / "audio.m4a"));
      EXPECT_EQ(fs::file_size(dir / "audio.m4a.part"), cut);
      ASSERT_TRUE(studio.pass_against(peer.id(), peer.base_url(), token).has_value());
      EXPECT_EQ(peer.ranges().back(), fmt::format("bytes={}-", cut));
    }
    ASSERT_TRUE(fs::exists(dir / "audio.m4a"));
    EXPECT_TRUE(utils::files::read_file(dir / "audio.m4a").value() == audio);
    EXPECT_FALSE(fs::exists(dir / "audio.m4a.part"));
  }
}

// An earlier build kept the first mebibyte of such a stream as the whole file; a peer that
// states its sizes shows the copy short, and the next pass fetches it again.
TEST_F(SyncAgainstFakePeer, ACopyCutShortIsFetchedAgainFromAPeerThatStatesSizes) {
  const std::string audio = noise(3u << 20);
  ASSERT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
  ASSERT_TRUE(utils::files::write_atomically(entry_dir() / "audio.m4a", audio.substr(0, 1u << 20))
                  .has_value());
  ASSERT_TRUE(store::content::flip_t0_local(studio_.db(), peer_.entry(), studio_.root(),
                                            entry_dir() / "audio.m4a")
                  .has_value());
  peer_.on_file("audio.m4a", serve_ranges(audio));
  const std::string listed = peer_.answer(store::reconcile::AudioSizes{{"audio.m4a", audio.size()}});
  peer_.on_exchange([&](const httplib::Request&, httplib::Response& response) {
    response.set_content(listed, "application/json");
  });
  ASSERT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
  EXPECT_TRUE(utils::files::read_file(entry_dir() / "audio.m4a").value() == audio);
}

// A payload the receiver will not take is refused alone, with a warning that names the entry and
// says why; the entry beside it arrives.
TEST_F(SyncAgainstFakePeer, ARefusedPayloadIsLoggedWithItsEntryAndTheReason) {
  const std::string holder = studio_.store().add_entry("2026-05-20T08:00:00+00:00");
  const std::string held_client = studio_.store().test_db().scalar(
      "SELECT client_uuid FROM entries WHERE id = ?", holder);
  const std::string twin = utils::new_uuid_v4();
  struct Case {
    std::string entry;
    std::string client;
    std::string reason;
  };
  for (const Case& c : {Case{"../../etc", "client-a", "stub uuid"},
                        Case{twin, held_client, "entry " + holder + " holds its client id"}}) {
    SCOPED_TRACE(c.entry);
    auto document = Json::parse(peer_.answer());
    Json bad = document["entries"][0];
    bad["stub"]["uuid"] = c.entry;
    bad["stub"]["client_uuid"] = c.client;
    document["entries"].push_back(bad);
    const std::string text = document.dump();
    peer_.on_exchange([text](const httplib::Request&, httplib::Response& response) {
      response.set_content(text, "application/json");
    });
    testing::CapturedLog log;
    ASSERT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
    const std::string line = log.text();
    EXPECT_NE(line.find("refused a payload from a peer entry=" + c.entry), std::string::npos)
        << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_TRUE(store::entries::get_by_id(studio_.db(), peer_.entry()).value().has_value());
  }
}

// A peer that lists nothing is asked for what it lacks once: its 404s are remembered until the
// entry's ledger changes. A listing of an older build that never names word timings still gets
// asked for them once.
TEST_F(SyncAgainstFakePeer, APeerThatListsNothingIsAskedForAMissingFileOnlyOnce) {
  auto unlisted = Json::parse(peer_.answer());
  unlisted["entries"][0].erase("files");
  const std::string text = unlisted.dump();
  peer_.on_exchange([text](const httplib::Request&, httplib::Response& response) {
    response.set_content(text, "application/json");
  });
  studio_.cycle();
  const auto first = peer_.asked();
  EXPECT_GT(first, 0);
  studio_.cycle();
  studio_.cycle();
  EXPECT_EQ(peer_.asked(), first);

  // The ledger changed: what it lacks is asked for again.
  auto changed = Json::parse(text);
  Json event = changed["entries"][0]["events"][0];
  event["id"] = utils::new_uuid_v4();
  event["ts"] = "2026-05-27T00:05:00+00:00";
  changed["entries"][0]["events"].push_back(event);
  const std::string next = changed.dump();
  peer_.on_exchange([next](const httplib::Request&, httplib::Response& response) {
    response.set_content(next, "application/json");
  });
  studio_.cycle();
  EXPECT_GT(peer_.asked(), first);
}

TEST_F(SyncAgainstFakePeer, AnOlderListingWithoutWordTimingsStillBringsThem) {
  auto older = Json::parse(peer_.answer());
  older["entries"][0]["files"] = Json::array({"t1.txt"});
  const std::string text = older.dump();
  peer_.on_exchange([text](const httplib::Request&, httplib::Response& response) {
    response.set_content(text, "application/json");
  });
  peer_.on_file("t1.txt", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("raw words", "text/plain");
  });
  const std::string timings = R"({"words":[{"word":" raw","start":0.0,"end":0.3}]})";
  peer_.on_file("t1.timestamps.json", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(timings, "application/json");
  });
  studio_.cycle();
  EXPECT_EQ(utils::files::read_file(entry_dir() / "t1.timestamps.json").value(), timings);
}

// On a thin link an answer may take longer than the stall time to arrive; while its bytes keep
// moving the request goes on.
TEST_F(SyncAgainstFakePeer, AnAnswerThatKeepsMovingOutlastsTheStallTime) {
  const std::string text = peer_.answer();
  peer_.on_exchange([text](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(
        text.size(), "application/json", [text](size_t at, size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          const size_t n = std::min<size_t>(std::max<size_t>(1, text.size() / 20), text.size() - at);
          return sink.write(text.data() + at, n);
        });
  });
  PassContext ctx{studio_.id(),       peer_.id(), peer_.base_url(), token_, studio_.config(),
                  studio_.store().pool(), studio_.notifier(), {}};
  ctx.timeout = std::chrono::seconds(1);  // the answer takes about three
  ASSERT_TRUE(sync_one_peer(ctx).has_value());
  EXPECT_TRUE(store::entries::get_by_id(studio_.db(), peer_.entry()).value().has_value());
}

// A round that timed out, or whose body the peer refused as too slow to arrive, makes the next
// pass ask for fewer entries.
TEST_F(SyncAgainstFakePeer, ARoundThatTimedOutMakesTheNextOneSmaller) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "answered 408" : "timed out");
    std::mutex mutex;
    std::vector<uint64_t> limits;
    std::atomic<bool> stall{true};
    const std::string text = peer_.answer();
    peer_.on_exchange([&, text](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex);
        limits.push_back(Json::parse(request.body).value("limit", uint64_t{0}));
      }
      if (refused && stall) {
        response.status = 408;
        response.set_content(R"({"error":"request timeout"})", "application/json");
        return;
      }
      // Silent until the test lets go: libcurl averages the speed over a few seconds, so the
      // request's own bytes keep it above the floor for a while.
      for (int i = 0; stall && i < 200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      response.set_content(text, "application/json");
    });
    PeerMemory memory;
    PassContext ctx{studio_.id(),       peer_.id(), peer_.base_url(), token_, studio_.config(),
                    studio_.store().pool(), studio_.notifier(), {}};
    ctx.timeout = std::chrono::seconds(1);
    ctx.memory = &memory;
    EXPECT_FALSE(sync_one_peer(ctx).has_value());
    stall = false;
    ASSERT_TRUE(sync_one_peer(ctx).has_value());
    std::lock_guard lock(mutex);
    ASSERT_GE(limits.size(), 2u);
    EXPECT_EQ(limits[0], store::reconcile::kMaxAnswerEntries);
    EXPECT_EQ(limits[1], store::reconcile::kMaxAnswerEntries / 2);
  }
}

// Word timings travel with the transcript; an older peer that has none answers 404, which is no
// error and leaves the rest of the entry to arrive.
TEST_F(SyncAgainstFakePeer, WordTimingsArriveAndAPeerWithoutThemIsNoError) {
  peer_.on_file("t1.txt", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("raw words", "text/plain");
  });
  testing::CapturedLog log;
  ASSERT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
  EXPECT_EQ(log.text().find("unexpected status"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("failed"), std::string::npos) << log.text();
  EXPECT_EQ(utils::files::read_file(entry_dir() / "t1.txt").value(), "raw words");
  EXPECT_FALSE(fs::exists(entry_dir() / "t1.timestamps.json"));

  // A peer that holds them: they arrive as they are.
  const std::string timings = R"({"words":[{"w":"raw","start_ms":0,"end_ms":300}]})";
  peer_.on_file("t1.timestamps.json", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(timings, "application/json");
  });
  ASSERT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
  EXPECT_EQ(utils::files::read_file(entry_dir() / "t1.timestamps.json").value(), timings);
}

// A crash during an audio write left a whole-size temporary sibling; the next audio pass takes
// it away, but not one young enough to belong to a write under way.
TEST_F(SyncAgainstFakePeer, TheAudioPassSweepsTemporariesACrashLeft) {
  ASSERT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
  const fs::path stale = entry_dir() / ".audio.m4a.tmp-0123456789ab";
  const fs::path fresh = entry_dir() / ".t1.txt.tmp-ba9876543210";
  ASSERT_TRUE(utils::files::write_atomically(stale, noise(4096)).has_value());
  ASSERT_TRUE(utils::files::write_atomically(fresh, "words").has_value());
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(SyncAgainstFakePeer, AnOversizedFileFailsTheContentPassOnly) {
  peer_.on_file("t1.txt", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kFileBodyCap + 1, 'x'), "text/plain");
  });
  peer_.on_file("audio.m4a", serve_ranges("tiny audio"));
  testing::CapturedLog log;
  ASSERT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
  EXPECT_NE(log.text().find("reconcile_sync: content fetch pass failed"), std::string::npos)
      << log.text();
  EXPECT_FALSE(fs::exists(entry_dir() / "t1.txt"));
  // The backfill still ran.
  EXPECT_EQ(utils::files::read_file(entry_dir() / "audio.m4a").value(), "tiny audio");
}

TEST_F(SyncAgainstFakePeer, APeerKilledMidTransferKeepsWhatArrivedAndTheNextPassResumes) {
  const std::string audio = noise((2u << 20) + 5000);
  const size_t cut = (1u << 20) + 1000;
  std::atomic<int> served{0};
  auto ranges = serve_ranges(audio);
  // The peer dies partway through its first answer.
  peer_.on_file("audio.m4a", [&](const httplib::Request& request, httplib::Response& response) {
    if (served++ != 0) return ranges(request, response);
    response.status = 206;
    response.set_header("Content-Range", fmt::format("bytes 0-{}/{}", audio.size() - 1,
                                                     audio.size()));
    response.set_content_provider(
        audio.size(), "application/octet-stream",
        [&](size_t, size_t, httplib::DataSink& sink) {
          sink.write(audio.data(), cut);
          return false;
        });
  });
  testing::CapturedLog log;
  EXPECT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
  EXPECT_NE(log.text().find("reconcile_sync: T0 backfill of one entry failed"), std::string::npos)
      << log.text();
  EXPECT_EQ(fs::file_size(entry_dir() / "audio.m4a.part"), cut);
  EXPECT_EQ(utils::files::read_file(entry_dir() / "audio.m4a.part.size").value(),
            std::to_string(audio.size()));

  // Back again: the next pass asks for the rest only and completes the file.
  ASSERT_TRUE(studio_.pass_against(peer_.id(), peer_.base_url(), token_).has_value());
  EXPECT_EQ(peer_.ranges().back(), fmt::format("bytes={}-", cut));
  EXPECT_TRUE(utils::files::read_file(entry_dir() / "audio.m4a").value() == audio);
  EXPECT_FALSE(fs::exists(entry_dir() / "audio.m4a.part"));
  EXPECT_FALSE(fs::exists(entry_dir() / "audio.m4a.part.size"));
  auto row = store::entries::get_by_id(studio_.db(), peer_.entry()).value().value();
  EXPECT_TRUE(store::content::tier_present(utils::json::Json::parse(row.tiers_json), "t0_audio"));
}

// Slower than any one request may take: each pass gets as far as its budget allows and keeps it.
TEST_F(SyncAgainstFakePeer, AudioSlowerThanOnePassCompletesAcrossPasses) {
  const std::string audio = noise(64 * 1024);
  peer_.on_file("audio.m4a", [&](const httplib::Request& request, httplib::Response& response) {
    uint64_t start = 0;
    std::sscanf(request.get_header_value("Range").c_str(), "bytes=%lu-", &start);
    response.status = 206;
    response.set_header("Content-Range", fmt::format("bytes {}-{}/{}", start, audio.size() - 1,
                                                     audio.size()));
    response.set_content_provider(
        audio.size() - start, "application/octet-stream",
        [&, start](size_t at, size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          size_t n = std::min<size_t>(4096, audio.size() - start - at);
          return sink.write(audio.data() + start + at, n);
        });
  });
  int passes = 0;
  while (!fs::exists(entry_dir() / "audio.m4a") && passes < 40) {
    PassContext ctx{studio_.id(),     peer_.id(),         peer_.base_url(),
                    token_,           studio_.config(),   studio_.store().pool(),
                    studio_.notifier(), {}};
    ctx.audio_budget = std::chrono::milliseconds(600);
    ASSERT_TRUE(sync_one_peer(ctx).has_value());
    ++passes;
  }
  EXPECT_GT(passes, 1);
  EXPECT_TRUE(utils::files::read_file(entry_dir() / "audio.m4a").value() == audio);
}

TEST_F(SyncAgainstFakePeer, TheLoopStopsWithinASecondEvenDuringARequest) {
  // Shared with the peer's handler, which may still be running when this test's body ends.
  struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> asked{false};
  };
  auto hold = std::make_shared<Hold>();
  peer_.on_exchange([hold](const httplib::Request&, httplib::Response& response) {
    hold->asked = true;
    std::unique_lock lock(hold->mutex);
    hold->released.wait_for(lock, std::chrono::seconds(20), [&] { return hold->release; });
    response.status = 500;
  });
  auto stopped_at = std::chrono::steady_clock::now();
  {
    std::jthread loop(run_loop, studio_.config(), studio_.id(), studio_.notifier(),
                      studio_.store().pool(), std::chrono::milliseconds(10));
    while (!hold->asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopped_at = std::chrono::steady_clock::now();
  }  // requests the stop and joins
  auto took = std::chrono::steady_clock::now() - stopped_at;
  {
    std::lock_guard lock(hold->mutex);
    hold->release = true;
  }
  hold->released.notify_all();
  EXPECT_LT(took, std::chrono::seconds(3));
}

// The studio asks a peer in the summary form only after the peer's own answer said it reads it,
// and only while it keeps saying so. A peer that runs an older build again refuses the form (its
// reader misses "known_ids") and is asked again in the same pass with ids in full: it is never
// shown a request it could take for one from a studio that holds nothing.
TEST_F(SyncAgainstFakePeer, TheSummaryFormGoesOnlyToAPeerThatSaidItReadsIt) {
  namespace rec = store::reconcile;
  std::mutex mutex;
  std::vector<Json> asked;  // the opening and follow-up requests, in order
  std::atomic<bool> newer{true};
  peer_.on_exchange([&](const httplib::Request& request, httplib::Response& response) {
    Json body = Json::parse(request.body);
    {
      std::lock_guard lock(mutex);
      asked.push_back(body);
    }
    if (!body.contains("known_ids")) {
      if (!newer) {
        response.status = 422;
        response.set_content(R"({"error":"unprocessable request"})", "application/json");
        return;
      }
      // The peer holds what this studio holds: no bucket differs.
      rec::ExchangeResponse same;
      same.scope = std::vector<uint32_t>{};
      same.summaries = true;
      response.set_content(rec::write_response(same), "application/json");
      return;
    }
    Json answer = Json::parse(peer_.answer());
    if (newer) answer["summaries"] = true;
    response.set_content(utils::json::dump(answer), "application/json");
  });
  auto opening = [&](size_t pass_start) {
    std::lock_guard lock(mutex);
    return std::vector<Json>(asked.begin() + static_cast<ptrdiff_t>(pass_start), asked.end());
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return asked.size();
  };

  // A first pass knows nothing of the peer: ids in full.
  size_t at = count();
  testing::CapturedLog log;
  studio_.cycle();
  auto first = opening(at);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first[0].contains("known_ids"));
  EXPECT_FALSE(first[0].contains("summary"));

  // The peer said it reads summaries: the next pass sends digests and no ids, and ends there.
  at = count();
  studio_.cycle();
  auto second = opening(at);
  ASSERT_EQ(second.size(), 1u) << utils::json::dump(Json(second));
  EXPECT_FALSE(second[0].contains("known_ids"));
  ASSERT_TRUE(second[0].contains("summary"));
  EXPECT_EQ(second[0]["summary"].size(), rec::kSummaryBuckets);

  // An older build again: it refuses the form, and the same pass asks with every id.
  newer = false;
  at = count();
  studio_.cycle();
  auto third = opening(at);
  ASSERT_GE(third.size(), 2u);
  EXPECT_FALSE(third[0].contains("known_ids"));
  ASSERT_TRUE(third[1].contains("known_ids"));
  EXPECT_FALSE(third[1]["known_ids"].empty());
  EXPECT_NE(log.text().find("peer refused the summary form"), std::string::npos);

  // From then on ids in full, whatever came before.
  at = count();
  studio_.cycle();
  auto fourth = opening(at);
  ASSERT_FALSE(fourth.empty());
  for (const auto& request : fourth) {
    ASSERT_TRUE(request.contains("known_ids")) << utils::json::dump(request);
    EXPECT_FALSE(request["known_ids"].empty());
  }
  EXPECT_EQ(log.text().find("exchange failed"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace voruduv_studio::reconcile_sync
