// A phone pairing with the running studio, as the phone and the owner's browser would drive it.
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "blackbox/peer_rows.h"
#include "blackbox/studio_process.h"
#include "db/pool.h"
#include "fakes/fake_wg.h"
#include "support/test_db.h"
#include "utils/json.h"
#include "utils/time.h"
#include "utils/uuid.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

constexpr const char* kDevice = "0b7f6a2e-3c1d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOtherDevice = "1c8a7b3f-4d2e-4f60-9bac-1d2e3f4a5b6c";
// 43 characters and one "=" is the Base64 length of 32 bytes, the size of a WireGuard key.
const std::string kPhoneKey = std::string(43, 'A') + "=";
const std::string kNewPhoneKey = std::string(43, 'B') + "=";
const std::string kStudioKey = std::string(43, 'S') + "=";
// Takes the place of the private key in the fake tool's dump output, so a test can search the log
// for it.
const std::string kPrivateMarker = "PRIVMARKERPRIVMARKERPRIVMARKERPRIVMARKER123=";

// Keeps the order in which the object yields its keys. The expected lists are not alphabetical, so
// the comparisons check the order of the reply's fields as well as their names.
std::vector<std::string> keys(const Json& body) {
  std::vector<std::string> out;
  for (const auto& item : body.items()) out.push_back(item.key());
  return out;
}

// Status 0 with a null body stands for a request that got no reply. The raw text is kept beside
// the parsed body for exact comparisons and failure messages.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
};

// A body that is not JSON leaves a null body but keeps the status and the text.
Answer answer_of(const httplib::Result& result) {
  if (!result) return {};
  return {result->status, utils::json::parse(result->body).value_or(Json()), result->body};
}

// Without a key the wg_pubkey field is left out altogether instead of being sent as null, which is
// how the WireGuard tests reach the "is required" reply.
Json pair_body(const char* device, std::optional<std::string> key = std::nullopt) {
  Json body = {{"schema_version", 1}, {"device_id", device}, {"device_label", "Pixel"}};
  if (key) body["wg_pubkey"] = *key;
  return body;
}

// Sends no credentials unless headers are passed, so a plain call acts as an unknown caller on the
// network.
Answer post(httplib::Client& client, const std::string& path, const Json& body,
            httplib::Headers headers = {}) {
  return answer_of(client.Post(path, headers, utils::json::dump(body), "application/json"));
}

// Acts as the owner: it adds the studio token and an empty body, as the grant and refuse routes
// are used here.
Answer post_owner(httplib::Client& client, const std::string& path) {
  return answer_of(client.Post(path, StudioProcess::token_header(), "", "application/json"));
}

Answer get(httplib::Client& client, const std::string& path, httplib::Headers headers = {}) {
  return answer_of(client.Get(path, headers));
}

// Returns the status, or 0 without a reply. The audio is 64 zero bytes, because the callers only
// care whether the token is admitted, and the client_uuid is the same on every call.
int upload_with(httplib::Client& client, const std::string& token, const char* device) {
  httplib::MultipartFormDataItems form = {
      {"audio", std::string(64, '\0'), "memo.wav", "audio/wav"},
      {"device_id", device, "", ""},
      {"client_uuid", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "", ""},
      {"stardate", "2026-05-27T01:15:02+02:00", "", ""},
      {"duration_s", "1.5", "", ""},
      {"mode", "thoughts", "", ""}};
  auto reply = client.Post("/upload", {{"X-Upload-Token", token}}, form);
  return reply ? reply->status : 0;
}

// No secret of the pairing ever reaches the log.
void expect_no_secrets(const StudioProcess& studio, const std::vector<std::string>& secrets) {
  // Covers both output streams up to this moment, so the tests call this as their last step, when
  // all the requests have been made.
  const std::string log = studio.out() + studio.err();
  for (const std::string& secret : secrets) {
    // An empty string is found at the start of any text and would fail every time. One can arrive
    // here when a reply lacked the field it was read from.
    if (secret.empty()) continue;
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
  }
}

// The exact fields of a grant without WireGuard, in order: no wg_ field, and only the LAN
// endpoints.
const std::vector<std::string> kLanGrantKeys = {
    "schema_version", "mode",         "studio_id",           "studio_label",
    "studio_callsign", "upload_token", "lan_upload_endpoint", "lan_status_endpoint",
    "paired_at"};

