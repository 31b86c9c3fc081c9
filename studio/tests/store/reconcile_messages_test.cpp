/*
 * Holds the JSON form of entry stubs, payloads, known ids and exchange messages to exact text, and
 * their readers to exact error messages. A round trip writes a value to text, lets parse_document
 * turn that into Json, reads it back with a read_ function, and writes again to compare. Refusal
 * can come at two points: parse_document rejects text that is no JSON or repeats a member name,
 * and the read_ functions reject a well-formed document of the wrong shape. read_response_text
 * takes both steps in one call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/reconcile/messages.h"

namespace voruduv_studio::store::reconcile {
namespace {

using utils::json::dump;

// The two events complement each other: the first has a tier and no data, the second has data and
// no tier, so both optional members are seen written and left out. The stub has all its optional
// members set.
EntryPayload sample_payload() {
  ledger::LedgerEvent plain{"e1", "2026-06-01T10:00:00+00:00", "studio", "dev-a", "t1_done",
                            "t1_transcript", std::nullopt};
  ledger::LedgerEvent with_data{"e2", "2026-06-01T10:01:00+00:00", "pellan", "dev-a", "starred",
                                std::nullopt, Json::parse(R"({"value":true,"note":"\u00e9\"x"})")};
  EntryStub stub{"3f0c2a8e-6a57-4d1c-9a8e-0f1b2c3d4e5f", "2026-06-01T12:00:00+02:00", "note",
                 "dev-a", "c-1", 61.25, "desktop"};
  return EntryPayload{stub, {plain, with_data}};
}

TEST(EntryPayloadJson, WritesCompactlyInMemberOrderAndReadsBack) {
  EntryPayload payload = sample_payload();
  std::string text = dump(to_json(payload));
  // The last piece is an ordinary literal because the bytes need working \x escapes. Such an
  // escape takes in every hex digit that follows it, so a letter like "a" put straight after \xa9
  // would change the byte.
  EXPECT_EQ(text,
            R"({"stub":{"uuid":"3f0c2a8e-6a57-4d1c-9a8e-0f1b2c3d4e5f",)"
            R"("stardate":"2026-06-01T12:00:00+02:00","mode":"note","device_id":"dev-a",)"
            R"("client_uuid":"c-1","duration_s":61.25,"capture_surface":"desktop"},)"
            R"("events":[{"id":"e1","ts":"2026-06-01T10:00:00+00:00","actor":"studio",)"
            R"("device_id":"dev-a","verb":"t1_done","tier":"t1_transcript"},)"
            R"({"id":"e2","ts":"2026-06-01T10:01:00+00:00","actor":"pellan","device_id":"dev-a",)"
            "\"verb\":\"starred\",\"data\":{\"value\":true,\"note\":\"\xc3\xa9\\\"x\"}}]}");
  auto back = read_payload(parse_document(text).value());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Comparing the second text with the first covers all written members at once: one that the
  // reader lost would be missing or different here.
  EXPECT_EQ(dump(to_json(*back)), text);
}

TEST(EntryStubJson, OptionalMembersAreLeftOutAndReadAsAbsent) {
  // One-letter values are enough: read_stub asks that uuid and stardate are texts and does not
  // check their form.
  EntryStub bare{"u", "s", "thoughts", std::nullopt, "c", std::nullopt, std::nullopt};
  EXPECT_EQ(dump(to_json(bare)), R"({"uuid":"u","stardate":"s","mode":"thoughts","client_uuid":"c"})");

  // An optional member may be missing or be null, and both read as absent. Writers leave an absent
  // one out.
  for (const char* text : {R"({"uuid":"u","stardate":"s","mode":"m","client_uuid":"c"})",
                           R"({"uuid":"u","stardate":"s","mode":"m","client_uuid":"c",)"
                           R"("device_id":null,"duration_s":null,"capture_surface":null})"}) {
    SCOPED_TRACE(text);
    auto stub = read_stub(parse_document(text).value());
    ASSERT_TRUE(stub.has_value()) << stub.error().message();
    EXPECT_FALSE(stub->device_id.has_value());
    EXPECT_FALSE(stub->duration_s.has_value());
    EXPECT_FALSE(stub->capture_surface.has_value());
  }

  // A whole number is accepted for a duration, so a writer that puts 7 for 7.0 is understood.
  auto integer = read_stub(
      parse_document(R"({"uuid":"u","stardate":"s","mode":"m","client_uuid":"c","duration_s":7})")
          .value());
  ASSERT_TRUE(integer.has_value());
  EXPECT_EQ(integer->duration_s, 7.0);
}

TEST(EntryStubJson, ANonFiniteDurationLeavesAsNullAndComesBackAbsent) {
  // JSON has no number for NaN or infinity. The member is therefore written as null, unlike an
  // absent duration, which is left out. This round trip does not restore the value: infinity
  // becomes null, and null becomes absent.
  for (double odd : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EntryStub stub{"u", "s", "note", std::nullopt, "c", odd, std::nullopt};
    std::string text = dump(to_json(stub));
    EXPECT_EQ(text, R"({"uuid":"u","stardate":"s","mode":"note","client_uuid":"c","duration_s":null})");
    EXPECT_FALSE(read_stub(parse_document(text).value())->duration_s.has_value());
  }
  // A NaN token is no JSON at all.
  EXPECT_FALSE(parse_document(R"({"duration_s":NaN})").has_value());
}

// Messages are built from the outside in, each reader putting its own place before the inner
// message, and a fault in a list also gives the item's index from 0. The last case has the unknown
// members `future` and `later` at two depths, which are skipped, so a document with additional
// members still reads.
TEST(EntryPayloadJson, ReadingRefusesBadDocumentsNamingTheRecordAndMember) {
  struct Case {
    const char* text;
    const char* error;  // null: reads
  } cases[] = {
      {R"({"stub":{"stardate":"s","mode":"m","client_uuid":"c"},"events":[]})",
       "reading struct EntryPayload: member `stub`: reading struct EntryStub: missing member `uuid`"},
      {R"({"stub":{"uuid":"u","stardate":"s","mode":"m","client_uuid":"c"}})",
       "reading struct EntryPayload: missing member `events`"},
      {R"({"stub":{"uuid":1,"stardate":"s","mode":"m","client_uuid":"c"},"events":[]})",
       "reading struct EntryPayload: member `stub`: reading struct EntryStub: member `uuid` is not a string"},
      {R"({"stub":{"uuid":"u","stardate":"s","mode":"m","client_uuid":"c","duration_s":"7"},"events":[]})",
       "reading struct EntryPayload: member `stub`: reading struct EntryStub: member `duration_s` is not a number"},
      {R"({"stub":[],"events":[]})",
       "reading struct EntryPayload: member `stub`: reading struct EntryStub: invalid type array, expected struct EntryStub"},
      {R"({"stub":{"uuid":"u","stardate":"s","mode":"m","client_uuid":"c"},"events":{}})",
       "reading struct EntryPayload: member `events`: invalid type object, expected a sequence"},
      {R"({"stub":{"uuid":"u","stardate":"s","mode":"m","client_uuid":"c"},"events":[{"id":"e"}]})",
       "reading struct EntryPayload: member `events`: item 0: missing field `ts`"},
      {R"({"future":{"x":[1]},"stub":{"uuid":"u","later":2,"stardate":"s","mode":"m","client_uuid":"c"},"events":[]})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text must get through parse_document, since only the reader's refusal is compared here.
    // Malformed JSON or a repeated name belongs in another test.
    auto read = read_payload(parse_document(c.text).value());
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << read.error().message();
    } else {
      // The message exists only if reading failed, so this has to be an ASSERT. It ends the whole
      // test, and the cases after it do not run.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

// The three texts repeat a name at the top, in the stub and in an event's `data`. The refusal
// comes from parse_document and not from a reader, so it also covers `data`, whose member names
// are free.
TEST(EntryPayloadJson, AMemberNamedTwiceAtAnyDepthMakesTheDocumentUnreadable) {
  for (const char* text :
       {R"({"stub":{},"stub":{},"events":[]})",
        R"({"stub":{"uuid":"u","uuid":"v","stardate":"s","mode":"m","client_uuid":"c"},"events":[]})",
        R"({"stub":{"uuid":"u","stardate":"s","mode":"m","client_uuid":"c"},)"
        R"("events":[{"id":"e","ts":"t","actor":"a","device_id":"d","verb":"v","data":{"k":1,"k":2}}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_document(text).has_value());
  }
}

TEST(KnownIdsJson, RoundTripsAndRefusesValuesThatAreNotListsOfTexts) {
  EXPECT_EQ(dump(to_json(KnownIds{})), "{}");
  // The empty list of dev-b must come back as a key without ids; dropping the key would make the
  // maps unequal.
  KnownIds known{{"dev-a", {"e1", "e2"}}, {"dev-b", {}}};
  auto back = read_known_ids(parse_document(dump(to_json(known))).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, known);
  EXPECT_EQ(read_known_ids(Json::parse(R"({"d":"e1"})")).error().message(),
            "known ids of `d` are not an array");
  EXPECT_EQ(read_known_ids(Json::parse(R"({"d":["e1",2]})")).error().message(),
            "known ids of `d` hold a value that is not a string");
  EXPECT_FALSE(read_known_ids(Json::parse("[]")).has_value());
}

}  // namespace
}  // namespace voruduv_studio::store::reconcile

namespace voruduv_studio::store::reconcile {
namespace {

// Unlike a stub, an exchange message writes its lists, map and epoch even when they are empty.
// `sent_at` is the exception: the first request has none, and its text does not name it.
TEST(ExchangeDocuments, RoundTripInMemberOrderWithEveryMemberWritten) {
  ExchangeRequest request;
  EXPECT_EQ(write_request(request),
            R"({"known_ids":{},"push":[],"epoch":{"counter":0,"origin":""},"opinions":[]})");
  request.known_ids = {{"dev-a", {"e1", "e2"}}};
  request.push = {sample_payload()};
  // The counter is signed, and a negative one must pass through unchanged.
  request.epoch = {-3, "studio-z"};
  request.opinions = {{"overlay:tagging", "# t", "2026-06-01T00:00:00+00:00", "studio-z"}};
  request.sent_at = "2026-06-01T00:00:01.250+00:00";
  std::string text = write_request(request);
  EXPECT_TRUE(text.ends_with(R"(,"sent_at":"2026-06-01T00:00:01.250+00:00"})")) << text;
  auto back = read_request(parse_document(text).value());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(write_request(*back), text);
  EXPECT_EQ(back->epoch.counter, -3);
  // A stated clock that is no time refuses the document, as any member of the wrong type does.
  EXPECT_FALSE(read_request(parse_document(R"({"known_ids":{},"sent_at":"soon"})").value()));

  // These values go by position: entries, known ids, epoch, opinions. Reordering the members of
  // ExchangeResponse would break this line as well as the written text.
  ExchangeResponse response{{sample_payload()}, {{"dev-b", {"e9"}}}, {7, "o"}, request.opinions};
  response.sent_at = request.sent_at;
  std::string answer = write_response(response);
  EXPECT_TRUE(answer.starts_with(R"({"entries":[{"stub":)"));
  auto read = read_response_text(answer);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(write_response(*read), answer);
}

// A plain request needs `known_ids` alone; push, epoch and opinions fall back to empty values when
// missing.
TEST(ExchangeDocuments, DefaultsAndRequiredMembers) {
  auto bare = read_request(parse_document(R"({"known_ids":{}})").value());
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->push.empty());
  EXPECT_EQ(bare->epoch, epoch::FleetEpoch{});
  EXPECT_TRUE(bare->opinions.empty());

  // The third case puts its fault deep inside a pushed payload, and the message gives the whole
  // way down: push, item 0, stub, uuid.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"push":[]})", "reading struct ExchangeRequest: missing member `known_ids`"},
      {R"({"known_ids":{},"push":{}})",
       "reading struct ExchangeRequest: member `push`: invalid type object, expected a sequence"},
      {R"({"known_ids":{},"push":[{"stub":{"stardate":"s","mode":"m","client_uuid":"c"},"events":[]}]})",
       "reading struct ExchangeRequest: member `push`: item 0: reading struct EntryPayload: "
       "member `stub`: reading struct EntryStub: missing member `uuid`"},
      {R"([])", "reading struct ExchangeRequest: invalid type array, expected struct ExchangeRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_request(parse_document(c.text).value());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
  }
  auto epoch_wrong = read_request(parse_document(R"({"known_ids":{},"epoch":"x"})").value());
  ASSERT_FALSE(epoch_wrong.has_value());
  // Only the start of the message is compared, which leaves the epoch reader free in its wording.
  EXPECT_TRUE(epoch_wrong.error().message().starts_with("reading struct ExchangeRequest: member `epoch`"));

  // A response has no default for its entries, even an empty one.
  auto no_entries = read_response_text(R"({"my_known_ids":{}})");
  ASSERT_FALSE(no_entries.has_value());
  EXPECT_EQ(no_entries.error().message(), "reading struct ExchangeResponse: missing member `entries`");
  EXPECT_TRUE(read_response_text(R"({"entries":[],"my_known_ids":{}})").has_value());
  // Both `entries` are the same empty list, and the document is still refused: equal values do not
  // excuse a repeated name.
  EXPECT_FALSE(read_response_text(R"({"entries":[],"my_known_ids":{},"entries":[]})").has_value());
  EXPECT_FALSE(read_response_text("not json").has_value());
}


// The summary form leaves "known_ids" out, so a reader that does not know the form refuses it;
// one that does reads it with an empty map it never uses.
TEST(ExchangeDocuments, TheSummaryFormCarriesDigestsInsteadOfKnownIds) {
  ExchangeRequest request;
  // The map is filled on purpose: with a summary set, write_request must drop it, and the reader
  // then finds an empty one.
  request.known_ids = {{"dev-a", {"e1"}}};
  // Zero shows the padding to 16 digits, and the second value has its top bit set, beyond the
  // range of a signed 64-bit number. As hex texts both keep all their bits, even with a JSON
  // reader that holds numbers as doubles, which are exact only up to 2^53.
  request.summary = std::vector<uint64_t>{0, 0xfedcba9876543210ULL};
  const std::string text = write_request(request);
  EXPECT_EQ(text,
            R"({"push":[],"epoch":{"counter":0,"origin":""},"opinions":[],)"
            R"("summary":["0000000000000000","fedcba9876543210"]})");
  auto back = read_request(parse_document(text).value());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->summary_form());
  EXPECT_TRUE(back->known_ids.empty());
  EXPECT_EQ(back->summary->at(1), 0xfedcba9876543210ULL);

  // Without the summary, "known_ids" is required as ever; a digest must be 16 hex digits.
  EXPECT_FALSE(read_request(parse_document(R"({"push":[],"scope":[1]})").value()).has_value());
  // Two digits are refused and not padded to 16.
  EXPECT_FALSE(read_request(parse_document(R"({"summary":["12"]})").value()).has_value());

  // The answer names the buckets that differ and that it reads the summary form.
  ExchangeResponse response;
  response.scope = std::vector<uint32_t>{3, 1000};
  response.summaries = true;
  const std::string answer = write_response(response);
  EXPECT_EQ(answer, R"({"entries":[],"my_known_ids":{},"epoch":{"counter":0,"origin":""},)"
                    R"("opinions":[],"scope":[3,1000],"summaries":true})");
  auto read = read_response_text(answer);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(read->summaries);
  EXPECT_EQ(read->scope, (std::vector<uint32_t>{3, 1000}));
  // An older answer has neither.
  auto older = read_response_text(R"({"entries":[],"my_known_ids":{}})");
  ASSERT_TRUE(older.has_value());
  EXPECT_FALSE(older->summaries);
  // A missing scope stays distinct from an empty list, which would be a scope that names no
  // bucket.
  EXPECT_FALSE(older->scope.has_value());
}

}  // namespace
}  // namespace voruduv_studio::store::reconcile
