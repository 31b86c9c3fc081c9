/*
 * Drives the two reconcile routes, the exchange and the content download, over HTTP against a
 * studio running inside the test, and calls parse_range directly for the grammar of the Range
 * header. The fixture registers one peer studio and one phone, and its helpers send the peer's
 * credentials unless a test supplies others. Tests put rows, files and ledger events in place
 * through the studio's store, send a request, and check the reply along with its effects on the
 * database, the ledger and the log. Those that check notices subscribe before sending, so that
 * nothing the request announces is missed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <httplib.h>

#include "handlers/reconcile/reconcile.h"
#include "store/epoch.h"
#include "store/reconcile/messages.h"
#include "store/reconcile/reconcile.h"
#include "support/captured_log.h"
#include "support/raw_http.h"
#include "sync/sync_studio.h"
#include "utils/json.h"

namespace voruduv_studio::handlers::reconcile {
namespace {

namespace fs = std::filesystem;
using testing::SyncStudio;
using utils::json::Json;

// The offset matters when comparing dates: in UTC this moment is 2026-05-26T23:15:02, the day
// before.
constexpr const char* kStardate = "2026-05-27T01:15:02+02:00";

httplib::Headers peer_headers(const std::string& device, const std::string& token) {
  return {{"X-Device-Id", device}, {"X-Upload-Token", token}};
}

// A studio with one seated peer studio and one active phone.
class ReconcileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    studio_.seat(peer_id_, peer_token_, testing::sync_token(), "http://127.0.0.1:9");
    // The phone is a known, active device with a token of its own, so the cases that refuse it
    // show that a matching token is not enough. The id is repeated as kPhone in the admission
    // test, and the two must stay equal.
    testing::exec_sql(studio_.db(),
                      "INSERT INTO peers (device_id, status, upload_token) VALUES "
                      "('0b7f6a2e-0000-4000-8000-000000000007', 'active', ?)",
                      phone_token_);
  }

  httplib::Client client() { return httplib::Client("127.0.0.1", studio_.port()); }

  // Sends the body and headers exactly as given, which lets tests post malformed text or come as
  // another caller; the overload below writes a typed request and comes as the seated peer.
  httplib::Result exchange(const std::string& body, const httplib::Headers& headers) {
    auto c = client();
    return c.Post("/reconcile/exchange", headers, body, "application/json");
  }
  httplib::Result exchange(const store::reconcile::ExchangeRequest& request) {
    return exchange(store::reconcile::write_request(request),
                    peer_headers(peer_id_, peer_token_));
  }

  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    // Credentials are added only when no device id is given, so a call that passes just a Range
    // header still comes from the seated peer.
    if (!headers.contains("X-Device-Id")) headers.merge(peer_headers(peer_id_, peer_token_));
    auto c = client();
    return c.Get(path, headers);
  }

  // An entry with `content` in its directory under `file`.
  std::string entry_with_file(const std::string& file, const std::string& content) {
    std::string id = studio_.store().add_entry(kStardate);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before a request asks for it.
    std::ofstream(studio_.store().dir(id) / file, std::ios::binary) << content;
    return id;
  }

  SyncStudio studio_;
  std::string peer_id_ = utils::new_uuid_v4();
  std::string peer_token_ = testing::sync_token();
  std::string phone_token_ = testing::sync_token();
};

// Every case is sent to both routes, which must agree on the status. The table holds three rules:
// a seated studio needs the token it was seated with, the studio's own token admits only an id
// that is not yet known, and a phone is refused with either token. An id in capitals counts as the
// same device, and one that is no UUID gives 400 rather than 401.
TEST_F(ReconcileRoutes, AdmitsOnlyStudiosWithTheirOwnTokenWhateverTheRoute) {
  std::string id = entry_with_file("t1.txt", "hello");
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const std::string own = studio_.own_token();
  const std::string stranger = utils::new_uuid_v4();
  const std::string kPhone = "0b7f6a2e-0000-4000-8000-000000000007";
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const Case cases[] = {
      {"no headers", {}, 401},
      {"device id alone", {{"X-Device-Id", peer_id_}}, 401},
      {"token alone", {{"X-Upload-Token", peer_token_}}, 401},
      {"seated studio, its token", peer_headers(peer_id_, peer_token_), 200},
      {"seated studio, the studio token", peer_headers(peer_id_, own), 401},
      {"seated studio, another token", peer_headers(peer_id_, testing::sync_token()), 401},
      {"unknown id, the studio token", peer_headers(stranger, own), 200},
      {"unknown id, another token", peer_headers(stranger, peer_token_), 401},
      {"phone, its own token", peer_headers(kPhone, phone_token_), 401},
      {"phone, the studio token", peer_headers(kPhone, own), 401},
      {"seated studio in capitals, its token", peer_headers(upper(peer_id_), peer_token_), 200},
      {"an id that is no UUID, the studio token", peer_headers("studio-7", own), 400},
  };
  for (const auto& c : cases) {
    studio_.forget_failures();
    // The smallest body the route accepts, so the status depends on the headers alone; without
    // known_ids an admitted caller would get 422.
    auto posted = exchange(R"({"known_ids":{}})", c.headers);
    // The result is empty when no HTTP reply came at all, and reading a status from it would then
    // be undefined, hence ASSERT and not EXPECT.
    ASSERT_TRUE(posted) << c.name;
    EXPECT_EQ(posted->status, c.status) << c.name << " (exchange) " << posted->body;
    httplib::Headers headers = c.headers;
    auto fetched = client().Get("/reconcile/content/" + id + "/t1.txt", headers);
    ASSERT_TRUE(fetched) << c.name;
    EXPECT_EQ(fetched->status, c.status) << c.name << " (content)";
  }
}

// Turning authentication off does not open these routes. The content request names an id that has
// no entry, so 401 instead of 404 also shows that the caller is checked before the entry is looked
// up.
TEST(ReconcileRoutesAuthOff, StillRefuseACallerWithoutAToken) {
  SyncStudio open_studio(/*require_auth=*/false);
  httplib::Client c("127.0.0.1", open_studio.port());
  auto posted = c.Post("/reconcile/exchange", R"({"known_ids":{}})", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 401);
  auto fetched = c.Get("/reconcile/content/" + utils::new_uuid_v4() + "/t1.txt");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 401);
}