TEST(Pairing, LanOnlyPhonePairsEndToEnd) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();

  // Without auto-accept a request is only recorded: the 202 carries a pending token to poll with,
  // and no upload token until the owner grants it.
  Answer asked = post(client, "/pair", pair_body(kDevice));
  ASSERT_EQ(asked.status, 202) << asked.text;
  EXPECT_EQ(keys(asked.body),
            (std::vector<std::string>{"schema_version", "status", "pending_token", "studio_id",
                                      "studio_label", "studio_callsign", "poll_after_s",
                                      "expires_in_s"}));
  const std::string pending = asked.body["pending_token"];
  ASSERT_EQ(pending.size(), 64u);

  Answer list = get(client, "/pair/pending", StudioProcess::token_header());
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["device_id"], kDevice);
  EXPECT_EQ(list.body["items"][0]["node_kind"], "phone");
  // The list shows the waiting requests, so it needs the owner's token.
  EXPECT_EQ(get(client, "/pair/pending").status, 401);

  // The phone polls without any header: the pending token in the path is its only credential.
  Answer waiting = get(client, "/pair/pending/" + pending);
  EXPECT_EQ(waiting.status, 202);
  EXPECT_EQ(waiting.text, R"({"status":"pending","poll_after_s":2})");

  Answer granted = post_owner(client, "/pair/pending/" + pending + "/grant");
  ASSERT_EQ(granted.status, 200) << granted.text;
  Answer polled = get(client, "/pair/pending/" + pending);
  ASSERT_EQ(polled.status, 200);
  // After the grant the same polling address serves the whole grant in place of the waiting
  // status.
  EXPECT_EQ(keys(polled.body), kLanGrantKeys);
  EXPECT_EQ(polled.body["mode"], "lan-only");
  EXPECT_EQ(polled.body["lan_upload_endpoint"],
            "http://127.0.0.1:" + std::to_string(studio.port()) + "/upload");
  const std::string token = polled.body["upload_token"];
  // The owner's reply and the phone's poll carry the same upload token, and polling again returns
  // it once more, so a phone that lost one answer can repeat the poll.
  EXPECT_EQ(token, granted.body["upload_token"]);
  EXPECT_EQ(get(client, "/pair/pending/" + pending).body["upload_token"], token);

  // The wrong token is tried for the same device first, so the success that follows is owed to the
  // token and not to the device id.
  EXPECT_EQ(upload_with(client, "wrong", kDevice), 401);
  int uploaded = upload_with(client, token, kDevice);
  EXPECT_TRUE(uploaded == 200 || uploaded == 201 || uploaded == 202) << uploaded;
  Answer roster = get(client, "/pair/roster", StudioProcess::token_header());
  ASSERT_EQ(roster.status, 200);
  ASSERT_EQ(roster.body["items"].size(), 1u);
  EXPECT_EQ(keys(roster.body["items"][0]),
            (std::vector<std::string>{"device_id", "device_label", "device_callsign",
                                      "last_seen_at"}));
  // The phone has polled and uploaded by now, so the roster must show a time here and not null.
  EXPECT_TRUE(roster.body["items"][0]["last_seen_at"].is_string());

  // A grant resolves the request. Granting it a second time finds nothing waiting and must not
  // issue another token.
  EXPECT_EQ(post_owner(client, "/pair/pending/" + pending + "/grant").status, 404);
  expect_no_secrets(studio, {StudioProcess::kToken, pending, token});
}

TEST(Pairing, RepeatedRequestForAnActiveDeviceNeedsItsToken) {
  StudioProcess studio;
  // With auto-accept on, /pair answers 200 with the grant itself, so this test has no pending
  // step.
  studio.extra_sections = "[pairing]\nauto_accept_pairing = true\n";
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  Answer first = post(client, "/pair", pair_body(kDevice));
  ASSERT_EQ(first.status, 200) << first.text;
  const std::string token = first.body["upload_token"];

  // The device id alone proves nothing: the reply is a 409, and its text must not contain the
  // existing token.
  Answer again = post(client, "/pair", pair_body(kDevice));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "device already paired");
  EXPECT_EQ(again.text.find(token), std::string::npos);
  Answer wrong = post(client, "/pair", pair_body(kDevice), {{"X-Upload-Token", "nope"}});
  EXPECT_EQ(wrong.status, 409);

  // The device's own token is the proof. It gets the same token back, not a new one, so a repeated
  // request does not break a working phone.
  Answer proven = post(client, "/pair", pair_body(kDevice), {{"X-Upload-Token", token}});
  EXPECT_EQ(proven.status, 200);
  EXPECT_EQ(proven.body["upload_token"], token);

  // Force without proof is ignored: nothing is revoked and the token still works.
  Answer forced = post(client, "/pair?force=true", pair_body(kDevice));
  EXPECT_EQ(forced.status, 409);
  // One entry shows that the ignored force neither removed the device nor added it twice.
  EXPECT_EQ(get(client, "/pair/roster", StudioProcess::token_header()).body["items"].size(), 1u);
  int uploaded = upload_with(client, token, kDevice);
  EXPECT_TRUE(uploaded == 200 || uploaded == 201 || uploaded == 202) << uploaded;

  // With the owner's token, force re-pairs: the old token is void.
  Answer owner = post(client, "/pair?force=yes", pair_body(kDevice), StudioProcess::token_header());
  EXPECT_EQ(owner.status, 200);
  // Forcing with the owner's token replaces the upload token, so the phone must take the new one;
  // the old one is refused from then on.
  EXPECT_NE(owner.body["upload_token"], token);
  EXPECT_EQ(upload_with(client, token, kDevice), 401);
  expect_no_secrets(studio, {StudioProcess::kToken, token});
}

