/*
 * Checks that ledgers merged from another studio give the same result wherever they are applied. A
 * test builds payloads, each a stub with its events, by hand or with delta_for_peer, hands them to
 * apply_delta, and compares the ledger files, the entry rows and the projections derived from the
 * events. The later events decide a projection, by instant and then by id, so neither arrival
 * order nor repetition may matter. Other tests cover bad stubs, a failure midway, parallel calls
 * and a stop.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "store/entries/entries.h"
#include "store/entries/tags.h"
#include "store/entries/update.h"
#include "store/reconcile/reconcile.h"
#include "store/reconcile_fixture.h"
#include "store/strike.h"
#include "utils/time.h"

namespace voruduv_studio::store::reconcile {
namespace {

using testing::ReconcileStudio;
using utils::json::Json;

// Lists one level only, and sorts because a directory iterator gives no fixed order.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& child : std::filesystem::directory_iterator(dir)) {
    names.push_back(child.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// For calls that are meant to succeed. An error is recorded as a test failure and an empty outcome
// returned; tests that expect an error call apply_delta themselves.
ApplyOutcome apply_all(ReconcileStudio& studio, const std::vector<EntryPayload>& payloads) {
  auto applied = apply_delta(studio.db(), studio.root(), payloads);
  EXPECT_TRUE(applied.has_value()) << applied.error().message();
  return applied.value_or(ApplyOutcome{});
}

// The projections a peer's ledger drives, as one comparable text.
std::string projections(ReconcileStudio& studio, const std::string& id) {
  auto row = entries::get_by_id(studio.db(), id).value().value();
  // A dash stands for a value that was never set, which keeps it apart from a star that was taken
  // away, shown as 0. The tag part is left out altogether when the entry has no tag_json.
  std::string out = fmt::format("star={} watch={}", row.is_starred ? (*row.is_starred ? "1" : "0") : "-",
                                row.watch_state.value_or("-"));
  if (row.tag_json) {
    auto tag = Json::parse(*row.tag_json);
    out += fmt::format(" tag={}/{}", tag.value("suggested_destination", "-"),
                       tag.value("tag_state", "-"));
  }
  out += fmt::format(" struck={}", entries::is_struck(studio.db(), id).value());
  return out;
}

// Builds a stub that passes the checks, with the recording's id derived from the entry's id. Tests
// change single fields of it to get a bad or a conflicting one.
EntryPayload payload_for(const std::string& id, const std::string& stardate,
                         std::vector<ledger::LedgerEvent> events) {
  return EntryPayload{EntryStub{id, stardate, "note", "phone-9", "client-" + id, 3.5, std::nullopt},
                      std::move(events)};
}

TEST(ApplyDelta, CreatesARemoteEntryHoldingOnlyItsLedger) {
  ReconcileStudio studio;
  std::string id = utils::new_uuid_v4();
  auto first = studio.event("starred", "2026-06-01T21:00:00+00:00", {{"value", true}});
  auto second = studio.event("stood_down", "2026-06-01T22:00:00+00:00");
  // The stardate is 23:30 at two hours behind UTC, which is 01:30 on 2 June in UTC. The directory
  // below is therefore 2026/06/02, while the row keeps the text as it was sent.
  auto outcome = apply_all(studio, {payload_for(id, "2026-06-01T23:30:00-02:00", {first, second})});
  EXPECT_EQ(outcome.appended, 2u);
  EXPECT_EQ(outcome.failed, 0u);

  auto row = entries::get_by_id(studio.db(), id).value().value();
  EXPECT_EQ(row.stardate, "2026-06-01T23:30:00-02:00");
  EXPECT_EQ(row.audio_path, "remote");
  EXPECT_EQ(row.upload_status, "remote");
  EXPECT_EQ(row.schema_version, 3);
  EXPECT_EQ(row.device_id, "phone-9");
  EXPECT_EQ(row.duration_s, 3.5);
  EXPECT_FALSE(row.capture_surface.has_value());
  // All five tiers are listed as not present, because the receiver has only the history of the
  // entry and none of its content.
  EXPECT_EQ(row.tiers_json,
            R"({"t0_audio":{"present":false},"t1_transcript":{"present":false},)"
            R"("t2_punctuated":{"present":false},"t3_structured":{"present":false},)"
            R"("t4_tagged":{"present":false}})");
  EXPECT_TRUE(row.created_at.ends_with("+00:00"));
  // Projections rebuilt from the two events.
  EXPECT_EQ(projections(studio, id), "star=1 watch=stood_down struck=false");

  auto dir = studio.root() / "entries/2026/06/02" / id;
  // The ledger is the only file, so no placeholder is made for the audio that stayed on the other
  // studio.
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"ledger.jsonl"});
  auto ledger = ledger::read(dir).value();
  ASSERT_EQ(ledger.size(), 2u);
  // The events are stored as they came, ids and times included. New ids would make them look
  // unknown in the next exchange.
  EXPECT_EQ(ledger::to_json(ledger[0]), ledger::to_json(first));
  EXPECT_EQ(ledger::to_json(ledger[1]), ledger::to_json(second));
}

// A star, a stand-down, a tag set by hand and a strike, made on one studio through the store's
// gestures, give the same projections on a second studio that applies the delta.
TEST(ApplyDelta, GesturesProjectOnTheReceiverAsOnTheOrigin) {
  ReconcileStudio origin;
  std::string kept = origin.add_entry("2026-06-01T09:00:00+00:00");
  std::string gone = origin.add_entry("2026-06-02T09:00:00+00:00");
  auto dir = origin.dir(kept);
  origin.append(kept, origin.event("starred", "2026-06-03T10:00:00+00:00", {{"value", true}}));
  // set_star changes only the row, so the test appends the matching event itself. The two watch
  // calls below also take the directory and the device, and write their own events.
  ASSERT_TRUE(entries::set_star(origin.db(), kept, true).has_value());
  ASSERT_TRUE(entries::record_called_to_watch(origin.db(), kept, dir, "studio-a").has_value());
  ASSERT_TRUE(entries::record_stood_down(origin.db(), kept, dir, "studio-a").has_value());
  origin.append(kept, origin.event("tag_accepted", "2026-06-03T11:00:00+00:00",
                                   {{"suggested_destination", "work"}, {"mode", "set"}}));
  ASSERT_TRUE(entries::set_tag_destination(origin.db(), kept, "work", "2026-06-03T11:00:00+00:00")
                  .has_value());
  origin.append(gone, origin.event("struck", "2026-06-03T12:00:00+00:00"));
  ASSERT_TRUE(strike::destroy_content_keep_scar(origin.db(), origin.root(), gone,
                                                "2026-06-02T09:00:00+00:00")
                  .has_value());

  // An empty set of known ids asks for the complete history.
  auto delta = delta_for_peer(origin.db(), origin.root(), {}).value();
  ReconcileStudio receiver;
  auto outcome = apply_all(receiver, delta);
  // Four events belong to the kept entry: the star, the two watch calls and the tag. The strike of
  // the other makes five.
  EXPECT_EQ(outcome.appended, 5u);
  for (const auto& id : {kept, gone}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(projections(receiver, id), projections(origin, id));
  }
  EXPECT_EQ(projections(receiver, kept), "star=1 watch=stood_down tag=work/manually_tagged struck=false");
  // The struck entry is created on the receiver too, so the strike is known there and does not
  // show up as an entry that is missing.
  EXPECT_EQ(projections(receiver, gone), "star=- watch=- struck=true");
  EXPECT_EQ(files_in(receiver.dir(gone)), std::vector<std::string>{"ledger.jsonl"});
  auto tags = entries::get_tags_for_entry(receiver.db(), kept).value();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].tag_value, "work");
  // The event carries the mode set, and that makes the tag manually_tagged where a plain accept
  // would make it accepted.
  EXPECT_EQ(tags[0].state, "manually_tagged");
  EXPECT_EQ(tags[0].source, "pellan");
  // Both studios now list the same event ids.
  EXPECT_EQ(delta_for_peer(receiver.db(), receiver.root(),
                           local_known_ids(origin.db(), origin.root()).value())
                .value()
                .size(),
            0u);

  // The same delta again appends nothing and changes nothing, updated_at included.
  auto updated_before = receiver.test_db().scalar("SELECT updated_at FROM entries WHERE id = ?", kept);
  auto ledger_before = receiver.ledger(kept).size();
  auto again = apply_all(receiver, delta);
  // Events are recognised by their id, so a repeated delta adds no lines. The unchanged updated_at
  // shows that the row is not written again either.
  EXPECT_EQ(again.appended, 0u);
  EXPECT_EQ(receiver.ledger(kept).size(), ledger_before);
  EXPECT_EQ(receiver.test_db().scalar("SELECT updated_at FROM entries WHERE id = ?", kept),
            updated_before);
  EXPECT_EQ(projections(receiver, kept), projections(origin, kept));
  EXPECT_EQ(projections(receiver, gone), "star=- watch=- struck=true");
}

TEST(ApplyDelta, LatestEventsDecideAlikeInEitherLedgerOrder) {
  // The times may be real or placeholders such as t2. Real ones compare as instants: 12:00 at
  // +02:00 is 10:00 UTC and so earlier than 11:00Z, though its text sorts later. Placeholders do
  // not parse and compare as text, which puts t9 after t10.
  struct Event {
    const char* verb;
    const char* ts;
    Json data;
    char id;  // last digit of the event id
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    // The text leaves out the struck part, which is the same in all cases. The proposal for work
    // is planted in each entry, so a case without a tag decision still shows work/proposed.
    const char* projected;
  } cases[] = {
      {"a later unstar wins",
       {{"starred", "t2", {{"value", true}}, '1'}, {"starred", "t3", {{"value", false}}, '2'}},
       "star=0 watch=- tag=work/proposed"},
      {"equal ts: the greater id wins",
       {{"starred", "t3", {{"value", false}}, '2'}, {"starred", "t3", {{"value", true}}, '1'}},
       "star=0 watch=- tag=work/proposed"},
      {"times compare as instants, not as text",
       {{"starred", "2026-06-01T12:00:00+02:00", {{"value", true}}, '1'},
        {"starred", "2026-06-01T11:00:00Z", {{"value", false}}, '2'}},
       "star=0 watch=- tag=work/proposed"},
      {"a fraction is later than the whole second",
       {{"starred", "2026-06-01T10:00:00Z", {{"value", true}}, '2'},
        {"starred", "2026-06-01T10:00:00.500+00:00", {{"value", false}}, '1'}},
       "star=0 watch=- tag=work/proposed"},
      {"a time that parses is later than one that does not",
       {{"starred", "2026-06-01T10:00:00+00:00", {{"value", false}}, '1'},
        {"starred", "t9", {{"value", true}}, '2'}},
       "star=0 watch=- tag=work/proposed"},
      {"unparsed times order by text",
       {{"starred", "t9", {{"value", true}}, '1'}, {"starred", "t10", {{"value", false}}, '2'}},
       "star=1 watch=- tag=work/proposed"},
      {"a routine flag unstars", {{"flagged", "t5", {{"value", "routine"}}, '1'}},
       "star=0 watch=- tag=work/proposed"},
      {"a critical flag stars", {{"flagged", "t5", {{"value", "critical"}}, '1'}},
       "star=1 watch=- tag=work/proposed"},
      {"a star without a boolean is off", {{"starred", "t5", {{"value", "yes"}}, '1'}},
       "star=0 watch=- tag=work/proposed"},
      {"watch ties to the greater id",
       {{"stood_down", "t4", nullptr, '2'}, {"called_to_watch", "t4", nullptr, '1'}},
       "star=- watch=stood_down tag=work/proposed"},
      {"a plain accept", {{"tag_accepted", "t1", {{"tag_value", "home"}}, '1'}},
       "star=- watch=- tag=home/accepted"},
      {"equal ts: the greater id decides the tag",
       {{"tag_accepted", "t1", {{"tag_value", "home"}, {"mode", "set"}}, '2'},
        {"tag_accepted", "t1", {{"tag_value", "home"}}, '1'}},
       "star=- watch=- tag=home/manually_tagged"},
      {"a later dismissal removes the row; the proposal stays",
       {{"tag_accepted", "t1", {{"tag_value", "home"}}, '1'},
        {"tag_dismissed", "t2", {{"suggested_destination", "home"}}, '2'}},
       "star=- watch=- tag=work/proposed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in both orders on a new studio. A rule that let the last line of the file win
    // would pass in one order and fail in the other.
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(reversed ? "ledger order reversed" : "ledger order as listed");
      ReconcileStudio studio;
      std::string id = studio.add_entry("2026-06-01T09:00:00+00:00");
      studio.test_db().exec(
          R"(UPDATE entries SET tag_json = '{"suggested_destination":"work","tag_state":"proposed","confidence":0.5}' WHERE id = ?)",
          id);
      std::vector<ledger::LedgerEvent> events;
      for (const auto& e : c.events) {
        auto event = studio.event(e.verb, e.ts, e.data);
        // The ids differ only in their last digit, so the table controls which event wins a tie.
        // Random ids would make those cases pass or fail by chance.
        event.id = std::string("00000000-0000-4000-8000-00000000000") + e.id;
        events.push_back(std::move(event));
      }
      if (reversed) std::reverse(events.begin(), events.end());
      auto row = entries::get_by_id(studio.db(), id).value().value();
      // The stub repeats the local row's own values, so the entry is recognised as held and only
      // the events are new.
      apply_all(studio, {EntryPayload{EntryStub{id, row.stardate, row.mode, row.device_id,
                                                row.client_uuid, row.duration_s, std::nullopt},
                                      events}});
      EXPECT_EQ(projections(studio, id), std::string(c.projected) + " struck=false");
    }
  }
}

// A tier's approval shows on the receiver as on the origin, stamped with its confirm line; the
// latest confirm or unconfirm decides.
TEST(ApplyDelta, TierApprovalsFollowTheLatestConfirmLine) {
  ReconcileStudio origin;
  std::string id = origin.add_entry("2026-06-01T09:00:00+00:00");
  // Gives a null value both when the tier has no approval and when the tier is not an object, so
  // the two studios can be compared directly.
  auto approval_of = [&](ReconcileStudio& studio) {
    auto row = entries::get_by_id(studio.db(), id).value().value();
    Json tiers = Json::parse(row.tiers_json);
    return tiers["t1_transcript"].is_object() && tiers["t1_transcript"].contains("approval")
               ? tiers["t1_transcript"]["approval"]
               : Json();
  };
  // Acts as the origin would: it appends the event and then stamps the approval with that same
  // event's id and time. The receiver gets only the event and has to arrive at the same stamp.
  auto decide = [&](const char* verb, const char* ts) {
    auto event = origin.event(verb, ts);
    event.tier = "t1_transcript";
    origin.append(id, event);
    ASSERT_TRUE(entries::set_tier_approval(origin.db(), id, "t1_transcript",
                                           std::string_view(verb) == "confirmed" ? "confirmed" : "none",
                                           event.id, event.ts)
                    .has_value());
  };
  ReconcileStudio receiver;
  decide("confirmed", "2026-06-02T10:00:00+00:00");
  apply_all(receiver, delta_for_peer(origin.db(), origin.root(), {}).value());
  // Without this check two missing approvals would count as equal and the comparison below would
  // prove nothing.
  ASSERT_FALSE(approval_of(origin).is_null());
  EXPECT_EQ(approval_of(receiver), approval_of(origin));
  EXPECT_NE(utils::json::dump(approval_of(receiver)).find("2026-06-02T10:00:00+00:00"),
            std::string::npos);

  decide("unconfirmed", "2026-06-02T11:00:00+00:00");
  // Only what the receiver lacks is sent this time, so the unconfirm has to be weighed against the
  // confirm that is already in its ledger.
  apply_all(receiver, delta_for_peer(origin.db(), origin.root(),
                                     local_known_ids(receiver.db(), receiver.root()).value())
                          .value());
  EXPECT_TRUE(approval_of(origin).is_null());
  EXPECT_TRUE(approval_of(receiver).is_null());
}

TEST(ApplyDelta, APendingProposalSurvivesBesideTheOwnersDecisions) {
  ReconcileStudio studio;
  std::string id = studio.add_entry("2026-06-01T09:00:00+00:00");
  // The proposal exists only in tag_json at first, with no tag row of its own. Its time t0 and its
  // confidence are there so that the test can follow where each of them ends up.
  studio.test_db().exec(
      R"(UPDATE entries SET tag_json = '{"suggested_destination":"work","tag_state":"proposed","ts":"t0","confidence":0.75}' WHERE id = ?)",
      id);
  auto row = entries::get_by_id(studio.db(), id).value().value();
  auto stub = EntryStub{id, row.stardate, row.mode, row.device_id, row.client_uuid, row.duration_s,
                        std::nullopt};
  apply_all(studio, {EntryPayload{stub, {studio.event("tag_accepted", "t1",
                                                  {{"tag_value", "home"}, {"facet", "place"}})}}});
  auto tags = entries::get_tags_for_entry(studio.db(), id).value();
  std::sort(tags.begin(), tags.end(), [](auto& a, auto& b) { return a.tag_value < b.tag_value; });
  // The owner's choice of home does not drop the model's proposal of work: both become rows, each
  // with its own state.
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].tag_value, "home");
  EXPECT_EQ(tags[0].state, "accepted");
  EXPECT_EQ(tags[1].tag_value, "work");
  EXPECT_EQ(tags[1].state, "proposed");
  EXPECT_EQ(tags[1].source, "model");
  EXPECT_EQ(tags[1].ts, "t0");
  EXPECT_EQ(studio.test_db().scalar("SELECT facet FROM tag WHERE value = 'home'"), "place");
  // The column now describes the accepted tag. The confidence is kept, but the proposal's ts is
  // gone from here and lives on only in the row for work.
  EXPECT_EQ(studio.test_db().scalar("SELECT tag_json FROM entries WHERE id = ?", id),
            R"({"suggested_destination":"home","tag_state":"accepted","confidence":0.75})");
}

TEST(ApplyDelta, ActionItemDecisionsAreReappliedAndTheTextRewrittenCompactly) {
  ReconcileStudio studio;
  std::string id = studio.add_entry("2026-06-01T09:00:00+00:00");
  // The spaces around the key are deliberate: they show that the text is written out again
  // compactly once a decision changes it. Item a has no state yet, and item b receives no event.
  studio.test_db().exec(
      R"(UPDATE entries SET enrichments_json = '{ "action_items" : {"present":true,"items":[{"id":"a","text":"call"},{"id":"b","state":"proposed","text":"buy"}]}}' WHERE id = ?)",
      id);
  auto row = entries::get_by_id(studio.db(), id).value().value();
  auto stub = EntryStub{id, row.stardate, row.mode, row.device_id, row.client_uuid, row.duration_s,
                        std::nullopt};
  auto accepted = studio.event("enrichment_accepted", "t1", {{"item_id", "a"}});
  auto completed = studio.event("enrichment_completed", "t2", {{"item_id", "a"}});
  auto denied_tie = studio.event("enrichment_denied", "t2", {{"item_id", "a"}});
  // Equal times: the greater id decides.
  completed.id = "00000000-0000-4000-8000-000000000002";
  denied_tie.id = "00000000-0000-4000-8000-000000000001";
  // The denial comes last in the payload but has the smaller id, so at equal times the completion
  // still wins. Both are later than the accept.
  apply_all(studio, {EntryPayload{stub, {accepted, completed, denied_tie}}});
  // The decision adds a state and the id of the event it came from to item a. Item b must stay
  // exactly as it was.
  EXPECT_EQ(studio.test_db().scalar("SELECT enrichments_json FROM entries WHERE id = ?", id),
            R"({"action_items":{"present":true,"items":[{"id":"a","text":"call","state":"completed",)"
            R"("source_event":")" + completed.id + R"("},{"id":"b","state":"proposed","text":"buy"}]}})");
}

TEST(ApplyDelta, InvalidStubsAreSkippedAndCountedWhileTheRestApply) {
  ReconcileStudio studio;
  std::string held = studio.add_entry("2026-06-01T09:00:00+00:00");
  auto event = [&] { return studio.event("starred", "t1", {{"value", true}}); };
  std::string good = utils::new_uuid_v4();
  // Some of these dates are well formed but leave the years 1 to 9999 once taken in UTC:
  // 9999-12-31 at 23:30 and -02:00 becomes 01:30 in the year 10000, and 0001-01-01 at 00:30 and
  // +01:00 falls in the year 0. The good payload comes after the bad ones to show that they do not
  // end the pass.
  std::vector<EntryPayload> payloads = {
      payload_for("../../etc", "2026-06-01T09:00:00+00:00", {event()}),
      payload_for(utils::new_uuid_v4(), "June the first", {event()}),
      payload_for(utils::new_uuid_v4(), "9999-12-31T23:30:00-02:00", {event()}),
      payload_for(utils::new_uuid_v4(), "0000-06-01T09:00:00+00:00", {event()}),
      payload_for(utils::new_uuid_v4(), "0001-01-01T00:30:00+01:00", {event()}),
      payload_for(utils::new_uuid_v4(), "2026-02-30T09:00:00+00:00", {event()}),
      payload_for(good, "2026-06-05T09:00:00+00:00", {event()}),
  };
  auto bad_mode = payload_for(utils::new_uuid_v4(), "2026-06-01T09:00:00+00:00", {event()});
  bad_mode.stub.mode = "poem";
  payloads.push_back(bad_mode);
  // A recording another row already holds would fail the insert on every pass.
  auto taken = payload_for(utils::new_uuid_v4(), "2026-06-01T09:00:00+00:00", {event()});
  // The stub has a new id but claims the recording of the entry added at the start, so the two
  // would share one client_uuid.
  taken.stub.client_uuid = "client-" + held;
  payloads.push_back(taken);
  // A length the upload refuses is refused from a peer too.
  for (double duration : {-5.0, 0.0, 1e308 * 10, std::nan("")}) {
    auto odd = payload_for(utils::new_uuid_v4(), "2026-06-01T09:00:00+00:00", {event()});
    odd.stub.duration_s = duration;
    payloads.push_back(odd);
  }

  auto outcome = apply_all(studio, payloads);
  // Six of the seven listed payloads, the unknown mode, the taken recording and the four lengths
  // make twelve.
  EXPECT_EQ(outcome.failed, 12u);
  EXPECT_EQ(outcome.appended, 1u);
  // The two rows are the entry added at the start and the one good payload.
  EXPECT_EQ(studio.test_db().scalar("SELECT COUNT(*) FROM entries"), "2");
  EXPECT_EQ(studio.ledger(good).size(), 1u);
  EXPECT_EQ(files_in(studio.root() / "entries"), std::vector<std::string>{"2026"});
  EXPECT_FALSE(std::filesystem::exists(studio.root().parent_path() / "etc"));
}

// A studio whose clock is behind the fleet's: the owner's gesture after a merged event stamped
// two hours ahead still wins, here and on a studio that merges the same ledger.
TEST(ApplyDelta, AGestureAfterALaterMergedEventShowsWhatTheLedgerMerges) {
  ReconcileStudio here;
  const std::string stardate = "2026-06-01T09:00:00+00:00";
  std::string id = here.add_entry(stardate);
  utils::time::Instant ahead = utils::time::now();
  // Two hours is far more than the test can take to run, so a gesture stamped with the plain clock
  // would certainly count as the earlier one.
  ahead.seconds += std::chrono::hours(2);
  const std::string fast = utils::time::format_rfc3339(ahead);
  auto merged = payload_for(id, stardate, {here.event("called_to_watch", fast, nullptr, "studio-c")});
  // The stub has to name the recording that the local row holds, so it is read from the row and
  // not derived from the id.
  merged.stub.client_uuid = entries::get_by_id(here.db(), id).value()->client_uuid;
  apply_all(here, {merged});
  ASSERT_EQ(projections(here, id), "star=- watch=on_watch struck=false");

  ASSERT_TRUE(entries::record_stood_down(here.db(), id, here.dir(id), "studio-a").has_value());
  auto ledger = here.ledger(id);
  ASSERT_EQ(ledger.size(), 2u);
  // The new event must be stamped later than what the ledger already holds. With a plain local
  // time this studio would show stood_down, yet a merge of the same ledger would give on_watch
  // again.
  EXPECT_TRUE(ledger::is_later(ledger[1], ledger[0])) << ledger[1].ts << " vs " << ledger[0].ts;

  ReconcileStudio there;
  // The second studio starts empty and sees only the ledger, so its agreement shows that the order
  // is in the events and not in local state.
  apply_all(there, delta_for_peer(here.db(), here.root(), {}).value());
  EXPECT_EQ(projections(here, id), "star=- watch=stood_down struck=false");
  EXPECT_EQ(projections(there, id), projections(here, id));
}

TEST(ApplyDelta, AnUpperCaseStubIdIsTheSameEntryInLowerCase) {
  ReconcileStudio studio;
  std::string id = utils::new_uuid_v4();
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string stardate = "2026-06-01T09:00:00+00:00";
  auto first = payload_for(upper, stardate, {studio.event("starred", "t1", {{"value", true}})});
  auto second = payload_for(id, stardate, {studio.event("called_to_watch", "t2")});
  // Both payloads mean one entry, so they must name one recording too; otherwise the second would
  // differ in more than the case of its id.
  second.stub.client_uuid = first.stub.client_uuid;
  auto outcome = apply_all(studio, {first, second});
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(outcome.appended, 2u);
  // group_concat joins the ids of all rows, so equality with the one id proves both that there is
  // a single row and that it is in lower case.
  EXPECT_EQ(studio.test_db().scalar("SELECT group_concat(id) FROM entries"), id);
  EXPECT_EQ(studio.ledger(id).size(), 2u);
  EXPECT_EQ(projections(studio, id), "star=1 watch=on_watch struck=false");
}

// A payload whose projections cannot be written leaves nothing behind, so the next pass applies
// it whole: neither a new remote row nor ledger lines that a later pass would take as applied.
TEST(ApplyDelta, APayloadThatFailsMidwayIsAppliedWholeOnTheNextPass) {
  // Runs once for an entry already held and once for a new one, because only the new one has an
  // inserted row that must be undone as well.
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "entry already held" : "new remote entry");
    ReconcileStudio studio;
    const std::string stardate = "2026-06-01T09:00:00+00:00";
    std::string id = known ? studio.add_entry(stardate) : utils::new_uuid_v4();
    auto payload = payload_for(id, stardate,
                               {studio.event("starred", "2026-06-02T10:00:00+00:00", {{"value", true}}),
                                studio.event("called_to_watch", "2026-06-02T11:00:00+00:00")});
    if (known) payload.stub.client_uuid = "client-" + id;
    // The trigger blocks updates of is_starred but not the insert of a row, so the call fails
    // while it writes the projections.
    studio.test_db().exec(
        "CREATE TRIGGER refuse_star BEFORE UPDATE OF is_starred ON entries "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = apply_delta(studio.db(), studio.root(), std::vector<EntryPayload>{payload});
    EXPECT_FALSE(failed.has_value());
    // The row that was there before stays, and the one made by the failed call is gone again.
    EXPECT_EQ(studio.test_db().scalar("SELECT count(*) FROM entries WHERE id = ?", id), known ? "1" : "0");
    auto dir = entry_dir_of(id, stardate, studio.root()).value();
    // The ledger must hold no events. Lines left behind would be taken as known on the next pass,
    // and their projections would then never be written.
    EXPECT_TRUE(ledger::read(dir).value_or(std::vector<ledger::LedgerEvent>{}).empty());

    studio.test_db().exec("DROP TRIGGER refuse_star");
    // Both events count as new, which is the proof that the failed pass left no trace of them.
    EXPECT_EQ(apply_all(studio, {payload}).appended, 2u);
    EXPECT_EQ(projections(studio, id), "star=1 watch=on_watch struck=false");
    EXPECT_EQ(studio.ledger(id).size(), 2u);
  }
}

TEST(ApplyDelta, TheLocalRowsStardateNamesTheDirectory) {
  ReconcileStudio studio;
  std::string id = studio.add_entry("2026-06-01T09:00:00+00:00");
  // The stub differs from the local row only in its stardate. Following it would give one entry a
  // second directory, so the row's date decides and is not overwritten.
  auto moved = payload_for(id, "2027-01-01T09:00:00+00:00",
                           {studio.event("starred", "t1", {{"value", true}})});
  moved.stub.client_uuid = "client-" + id;
  EXPECT_EQ(apply_all(studio, {moved}).appended, 1u);
  EXPECT_EQ(studio.ledger(id).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(studio.root() / "entries/2027"));
  EXPECT_EQ(studio.test_db().scalar("SELECT stardate FROM entries WHERE id = ?", id),
            "2026-06-01T09:00:00+00:00");
}

TEST(ApplyDelta, AnEventRepeatedInOnePayloadIsAppendedOnce) {
  ReconcileStudio studio;
  std::string id = utils::new_uuid_v4();
  // The same event, id included, stands twice in one payload. The first copy must count as known
  // by the time the second is looked at, not just the events that were in the file before the
  // call.
  auto event = studio.event("starred", "t1", {{"value", true}});
  EXPECT_EQ(apply_all(studio, {payload_for(id, "2026-06-01T09:00:00+00:00", {event, event})}).appended,
            1u);
  EXPECT_EQ(studio.ledger(id).size(), 1u);
}

TEST(ApplyDelta, ConcurrentApplicationsAppendEachEventOnce) {
  ReconcileStudio studio;
  std::vector<EntryPayload> delta;
  // Eight entries keep the day to a single digit, which the date format below needs.
  for (int i = 0; i < 8; ++i) {
    std::vector<ledger::LedgerEvent> events;
    for (int j = 0; j < 20; ++j) events.push_back(studio.event("starred", fmt::format("t{}", j)));
    delta.push_back(payload_for(utils::new_uuid_v4(),
                                fmt::format("2026-06-0{}T09:00:00+00:00", i + 1), events));
  }
  auto run = [&] {
    // Each thread takes its own connection from the pool. An ASSERT inside the lambda ends only
    // that thread's run, not the test.
    auto lease = studio.pool().checkout();
    ASSERT_TRUE(lease.has_value());
    auto applied = apply_delta(lease->connection(), studio.root(), delta);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  };
  std::thread a(run), b(run), c(run);
  a.join();
  b.join();
  c.join();
  // The three threads apply the same delta. If the check for known events and the append could
  // interleave between them, a ledger might hold up to 60 lines where 20 are expected.
  for (const auto& payload : delta) EXPECT_EQ(studio.ledger(payload.stub.uuid).size(), 20u);
}


// A stop in the middle of a large delta ends the call at once; whatever was not applied is still
// missing here, so the next pass brings it and applies it.
TEST(ApplyDelta, AStopEndsTheCallAndTheNextPassAppliesTheRest) {
  ReconcileStudio studio;
  std::vector<EntryPayload> payloads;
  for (int i = 0; i < 50; ++i) {
    payloads.push_back(payload_for(utils::new_uuid_v4(), "2026-06-01T09:00:00+00:00",
                                   {studio.event("starred", "t1", {{"value", true}})}));
  }
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on timing: nothing at
  // all may be applied.
  stop.request_stop();
  auto stopped = apply_delta(studio.db(), studio.root(), payloads, stop.get_token());
  // A stop is not an error. The call succeeds and reports what it had done so far, which is
  // nothing here.
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->appended, 0u);
  EXPECT_EQ(studio.test_db().scalar("SELECT COUNT(*) FROM entries"), "0");

  // The same payloads apply in full afterwards, so the stopped call marked none of them as done.
  EXPECT_EQ(apply_all(studio, payloads).appended, 50u);
  EXPECT_EQ(studio.test_db().scalar("SELECT COUNT(*) FROM entries"), "50");
}

}  // namespace
}  // namespace voruduv_studio::store::reconcile