TEST_F(ReconcileRoutes, ExchangeRefusesBodiesThatAreNotRequests) {
  auto headers = peer_headers(peer_id_, peer_token_);
  auto not_json = exchange("{nope", headers);
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400);
  auto no_known = exchange(R"({"push":[]})", headers);
  ASSERT_TRUE(no_known);
  EXPECT_EQ(no_known->status, 422);
  // The exact code is left open: any 4xx shows that a repeated member is refused, rather than one
  // of the two quietly winning.
  auto twice = exchange(R"({"known_ids":{},"known_ids":{}})", headers);
  ASSERT_TRUE(twice);
  EXPECT_GE(twice->status, 400);
  EXPECT_LT(twice->status, 500);
}

// The studio holds two events and the request names one of them, so the entries in the reply must
// carry just the other, while my_known_ids lists both.
TEST_F(ReconcileRoutes, ExchangeAnswersTheDeltaKnownIdsEpochAndOpinions) {
  auto& store = studio_.store();
  std::string id = store.add_entry(kStardate);
  auto known = store.append(id, store.event("starred", "2026-05-27T00:00:00+00:00"));
  auto unknown = store.append(id, store.event("stood_down", "2026-05-27T00:01:00+00:00"));
  testing::exec_sql(studio_.db(),
                    "INSERT INTO opinions (key, content, edited_at, origin_device) VALUES "
                    "('overlay:tagging', 'body', '2026-05-01T00:00:00+00:00', 'studio-a')");
  // Taken after the events are appended, to show that a request without a push announces nothing.
  auto receiver = studio_.notifier().subscribe();

  store::reconcile::ExchangeRequest request;
  request.known_ids["studio-a"] = {known.id};
  auto answered = exchange(request);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200) << answered->body;
  auto response = store::reconcile::read_response_text(answered->body);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  ASSERT_EQ(response->entries.size(), 1u);
  ASSERT_EQ(response->entries[0].events.size(), 1u);
  EXPECT_EQ(response->entries[0].events[0].id, unknown.id);
  EXPECT_EQ(response->my_known_ids.at("studio-a").size(), 2u);
  EXPECT_EQ(response->epoch, store::epoch::get(studio_.db()).value());
  ASSERT_EQ(response->opinions.size(), 1u);
  EXPECT_EQ(response->opinions[0].key, "overlay:tagging");
  EXPECT_TRUE(testing::entry_notices(receiver).empty());
}