TEST(Pairing, RequestsAreCheckedInOrderAndLabelsAreBounded) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Rows with two faults show the order of the checks. Version 2 with a bad id reports the
  // version, and a bad id with a 300-byte label reports the id. Broken JSON is a 400, while JSON
  // with a repeated, missing or mistyped field is a 422. The last row has a valid id and a label
  // of 257 bytes, one over the limit.
  const std::vector<Case> cases = {
      {"{not json", 400, R"({"error":"bad request"})"},
      {R"({"schema_version":1,"device_id":"a","device_id":"b"})", 422, ""},
      {R"({"schema_version":"1","device_id":"x"})", 422, ""},
      {R"({"device_id":"x"})", 422, ""},
      {R"({"schema_version":2,"device_id":"not-a-uuid"})", 400,
       R"({"error":"unsupported schema_version 2; expected 1"})"},
      {R"({"schema_version":1,"device_id":"not-a-uuid"})", 400,
       R"({"error":"device_id must be a valid UUID"})"},
      {R"({"schema_version":1,"device_id":"not-a-uuid","device_label":")" +
           std::string(300, 'x') + "\"}",
       400, R"({"error":"device_id must be a valid UUID"})"},
      {R"({"schema_version":1,"device_id":")" + std::string(kDevice) + R"(","device_label":")" +
           std::string(257, 'x') + "\"}",
       400, R"({"error":"device_label must be at most 256 bytes"})"},
  };
  for (const Case& c : cases) {
    auto reply = client.Post("/pair", c.body, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.body;
    // An empty expected reply means that only the status is compared.
    if (!c.reply.empty()) {
      EXPECT_EQ(reply->body, c.reply) << c.body;
    }
  }
  // Every form of a UUID is accepted, and the array form of the body too; LAN-only mode ignores
  // a malformed key.
  for (const std::string id : {"{0B7F6A2E-3C1D-4E5F-8A9B-0C1D2E3F4A5B}",
                               "urn:uuid:2b7f6a2e-3c1d-4e5f-8a9b-0c1d2e3f4a5b",
                               "3b7f6a2e3c1d4e5f8a9b0c1d2e3f4a5b"}) {
    // The ids differ in their first digit, so each is a new device; a second form of the same id
    // would be answered 409 as a repeat.
    Answer asked = post(client, "/pair",
                        {{"schema_version", 1}, {"device_id", id}, {"wg_pubkey", "short"}});
    EXPECT_EQ(asked.status, 202) << id << asked.text;
  }
  // The array form gives the values by position, the version first and then the device id, and the
  // optional fields may be left off the end.
  auto array = client.Post("/pair", R"([1,"4b7f6a2e-3c1d-4e5f-8a9b-0c1d2e3f4a5b"])",
                           "application/json");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->status, 202) << array->body;
}

TEST(Pairing, RefusalExpiryAndTheRateLimit) {
  StudioProcess studio;
  // The limit is lowered to six a minute so that the test can reach it, which makes the number of
  // well-formed requests below significant.
  studio.extra_sections = "[pairing]\npair_rate_limit_per_min = 6\n";
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();

  const std::string refused = post(client, "/pair", pair_body(kDevice)).body["pending_token"];
  Answer refusal = post_owner(client, "/pair/pending/" + refused + "/refuse");
  EXPECT_EQ(refusal.text, R"({"status":"refused"})");
  // A refused request answers the phone's poll with 403, and the owner can no longer grant it.
  EXPECT_EQ(get(client, "/pair/pending/" + refused).status, 403);
  EXPECT_EQ(post_owner(client, "/pair/pending/" + refused + "/grant").text,
            R"({"error":"pending_token not found or already resolved"})");
  EXPECT_EQ(get(client, "/pair/pending/nope").text, R"({"error":"unknown pending_token"})");

  const std::string stale = post(client, "/pair", pair_body(kOtherDevice)).body["pending_token"];
  // Moves the stored time back 300 seconds, the whole waiting window, instead of letting the test
  // wait for it.
  age_row(studio, "requested_at", stale, 300);
  // The owner's list leaves the expired request out even before the device has polled.
  EXPECT_TRUE(get(client, "/pair/pending", StudioProcess::token_header()).body["items"].empty());
  Answer expired = get(client, "/pair/pending/" + stale);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.text, R"({"status":"expired","error":"pairing request expired"})");
  // Only the first poll after expiry says 410; the next one gets the 403 of a refused request.
  // Polling once more before the check above would therefore break it.
  EXPECT_EQ(get(client, "/pair/pending/" + stale).status, 403);

  // Two requests so far; a malformed body is not counted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Post("/pair", "{", "application/json")->status, 400);
  // The two pairings above and these four make six, which uses up the limit, so the next request
  // is the seventh and gets 429. An unsupported version counts although it is refused, because its
  // body could be read.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(post(client, "/pair", {{"schema_version", 9}, {"device_id", "x"}}).status, 429) << i;
  }
  Answer limited = post(client, "/pair", {{"schema_version", 9}, {"device_id", "x"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body["error"], "too many pairing attempts");
  // The limit covers a minute, so the wait must lie between 1 and 60 seconds.
  int wait = limited.body["retry_after_s"];
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
}

// Device ids cross the LAN in clear: repeating one gets a stranger nothing, and the first
// request goes on as it was.
TEST(Pairing, ARepeatWhilePendingGetsNoTokenAndLeavesTheRequestAlone) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  const std::string pending = post(client, "/pair", pair_body(kDevice)).body["pending_token"];
  ASSERT_EQ(pending.size(), 64u);
  std::string upper = kDevice;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Lower case, upper case and braces name one device, so all three must meet the request that is
  // already waiting and not open another.
  for (const std::string& id : {std::string(kDevice), upper, "{" + upper + "}"}) {
    // The repeat carries another label, "Mine"; the list further down must still show "Pixel",
    // which proves that the first request was not overwritten.
    Answer repeated = post(client, "/pair",
                           {{"schema_version", 1}, {"device_id", id}, {"device_label", "Mine"}});
    EXPECT_EQ(repeated.status, 409) << id;
    EXPECT_EQ(keys(repeated.body), (std::vector<std::string>{"error", "retry_after_s"}));
    EXPECT_EQ(repeated.body["error"], "pairing request already pending for this device");
    // The time until the first request lapses, when the device may ask again.
    EXPECT_GE(repeated.body.value("retry_after_s", 0), 290) << repeated.text;
    EXPECT_LE(repeated.body.value("retry_after_s", 0), 300) << repeated.text;
  }
  // 200 of the 300 seconds are now gone, so about 100 remain. The lower bound of 90 leaves ten
  // seconds for a slow run.
  age_row(studio, "requested_at", pending, 200);
  Answer later = post(client, "/pair", pair_body(kDevice));
  EXPECT_GE(later.body.value("retry_after_s", 0), 90) << later.text;
  EXPECT_LE(later.body.value("retry_after_s", 0), 100) << later.text;
  Answer list = get(client, "/pair/pending", StudioProcess::token_header());
  ASSERT_EQ(list.body["items"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["items"][0]["device_id"], kDevice);
  EXPECT_EQ(list.body["items"][0]["device_label"], "Pixel");
  EXPECT_EQ(list.body["items"][0]["pending_token"], pending);
  // The repeats did not harm the first request: its token can still be granted and collected.
  ASSERT_EQ(post_owner(client, "/pair/pending/" + pending + "/grant").status, 200);
  EXPECT_EQ(get(client, "/pair/pending/" + pending).status, 200);

  // Once refused, or once expired, the device asks afresh and gets a token of its own.
  const std::string refused = post(client, "/pair", pair_body(kOtherDevice)).body["pending_token"];
  ASSERT_EQ(post_owner(client, "/pair/pending/" + refused + "/refuse").status, 200);
  Answer after_refusal = post(client, "/pair", pair_body(kOtherDevice));
  ASSERT_EQ(after_refusal.status, 202) << after_refusal.text;
  const std::string second = after_refusal.body["pending_token"];
  // A new request gets a new token, so whoever holds the refused one cannot collect the later
  // grant.
  EXPECT_NE(second, refused);
  age_row(studio, "requested_at", second, 300);
  Answer after_expiry = post(client, "/pair", pair_body(kOtherDevice));
  ASSERT_EQ(after_expiry.status, 202) << after_expiry.text;
  EXPECT_NE(after_expiry.body["pending_token"], second);
  // The expired row was replaced by the new request, so its token is now unknown and gives 404
  // instead of the 410 of an expired request that is still stored.
  EXPECT_EQ(get(client, "/pair/pending/" + second).status, 404);
}

// A request is never answered with another one's token, and the table of waiting requests has
// a fixed size: expired requests and old refusals make room, and a full table answers 429.
TEST(Pairing, WaitingRequestsAreBoundedAndExpiredOnesForgotten) {
  StudioProcess studio;
  // The rate limit is raised far above the number of requests made here, so a 429 can only come
  // from the full table.
  studio.extra_sections = "[pairing]\npair_rate_limit_per_min = 1000\n";
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  // Pads the number to twelve digits to form a valid UUID: device(7) ends in 000000000007.
  auto device = [](int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); };
  // Counts the stored rows in the studio's database whatever their status, which shows deletions
  // that the HTTP replies alone would not.
  auto rows = [&] {
    auto pool = db::open((studio.data_root() / "voruduv.db").string());
    auto lease = pool->checkout();
    return scalar_text(lease->connection(), "SELECT count(*) FROM peers");
  };
  std::vector<std::string> tokens;
  // 64 waiting requests fill the table exactly.
  for (int i = 0; i < 64; ++i) {
    Answer asked = post(client, "/pair", pair_body(device(i).c_str()));
    ASSERT_EQ(asked.status, 202) << i << asked.text;
    tokens.push_back(asked.body["pending_token"]);
  }
  Answer full = post(client, "/pair", pair_body(device(64).c_str()));
  EXPECT_EQ(full.status, 429) << full.text;
  // Not the rate limit's text: asking again sooner does not help here.
  EXPECT_EQ(full.body["error"], "too many pending pairing requests");
  EXPECT_GE(full.body.value("retry_after_s", 0), 1);
  EXPECT_LE(full.body.value("retry_after_s", 0), 300);
  // A studio asking to join shares the same bound, so it is turned away as well.
  Answer studio_full = post(client, "/come-aboard",
                            {{"schema_version", 1},
                             {"device_id", "7a2d1b63-8e1f-4c7b-8d2f-3a4b5c6d7e8f"},
                             {"base_url", "http://127.0.0.1:9"}});
  EXPECT_EQ(studio_full.status, 429) << studio_full.text;
  // Neither of the two refused requests left a row behind.
  EXPECT_EQ(rows(), "64");

  // One expired request is enough to make room: the next request deletes its row, so its token
  // becomes unknown and the count stays at 64.
  age_row(studio, "requested_at", tokens[0], 300);
  EXPECT_EQ(post(client, "/pair", pair_body(device(64).c_str())).status, 202);
  EXPECT_EQ(get(client, "/pair/pending/" + tokens[0]).status, 404);
  EXPECT_EQ(rows(), "64");

  // A refusal stays visible to the device's poll for the same window, then goes.
  ASSERT_EQ(post_owner(client, "/pair/pending/" + tokens[1] + "/refuse").status, 200);
  EXPECT_EQ(get(client, "/pair/pending/" + tokens[1]).status, 403);
  // The refusal gave up its waiting place but kept its row. 63 requests were waiting, so device 65
  // is accepted, and the refused token still answers 403.
  EXPECT_EQ(post(client, "/pair", pair_body(device(65).c_str())).status, 202);
  EXPECT_EQ(get(client, "/pair/pending/" + tokens[1]).status, 403);
  // There are now 64 waiting rows and one refused row, 65 in all. Once both are aged, the next
  // request drops the refusal and the expired request and adds its own row: 65 - 2 + 1 = 64.
  age_row(studio, "denied_at", tokens[1], 300);
  age_row(studio, "requested_at", tokens[2], 300);
  EXPECT_EQ(post(client, "/pair", pair_body(device(66).c_str())).status, 202);
  EXPECT_EQ(get(client, "/pair/pending/" + tokens[1]).status, 404);
  EXPECT_EQ(rows(), "64");
}