// A request in the summary form is answered with the buckets whose digests differ and this
// studio's ids in them alone; no entries go until the initiator names its own ids there.
TEST_F(ReconcileRoutes, ASummaryIsAnsweredWithTheBucketsThatDifferAndTheirIdsAlone) {
  namespace rec = store::reconcile;
  auto& store = studio_.store();
  std::string same = store.add_entry(kStardate);
  std::string other;
  // Random ids may fall into the same bucket, and the reply would then name both entries' events.
  // Drawing again until the buckets differ keeps the outcome certain.
  do {
    other = utils::new_uuid_v4();
  } while (rec::bucket_of(other) == rec::bucket_of(same));
  store.add_entry("2026-05-28T10:00:00+00:00", other);
  store.append(same, store.event("starred", "2026-05-27T00:00:00+00:00"));
  auto differing = store.append(other, store.event("stood_down", "2026-05-28T00:01:00+00:00"));

  rec::ExchangeRequest request;
  // The studio's own digests stand in for the initiator's, so once a single bit is flipped below,
  // exactly one bucket differs.
  request.summary = rec::local_summary(studio_.db(), studio_.root()).value();
  (*request.summary)[rec::bucket_of(other)] ^= 1;  // the initiator holds something else there
  auto answered = exchange(request);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200) << answered->body;
  auto response = rec::read_response_text(answered->body);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_TRUE(response->summaries);
  EXPECT_TRUE(response->entries.empty());
  // Both entries have a ledger event, but only the altered bucket is in scope, so only the event
  // of `other` is named.
  EXPECT_EQ(response->scope, std::vector<uint32_t>{rec::bucket_of(other)});
  EXPECT_EQ(response->my_known_ids,
            (rec::KnownIds{{"studio-a", std::vector<std::string>{differing.id}}}));

  // The same digests: no bucket differs and no id travels.
  request.summary = rec::local_summary(studio_.db(), studio_.root()).value();
  answered = exchange(request);
  ASSERT_TRUE(answered);
  response = rec::read_response_text(answered->body);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  // The scope is present and empty here, which says that the digests were compared and agree; the
  // request with full ids below gets no scope at all.
  EXPECT_EQ(response->scope, std::vector<uint32_t>{});
  EXPECT_TRUE(response->my_known_ids.empty());

  // A request with ids in full is answered as ever, and says the summary form is read here.
  answered = exchange(rec::ExchangeRequest{});
  ASSERT_TRUE(answered);
  response = rec::read_response_text(answered->body);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_TRUE(response->summaries);
  EXPECT_FALSE(response->scope.has_value());
  // The request names no known ids, so the events of both entries are news to the initiator.
  EXPECT_EQ(response->entries.size(), 2u);
}

// A payload for an entry the responder may or may not hold.
store::reconcile::EntryPayload payload_for(const std::string& id, testing::ReconcileStudio& store) {
  store::reconcile::EntryPayload payload;
  payload.stub = {id, kStardate, "note", "phone-1", "client-" + id, 3.0, std::nullopt};
  payload.events = {store.event("starred", "2026-05-27T00:00:00+00:00", nullptr, "studio-b")};
  return payload;
}

// The push holds one entry the studio lacks and one it has, which shows both outcomes: the first
// becomes a row marked "remote" and is announced as new, the second gains the event in its ledger
// and is announced as updated.
TEST_F(ReconcileRoutes, ExchangeAppliesThePushAndAnnouncesItAfterwards) {
  auto& store = studio_.store();
  std::string held = store.add_entry(kStardate);
  std::string fresh = utils::new_uuid_v4();
  auto receiver = studio_.notifier().subscribe();

  store::reconcile::ExchangeRequest request;
  request.push = {payload_for(fresh, store), payload_for(held, store)};
  auto answered = exchange(request);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200) << answered->body;
  EXPECT_EQ(store.test_db().scalar("SELECT upload_status FROM entries WHERE id = ?", fresh),
            "remote");
  EXPECT_EQ(store.ledger(held).size(), 1u);
  EXPECT_EQ(testing::entry_notices(receiver),
            (std::vector<std::string>{"new-entry " + fresh, "entry-updated " + held}));

  // The same push again: nothing new is appended, the entries are still announced as updated.
  answered = exchange(request);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  // The same request object carries the same event again, so a count of 2 here would mean that
  // repeats are appended.
  EXPECT_EQ(store.ledger(held).size(), 1u);
  EXPECT_EQ(testing::entry_notices(receiver),
            (std::vector<std::string>{"entry-updated " + fresh, "entry-updated " + held}));
}