TEST(Pairing, GrantedBodyIsNotServedAfterTheWindow) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  const std::string pending = post(client, "/pair", pair_body(kDevice)).body["pending_token"];
  ASSERT_EQ(post_owner(client, "/pair/pending/" + pending + "/grant").status, 200);
  // The window for collecting a grant runs from the approval, so approved_at is the time to move
  // and not requested_at.
  age_row(studio, "approved_at", pending, 300);
  Answer late = get(client, "/pair/pending/" + pending);
  // The poll must not hand out the upload token any more, although the owner did approve the
  // request.
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.text, R"({"status":"expired","error":"pairing request expired"})");
}

// A phone that lost its 202 cannot collect a grant: the grant lapses and the phone asks again.
TEST(Pairing, AGrantNeverCollectedLapses) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  auto roster = [&] { return get(client, "/pair/roster", StudioProcess::token_header()).body; };
  const std::string lost = post(client, "/pair", pair_body(kDevice)).body["pending_token"];
  const std::string kept = post(client, "/pair", pair_body(kOtherDevice)).body["pending_token"];
  ASSERT_EQ(post_owner(client, "/pair/pending/" + lost + "/grant").status, 200);
  ASSERT_EQ(post_owner(client, "/pair/pending/" + kept + "/grant").status, 200);
  // This poll is the only difference between the two devices, and it is what makes the second
  // grant permanent.
  ASSERT_EQ(get(client, "/pair/pending/" + kept).status, 200);  // collected
  EXPECT_EQ(roster()["items"].size(), 2u);
  EXPECT_EQ(post(client, "/pair", pair_body(kDevice)).status, 409);  // still within the window

  // Both approvals are aged by the same amount, so only the missing poll can explain why one
  // device disappears.
  age_row(studio, "approved_at", lost, 300);
  age_row(studio, "approved_at", kept, 300);
  Json items = roster()["items"];
  ASSERT_EQ(items.size(), 1u) << utils::json::dump(items);
  EXPECT_EQ(items[0]["device_id"], kOtherDevice);
  // The lapsed device is free to start again and gets a new pending token, while the one that
  // collected its grant still counts as paired and is answered 409.
  Answer again = post(client, "/pair", pair_body(kDevice));
  EXPECT_EQ(again.status, 202) << again.text;
  EXPECT_NE(again.body["pending_token"], lost);
  EXPECT_EQ(post(client, "/pair", pair_body(kOtherDevice)).status, 409);
}