TEST_F(ReconcileRoutes, ExchangeGatesThePushByTheFleetEpoch) {
  auto& store = studio_.store();
  std::string old_entry = store.add_entry(kStardate);
  // The studio stands at counter 5, and the two requests come from 4 and from 6, one on each side
  // of it.
  ASSERT_TRUE(store::epoch::set(studio_.db(), {5, "studio-here"}).has_value());
  auto receiver = studio_.notifier().subscribe();

  // Behind: the push is dropped without a word, the answer is still complete.
  std::string dropped = utils::new_uuid_v4();
  store::reconcile::ExchangeRequest behind;
  behind.epoch = {4, "studio-b"};
  behind.push = {payload_for(dropped, store)};
  auto answered = exchange(behind);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200);
  EXPECT_EQ(store.test_db().scalar("SELECT count(*) FROM entries WHERE id = ?", dropped), "0");
  // A sender that is behind learns the current epoch from the reply: 5, not the 4 it sent.
  EXPECT_EQ(store::reconcile::read_response_text(answered->body)->epoch.counter, 5);
  EXPECT_TRUE(testing::entry_notices(receiver).empty());

  // Ahead: the log is cleared and the epoch adopted before the push, which is all new.
  std::string kept = utils::new_uuid_v4();
  store::reconcile::ExchangeRequest ahead;
  ahead.epoch = {6, "studio-b"};
  ahead.push = {payload_for(kept, store), payload_for(old_entry, store)};
  answered = exchange(ahead);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200);
  EXPECT_EQ(store::reconcile::read_response_text(answered->body)->epoch,
            (store::epoch::FleetEpoch{6, "studio-b"}));
  // The order of the notices is part of the check. old_entry was held before the request, so its
  // return as "new-entry", where a held entry would give "entry-updated", shows that the log was
  // emptied before the push was applied.
  EXPECT_EQ(testing::entry_notices(receiver),
            (std::vector<std::string>{"log-cleared ", "new-entry " + kept,
                                      "new-entry " + old_entry}));
}

TEST_F(ReconcileRoutes, ExchangeTakesBodiesBeyondTheOrdinaryJsonLimit) {
  store::reconcile::ExchangeRequest request;
  auto& ids = request.known_ids["studio-b"];
  // A UUID has 36 characters and takes at least 39 bytes in a JSON list, with its quotes and
  // comma, so 40000 of them make about 1.56 million bytes.
  for (int i = 0; i < 40000; ++i) ids.push_back(utils::new_uuid_v4());
  std::string body = store::reconcile::write_request(request);
  // Guards the test itself: a body of 1 MiB (1048576 bytes) or less would prove nothing about
  // larger ones.
  ASSERT_GT(body.size(), size_t{1} << 20);
  auto answered = exchange(body, peer_headers(peer_id_, peer_token_));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
}

// The sender sees only the status; the cause is in this studio's own log.
TEST_F(ReconcileRoutes, ExchangeFailureAnswersTheStepsPhraseLogsItAndSendsNoNotice) {
  auto receiver = studio_.notifier().subscribe();
  // Without this table the exchange fails only after the push has been stored, a point the last
  // check of this test relies on. Reordering the steps of the exchange would change what is left
  // behind.
  testing::exec_sql(studio_.db(), "DROP TABLE opinions");
  store::reconcile::ExchangeRequest request;
  request.push = {payload_for(utils::new_uuid_v4(), studio_.store())};
  testing::CapturedLog log;
  auto answered = exchange(request);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 500);
  auto body = Json::parse(answered->body);
  ASSERT_TRUE(body["error"].is_string());
  EXPECT_NE(log.text().find("answered 500 method=POST path=/reconcile/exchange cause="),
            std::string::npos)
      << log.text();
  // The phrase the sender receives must also stand in the log, so that the two can be matched.
  EXPECT_NE(log.text().find(body["error"].get<std::string>()), std::string::npos) << log.text();
  // The pushed entry is in the database by now, yet it is not announced, because the request as a
  // whole failed.
  EXPECT_TRUE(testing::entry_notices(receiver).empty());
  // The push stored before the failing step stays.
  EXPECT_EQ(studio_.store().test_db().scalar("SELECT count(*) FROM entries"), "1");
}

TEST_F(ReconcileRoutes, ContentServesFilesWholeOrByOneRange) {
  std::string id = entry_with_file("t1.txt", "0123456789");
  const std::string path = "/reconcile/content/" + id + "/t1.txt";
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  };
  // The file has ten bytes, each digit equal to its offset. An end beyond the file is cut back, so
  // 5-100 becomes 5-9, while a start at 10 is already outside and gives 416 with the size in the
  // body. A list of ranges or a suffix such as "-5" is ignored, and the whole file comes with 200.
  const Case cases[] = {
      {nullptr, 200, "", "0123456789"},
      {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=10-", 416, "", R"({"error":"range not satisfiable","content-range":"bytes */10"})"},
      {"bytes=0-1,5-6", 200, "", "0123456789"},
      {"bytes=-5", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (c.range) headers.emplace("Range", c.range);
    auto got = get(path, headers);
    ASSERT_TRUE(got) << (c.range ? c.range : "none");
    EXPECT_EQ(got->status, c.status) << (c.range ? c.range : "none");
    EXPECT_EQ(got->body, c.body) << (c.range ? c.range : "none");
    EXPECT_EQ(got->get_header_value("Content-Range"), c.content_range);
    // The 416 reply has a JSON body in place of the file, so the file's own headers are expected
    // only on the others.
    if (c.status != 416) {
      EXPECT_EQ(got->get_header_value("Accept-Ranges"), "bytes");
      EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ReconcileRoutes, ContentRangesOnAnEmptyFileAndTypesByExtension) {
  std::string id = entry_with_file("t2.md", "");
  auto whole = get("/reconcile/content/" + id + "/t2.md");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "");
  // An empty file has no byte 0, so even the widest range cannot be satisfied, although the plain
  // request above succeeds.
  auto ranged = get("/reconcile/content/" + id + "/t2.md", {{"Range", "bytes=0-"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 416);
  EXPECT_EQ(Json::parse(ranged->body)["content-range"], "bytes */0");

  // Each file is filled with a single "x" below, so the type can come only from the extension,
  // which is matched without regard to case.
  const std::pair<const char*, const char*> types[] = {
      {"t2.md", "text/markdown; charset=utf-8"},
      {"t4.json", "application/json"},
      {"audio.ogg", "audio/ogg"},
      {"audio.wav", "audio/wav"},
      {"T1.TXT", "text/plain; charset=utf-8"},
  };
  auto dir = studio_.store().dir(id);
  for (const auto& [file, type] : types) {
    std::ofstream(dir / file) << "x";
    auto got = get("/reconcile/content/" + id + "/" + file);
    ASSERT_TRUE(got) << file;
    EXPECT_EQ(got->status, 200) << file;
    EXPECT_EQ(got->get_header_value("Content-Type"), type) << file;
  }
}

// Counted on the raw reply: a client library folds repeated headers and hides a doubled one.
TEST_F(ReconcileRoutes, ContentSendsOneContentTypeForTypedFilesAndNoneForOthers) {
  std::string id = entry_with_file("t1.txt", "0123456789");
  auto dir = studio_.store().dir(id);
  for (const char* file : {"t4.json", "audio.ogg", "audio.m4a", "ledger.jsonl", "noext"}) {
    std::ofstream(dir / file) << "0123456789";
  }
  struct Case {
    const char* file;
    const char* range;
    const char* status;
    // How many Content-Type lines the reply's head must hold: 1 for a known extension, 0 for the
    // others.
    size_t types;
  };
  const Case cases[] = {
      {"t1.txt", nullptr, "200", 1},   {"t1.txt", "bytes=2-", "206", 1},
      {"t4.json", nullptr, "200", 1},  {"audio.ogg", "bytes=0-3", "206", 1},
      {"audio.m4a", nullptr, "200", 0}, {"audio.m4a", "bytes=4-", "206", 0},
      {"ledger.jsonl", nullptr, "200", 0}, {"noext", nullptr, "200", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.range ? c.range : "whole"));
    // "Connection: close" makes the server end the exchange, so raw_http returns at once instead
    // of sitting out its default wait of five seconds.
    std::string request = "GET /reconcile/content/" + id + "/" + c.file +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Device-Id: " + peer_id_ +
                          "\r\nX-Upload-Token: " + peer_token_ + "\r\nConnection: close\r\n";
    if (c.range) request += std::string("Range: ") + c.range + "\r\n";
    request += "\r\n";
    auto got = testing::raw_http(studio_.port(), request);
    EXPECT_EQ(got.statuses(), c.status) << got.received;
    std::string head = got.received.substr(0, got.received.find("\r\n\r\n"));
    // Header names are case-insensitive, so the head is lowered before the lines are counted.
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t types = 0;
    // The line break in the pattern ties a match to the start of a header line, and resuming at
    // `at + 1` steps past the match just counted, so a doubled header gives 2.
    for (size_t at = head.find("\r\ncontent-type:"); at != std::string::npos;
         at = head.find("\r\ncontent-type:", at + 1)) {
      ++types;
    }
    EXPECT_EQ(types, c.types) << got.received;
  }
}

TEST_F(ReconcileRoutes, ContentRefusesNamesThatAreNotPlainFilesOfTheEntry) {
  std::string id = entry_with_file("t1.txt", "x");
  // A directory exists under this name, and the route must still answer as if nothing were there.
  fs::create_directories(studio_.store().dir(id) / "sub");
  struct Case {
    std::string id;
    std::string file;  // as sent, already percent-encoded where needed
    int status;
    const char* error;
  };
  const std::string missing = utils::new_uuid_v4();
  // Two of the bad names go with an id that has no entry and must still give 400, which shows that
  // the name is judged before the entry is looked up. "%5C" decodes to a backslash.
  const Case cases[] = {
      {missing, "a%5Cb", 400, "invalid tier name"},
      {missing, "x..y", 400, "invalid tier name"},
      {id, ".", 400, "invalid tier name"},
      {missing, "t1.txt", 404, "entry not found"},
      {id, "t3.md", 404, "tier not found"},
      {id, "sub", 404, "tier not found"},
  };
  for (const auto& c : cases) {
    auto got = get("/reconcile/content/" + c.id + "/" + c.file);
    ASSERT_TRUE(got) << c.file;
    EXPECT_EQ(got->status, c.status) << c.file << " " << got->body;
    // A reply with another status need not hold JSON, so its body is parsed only when the status
    // is the expected one.
    if (got->status == c.status) {
      EXPECT_EQ(Json::parse(got->body)["error"], c.error) << c.file;
    }
  }

  // Names the router may already refuse: never served, whichever layer says no.
  for (const char* file : {"..%2Ft1.txt", "a%2Fb", "t1%0A.txt", "%2E%2E"}) {
    // Decoded, these names hold a slash, a line feed or just "..". The two codes allowed differ by
    // which layer refuses first.
    auto got = get("/reconcile/content/" + id + "/" + file);
    ASSERT_TRUE(got) << file;
    EXPECT_TRUE(got->status == 400 || got->status == 404) << file << " " << got->status;
  }

  std::string odd = utils::new_uuid_v4();
  // The row exists, but no entry directory can be derived from the stardate 'yesterday', so the
  // reply is a 404 with a phrase of its own and not "entry not found".
  testing::exec_sql(studio_.db(),
                    "INSERT INTO entries (id, stardate, mode, client_uuid, audio_path, tiers_json, "
                    "upload_status, created_at, updated_at) VALUES (?, 'yesterday', 'note', ?, "
                    "'remote', '{}', 'remote', 'x', 'x')",
                    odd, "client-" + odd);
  auto got = get("/reconcile/content/" + odd + "/t1.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(Json::parse(got->body)["error"], "entry path error");
}

TEST(ReconcileRangeHeader, ReadsOneRangeOrNone) {
  struct Case {
    const char* value;
    std::optional<RangeHeader> range;
  };
  // Only the syntax is judged here: 7-3 is read although it runs backwards, and a plus sign before
  // the digits is accepted. Lists, suffixes, a capital in the unit, a space after the equals sign
  // and a sign without digits give nothing, nor does a number too large for 64 bits.
  const Case cases[] = {
      {"bytes=0-", RangeHeader{0, std::nullopt}},
      {"bytes=5-100", RangeHeader{5, 100}},
      {"bytes=+5-", RangeHeader{5, std::nullopt}},
      {"bytes=7-3", RangeHeader{7, 3}},
      {"bytes=0-1,5-6", std::nullopt},
      {"bytes=-5", std::nullopt},
      {"Bytes=0-", std::nullopt},
      {"bytes= 0-", std::nullopt},
      {"bytes=abc-", std::nullopt},
      {"bytes=+-", std::nullopt},
      {"bytes=99999999999999999999-", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_range(c.value);
    // Stops the test on a mismatch, so that below either both optionals hold a value or neither
    // does, and c.range can be dereferenced.
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->start, c.range->start) << c.value;
      EXPECT_EQ(got->end, c.range->end) << c.value;
    }
  }
}

}  // namespace
}  // namespace voruduv_studio::handlers::reconcile