// The grant's token is refused once its window closes uncollected, by whatever route it comes
// to next, without any pairing request to notice it.
TEST(Pairing, AnUncollectedGrantsTokenIsRefusedOnceItsWindowCloses) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  const std::string pending = post(client, "/pair", pair_body(kDevice)).body["pending_token"];
  Answer granted = post_owner(client, "/pair/pending/" + pending + "/grant");
  ASSERT_EQ(granted.status, 200) << granted.text;
  // The token is taken from the owner's reply. The phone's polling address is deliberately left
  // alone, since a poll would collect the grant and keep the token valid.
  const std::string token = granted.body["upload_token"];
  ASSERT_EQ(token.size(), 64u) << granted.text;
  // /liveness needs the token and the device id together, so both are sent.
  const httplib::Headers device{{"X-Upload-Token", token}, {"X-Device-Id", kDevice}};
  auto liveness = [&] {
    auto reply = client.Get("/liveness", device);
    return reply ? reply->status : 0;
  };
  // A new client_uuid for each upload makes the second one a different memo, so its refusal cannot
  // be mixed up with a repeat of the first.
  auto upload = [&] {
    httplib::MultipartFormDataItems form = {
        {"audio", std::string(64, '\0'), "memo.wav", "audio/wav"},
        {"device_id", kDevice, "", ""},
        {"client_uuid", utils::new_uuid_v4(), "", ""},
        {"stardate", "2026-05-27T01:15:02+02:00", "", ""},
        {"duration_s", "1.5", "", ""},
        {"mode", "thoughts", "", ""}};
    auto reply = client.Post("/upload", {{"X-Upload-Token", token}}, form);
    return reply ? reply->status : 0;
  };
  // Inside the window the token already works without a poll. Using it does not count as
  // collecting the grant, as the refusals below show.
  EXPECT_EQ(liveness(), 200);
  EXPECT_EQ(upload(), 202);

  age_row(studio, "approved_at", pending, 300);
  int status = 0;
  // The refusal need not show at once, so this waits up to 100 times 100 ms, about ten seconds. It
  // stops at the first 401, which keeps the number of refused requests below the lockout
  // threshold.
  for (int i = 0; i < 100 && status != 401; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = liveness();
  }
  EXPECT_EQ(status, 401);
  EXPECT_EQ(upload(), 401);
}

TEST(Pairing, AnOversizedRequestIsNotCalledAudio) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  // The body is ten bytes over 1 MiB. It is turned away for its size, so it does not matter that
  // it holds only spaces, and the message must suit a pairing request and not an upload.
  auto reply = client.Post("/pair", std::string((1 << 20) + 10, ' '), "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body.find("audio"), std::string::npos) << reply->body;
}

// Starts a studio in WireGuard mode with a fake wg tool in place of the real one. The answers, the
// environment and the config are all set before start(), because the studio process receives them
// when it is launched. The fake records its runs, and the tests read these to see what would have
// been done to the interface.
class WireGuardPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.answer("public-key", kStudioKey + "\n");
    // The interface line of a wg dump: private key, public key, listen port and firewall mark,
    // separated by tabs. The port 51820 comes back later in the endpoint given to the phone.
    fake_.answer("dump", kPrivateMarker + "\t" + kStudioKey + "\t51820\toff\n");
    studio_.env["PATH"] = fake_.path_env();
    studio_.env["FAKE_WG_DIR"] = fake_.dir().string();
    // The inner quotes belong to the config value. "lo" is an interface that a Linux host already
    // has, so the test does not need to create one.
    studio_.top_level["wireguard_interface"] = "\"lo\"";
    studio_.top_level["lan_interface"] = "\"127.0.0.2\"";
    ASSERT_TRUE(studio_.start("127.0.0.2")) << studio_.diagnostics();
  }
  // Makes a new client on each call, so threads can each have their own.
  httplib::Client lan() { return studio_.client("127.0.0.2"); }

  // Declared before the studio and so destroyed after it: the fake tool stays in place for as long
  // as the studio may run it.
  FakeWg fake_;
  StudioProcess studio_;
};

TEST_F(WireGuardPairing, PhonePairsEndToEnd) {
  auto client = lan();
  Answer no_key = post(client, "/pair", pair_body(kDevice));
  EXPECT_EQ(no_key.text, R"({"error":"wg_pubkey is required in WG mode"})");
  // 42 characters and two "=" have the usual length of 44 but decode to 31 bytes, so the key fails
  // on its decoded size and not on its text length.
  Answer bad_key = post(client, "/pair", pair_body(kDevice, std::string(42, 'A') + "=="));
  EXPECT_EQ(bad_key.text, R"({"error":"invalid wg_pubkey: expected 32 decoded bytes, got 31"})");

  const std::string pending =
      post(client, "/pair", pair_body(kDevice, kPhoneKey)).body["pending_token"];
  ASSERT_EQ(pending.size(), 64u);
  Answer granted = post_owner(client, "/pair/pending/" + pending + "/grant");
  ASSERT_EQ(granted.status, 200) << granted.text;
  Answer polled = get(client, "/pair/pending/" + pending);
  ASSERT_EQ(polled.status, 200);
  EXPECT_EQ(keys(polled.body),
            (std::vector<std::string>{
                "schema_version", "mode", "studio_id", "studio_label", "studio_callsign",
                "studio_wg_pubkey", "studio_wg_endpoint", "studio_wg_allowed_ips",
                "phone_wg_address", "phone_wg_allowed_ips", "phone_wg_dns", "upload_token",
                "upload_endpoint", "status_endpoint", "lan_upload_endpoint",
                "lan_status_endpoint", "persistent_keepalive_s", "paired_at"}));
  EXPECT_EQ(polled.body["studio_wg_pubkey"], kStudioKey);
  // 42 is the first host number handed out when no other peer holds an address.
  EXPECT_EQ(polled.body["phone_wg_address"], "10.100.0.42/32");
  // Joins the LAN address from the config to the port from the fake's dump line.
  EXPECT_EQ(polled.body["studio_wg_endpoint"], "127.0.0.2:51820");
  const std::string token = polled.body["upload_token"];
  int uploaded = upload_with(client, token, kDevice);
  EXPECT_TRUE(uploaded == 200 || uploaded == 201 || uploaded == 202) << uploaded;

  auto runs = fake_.runs();
  // The grant must have added the peer with the phone's key and the single address it was told to
  // use; the whole argument list is compared.
  EXPECT_NE(std::find(runs.begin(), runs.end(),
                      std::vector<std::string>{"set", "lo", "peer", kPhoneKey, "allowed-ips",
                                               "10.100.0.42/32", "persistent-keepalive", "25"}),
            runs.end());

  // Same key, no proof: 409. A new key with force and the device's token re-pairs.
  EXPECT_EQ(post(client, "/pair", pair_body(kDevice, kPhoneKey)).status, 409);
  // With the device's token the same key is answered with the same upload token, so nothing
  // changes for the phone.
  EXPECT_EQ(post(client, "/pair", pair_body(kDevice, kPhoneKey), {{"X-Upload-Token", token}})
                .body["upload_token"],
            token);
  EXPECT_EQ(post(client, "/pair", pair_body(kDevice, kNewPhoneKey)).status, 409);
  // A key belongs to one device at a time. The reply names the device that holds it, and this
  // check has to come before the forced re-pairing, which releases the key.
  Answer held = post(client, "/pair", pair_body(kOtherDevice, kPhoneKey));
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.body["error"], "key already in use by different device");
  EXPECT_EQ(held.body["device_id"], kDevice);
  Answer forced = post(client, "/pair?force=true", pair_body(kDevice, kNewPhoneKey),
                       {{"X-Upload-Token", token}});
  // 202 and not 200: a forced change of key opens a new request that the owner must grant again.
  EXPECT_EQ(forced.status, 202) << forced.text;
  // The runs are read again because the earlier list was taken before the forced request. The old
  // key must have been removed from the interface.
  runs = fake_.runs();
  EXPECT_NE(std::find(runs.begin(), runs.end(),
                      std::vector<std::string>{"set", "lo", "peer", kPhoneKey, "remove"}),
            runs.end());
  // The fallback is an empty string if the reply has no pending token, which expect_no_secrets
  // skips.
  expect_no_secrets(studio_, {kPrivateMarker, StudioProcess::kToken, pending, token,
                              forced.body.value("pending_token", "")});
}

// In WireGuard mode the key is the proof: the same key gets the pending token again, another
// key nothing, and the grant adds the first request's key.
TEST_F(WireGuardPairing, ARepeatWhilePendingNeedsTheFirstRequestsKey) {
  auto client = lan();
  const std::string pending =
      post(client, "/pair", pair_body(kDevice, kPhoneKey)).body["pending_token"];
  ASSERT_EQ(pending.size(), 64u);
  Answer same = post(client, "/pair", pair_body(kDevice, kPhoneKey));
  EXPECT_EQ(same.status, 202);
  EXPECT_EQ(same.body["pending_token"], pending);
  // Another key for the same device gets only an error and a waiting time, so it cannot take over
  // the pending request.
  Answer other = post(client, "/pair", pair_body(kDevice, kNewPhoneKey));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"], "pairing request already pending with another key");
  EXPECT_GE(other.body.value("retry_after_s", 0), 290) << other.text;
  ASSERT_EQ(post_owner(client, "/pair/pending/" + pending + "/grant").status, 200);
  auto runs = fake_.runs();
  EXPECT_NE(std::find(runs.begin(), runs.end(),
                      std::vector<std::string>{"set", "lo", "peer", kPhoneKey, "allowed-ips",
                                               "10.100.0.42/32", "persistent-keepalive", "25"}),
            runs.end());
  // Searches every argument of every recorded run: the second key must not have reached the tool
  // in any form of command.
  for (const auto& run : runs) {
    EXPECT_EQ(std::find(run.begin(), run.end(), kNewPhoneKey), run.end());
  }
}

TEST_F(WireGuardPairing, ConcurrentGrantsGetDistinctAddresses) {
  auto client = lan();
  std::vector<std::string> tokens;
  const char kHex[] = "0123456789";
  // Ten devices that differ in the first digit of the id and in the 43rd character of the key, so
  // none is taken for a repeat or for a key already in use.
  for (int i = 0; i < 10; ++i) {
    std::string device = kDevice;
    device[0] = kHex[i];
    std::string key = std::string(42, 'C') + kHex[i] + "=";
    Answer asked = post(client, "/pair", pair_body(device.c_str(), key));
    ASSERT_EQ(asked.status, 202) << asked.text;
    tokens.push_back(asked.body["pending_token"]);
  }
  // Sized before the threads start. Each thread writes only its own element and the vector does
  // not grow, so no lock is needed.
  std::vector<std::string> addresses(tokens.size());
  std::vector<std::thread> grants;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    grants.emplace_back([&, i] {
      auto own = lan();
      // The grants queue behind one lock, each running the tool: a loaded machine is slow.
      own.set_read_timeout(std::chrono::seconds(120));
      Json body = post_owner(own, "/pair/pending/" + tokens[i] + "/grant").body;
      if (body.is_object()) addresses[i] = body.value("phone_wg_address", "");
    });
  }
  for (auto& grant : grants) grant.join();
  std::set<std::string> distinct(addresses.begin(), addresses.end());
  EXPECT_EQ(distinct.size(), 10u);
  // A grant that failed leaves an empty string, which would still count as a distinct value.
  // Comparing with the exact set catches this, and also a gap in the numbering: 42 to 51 are the
  // ten addresses in a row.
  std::set<std::string> expected;
  for (int last = 42; last <= 51; ++last) expected.insert("10.100.0." + std::to_string(last) + "/32");
  EXPECT_EQ(distinct, expected);
}

// The interface knows one of two stored active peers. At start the studio must add the missing one
// and leave the other alone.
TEST(WireGuardBoot, ReappliesActivePeersTheInterfaceLacks) {
  FakeWg fake;
  fake.answer("public-key", kStudioKey + "\n");
  // After the interface line comes one peer line, which makes kPhoneKey the peer that is already
  // there.
  fake.answer("dump", kPrivateMarker + "\t" + kStudioKey + "\t51820\toff\n" + kPhoneKey +
                          "\t(none)\t(none)\t10.100.0.42/32\t0\t0\t0\toff\n");
  StudioProcess studio;
  {
    // The rows are written before the studio starts, since the check happens while it boots. The
    // braces release the connection and the pool before the studio opens the same database.
    auto pool = db::open((studio.data_root() / "voruduv.db").string());
    ASSERT_TRUE(pool.has_value());
    auto lease = pool->checkout();
    ASSERT_TRUE(lease.has_value());
    for (auto [device, key, ip] : {std::tuple{"present", kPhoneKey, "10.100.0.42/32"},
                                   std::tuple{"missing", kNewPhoneKey, "10.100.0.43/32"}}) {
      exec_sql(lease->connection(),
               "INSERT INTO peers (device_id, status, wg_pubkey, upload_token, allowed_ip) "
               "VALUES (?, 'active', ?, 'tok', ?)",
               device, key, ip);
    }
  }
  studio.env["PATH"] = fake.path_env();
  studio.env["FAKE_WG_DIR"] = fake.dir().string();
  studio.top_level["wireguard_interface"] = "\"lo\"";
  studio.top_level["lan_interface"] = "\"127.0.0.2\"";
  ASSERT_TRUE(studio.start("127.0.0.2")) << studio.diagnostics();
  // The runs are read only after this log line, when the missing peer has been handled.
  EXPECT_TRUE(studio.wait_for_log("reapplied peer to WG interface device_id=missing"));
  auto runs = fake.runs();
  int adds = 0;
  for (const auto& run : runs) {
    // Other commands, such as the ones that only read, are passed over. The size check protects
    // run[3], which is the key in "set lo peer KEY".
    if (run.size() > 3 && run[0] == "set") {
      ++adds;
      EXPECT_EQ(run[3], kNewPhoneKey);
    }
  }
  // Exactly one change: a second one would mean that the peer already present was applied again.
  EXPECT_EQ(adds, 1);
  expect_no_secrets(studio, {kPrivateMarker});
}

}  // namespace
}  // namespace voruduv_studio::testing
