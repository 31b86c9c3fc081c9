/*
 * Drives sync passes between test studios and checks that they end up with the same entries,
 * files, rows and ledgers. The pass tests build SyncStudio objects, seat them as each other's
 * peers, seed entries into files, database and ledger, and call cycle() for a pass begun by that
 * studio. Results are read back from disk, rows, log text and notices, so a log capture or
 * subscription has to exist before the pass it observes. One test posts an exchange request by
 * hand instead, and the last one calls the materialize step with a made-up file source.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fsroot.h"
#include "handlers/entries/projection.h"
#include "store/activity_log.h"
#include "store/content.h"
#include "store/entries/entries.h"
#include "store/entries/update.h"
#include "store/epoch.h"
#include "store/reconcile/messages.h"
#include "store/strike.h"
#include "utils/http_client.h"
#include "support/captured_log.h"
#include "sync/sync_studio.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/sha256.h"
#include <fmt/format.h>

namespace voruduv_studio::reconcile_sync {
namespace {

namespace fs = std::filesystem;
using testing::SyncStudio;
using utils::json::Json;

// The adjacent literals join into one JSON object. full_entry stores it as the row's tiers and
// also parses it for the console projection, so both start from the same five flags.
constexpr const char* kAllPresent =
    R"({"t0_audio":{"present":true},"t1_transcript":{"present":true},)"
    R"("t2_punctuated":{"present":true},"t3_structured":{"present":true},)"
    R"("t4_tagged":{"present":true,"path":"t4.json"}})";
// Two items, of which full_entry accepts only i1. The enrichments therefore hold a mix of accepted
// and untouched items when two studios are compared.
constexpr const char* kActionItems =
    R"({"produced_at":"2026-05-27T02:00:00+00:00","model":"m1","items":[)"
    R"({"id":"i1","text":"call the yard","source":"t3","source_excerpt":"call"},)"
    R"({"id":"i2","text":"order rope","source":"t3","source_excerpt":"rope"}]})";

// The same size and seed give the same bytes on each run, and a different seed keeps two audio
// files apart. Each byte is the low eight bits of one generator draw, so zero bytes and newlines
// can occur and the result must be handled by length, not as text.
std::string noise(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A failed ASSERT here returns from this helper only. The calling test is marked failed but
// carries on with its next line.
void write(const fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(utils::files::write_atomically(path, bytes).has_value()) << path;
}

// A file that can't be read yields a marker with its full path. Two studios have different roots,
// so a file missing on both still compares as different and fails the check instead of passing as
// equal.
std::string read(const fs::path& path) {
  auto bytes = utils::files::read_file(path);
  return bytes ? *bytes : "<missing " + path.string() + ">";
}

// An entry as a studio that recorded and refined it holds it: every tier file, both sidecars,
// a hand-corrected T2 with its pin, audio, and the owner's star and one accepted action item.
std::string full_entry(SyncStudio& studio, const std::string& stardate, const std::string& audio,
                       const std::string& audio_name = "audio.ogg") {
  // add_entry comes first because the id and the directory are needed by all that follows. The
  // checks are EXPECT rather than ASSERT because this function returns a value, and a gtest ASSERT
  // can only return from a void function.
  auto& store = studio.store();
  std::string id = store.add_entry(stardate);
  fs::path dir = store.dir(id);
  write(dir / "t1.txt", "raw words of " + id);
  write(dir / "t1.timestamps.json", R"({"words":[{"w":"raw","start_ms":0,"end_ms":400}]})");
  write(dir / "t2.md", "Punctuated words.");
  write(dir / "t3.md", "# Structured\n\nwords");
  write(dir / "t4.json", R"({"suggested_destination":"projects/yard","confidence":0.8})");
  write(dir / "pass.action_items.json", kActionItems);
  write(dir / "t2-pellan.md", "The owner's own words.");
  write(dir / audio_name, audio);
  auto& db = studio.db();
  EXPECT_TRUE(store::entries::update_tiers(db, id, kAllPresent).has_value());
  EXPECT_TRUE(store::entries::update_audio_path(db, id, fs::relative(dir / audio_name,
                                                                     studio.root()).string())
                  .has_value());
  EXPECT_TRUE(store::entries::set_body_tier_pin(db, id, "t2_pellan").has_value());
  EXPECT_TRUE(store::entries::set_star(db, id, true).has_value());
  Json tiers = Json::parse(kAllPresent);
  EXPECT_TRUE(store::content::rebuild_console_projection(db, id, tiers, "pass.action_items.json",
                                                         kActionItems)
                  .has_value());
  store.append(id, store.event("starred", "2026-05-27T03:00:00+00:00", {{"value", true}},
                               studio.id()));
  store.append(id, store.event("enrichment_accepted", "2026-05-27T03:01:00+00:00",
                               {{"item_id", "i1"}}, studio.id()));
  // This comes after both appends because it works from the ledger it is handed. Called earlier,
  // it would not see the acceptance of i1.
  EXPECT_TRUE(
      store::reconcile::recompute_enrichment_projection(db, id, store.ledger(id)).has_value());
  return id;
}

// One studio's row reduced to plain strings, so that rows of two studios can be compared field by
// field. A dash stands for a value that is not set, which means two unset values compare as equal.
struct RowView {
  std::string tiers_present;
  std::string star;
  std::string pin;
  std::string enrichments;
};

// An entry without a row makes value() throw, which ends the test with an exception instead of
// returning a blank view.
RowView view(SyncStudio& studio, const std::string& id) {
  auto row = store::entries::get_by_id(studio.db(), id).value().value();
  Json tiers = Json::parse(row.tiers_json);
  std::string present;
  // The order of this list fixes the order of the digits: t0 first, t4 last. An entry with
  // everything gives 11111, and one that lacks only its audio gives 01111.
  for (const char* key :
       {"t0_audio", "t1_transcript", "t2_punctuated", "t3_structured", "t4_tagged"}) {
    present += store::content::tier_present(tiers, key) ? '1' : '0';
  }
  return {present, row.is_starred.value_or(false) ? "starred" : "-",
          row.body_tier_pin.value_or("-"), row.enrichments_json.value_or("-")};
}

// The ids are sorted so that two studios compare equal whatever order their rows are listed in. If
// listing fails, the expectation is recorded and the result is empty.
std::vector<std::string> entry_ids(SyncStudio& studio) {
  std::vector<std::string> ids;
  auto rows = store::entries::list_all(studio.db());
  EXPECT_TRUE(rows.has_value());
  if (rows) {
    for (auto& row : *rows) ids.push_back(row.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool has_part_file(const fs::path& root) {
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.path().string().find(".part") != std::string::npos) return true;
  }
  return false;
}

TEST(SyncPass, TwoStudiosConvergeAndTheNextPassChangesNothing) {
  SyncStudio a;
  SyncStudio b;
  testing::seat_each_other(a, b);
  // Larger than one range, so the audio arrives in two.
  const std::string big_audio = noise((9u << 20) + 123, 1);
  // The first audio is 9 * 1048576 + 123 = 9437307 bytes, while the one made on b is only 5000 and
  // has another file name, so both a large and a small transfer and both extensions are covered.
  std::string from_a = full_entry(a, "2026-05-27T01:15:02+02:00", big_audio);
  std::string from_b = full_entry(b, "2026-05-28T09:00:00+00:00", noise(5000, 2), "audio.m4a");
  // This entry is starred, struck and stripped of its content on a before the first pass. b has
  // never held it, so what b knows of the strike can only have come through the sync.
  std::string struck = a.store().add_entry("2026-05-26T08:00:00+00:00");
  a.store().append(struck, a.store().event("starred", "2026-05-26T08:01:00+00:00",
                                           {{"value", true}}, a.id()));
  a.store().append(struck, a.store().event("struck", "2026-05-26T08:02:00+00:00", nullptr, a.id()));
  ASSERT_TRUE(store::strike::destroy_content_keep_scar(a.db(), a.root(), struck,
                                                       "2026-05-26T08:00:00+00:00")
                  .has_value());

  for (int round = 0; round < 2; ++round) {
    a.cycle();
    b.cycle();
  }

  EXPECT_EQ(entry_ids(a), entry_ids(b));
  for (const std::string& id : {from_a, from_b}) {
    SCOPED_TRACE(id);
    fs::path dir_a = a.store().dir(id);
    fs::path dir_b = b.store().dir(id);
    std::string audio = id == from_a ? "audio.ogg" : "audio.m4a";
    for (const std::string& file : std::vector<std::string>{"ledger.jsonl", "t1.txt", "t1.timestamps.json", "t2.md", "t3.md", "t4.json",
                                   "pass.action_items.json", "t2-pellan.md", audio}) {
      // Comparing inside EXPECT_TRUE keeps megabytes of audio out of the failure message, which
      // EXPECT_EQ would print. The file name is enough to tell what differed.
      EXPECT_TRUE(read(dir_a / file) == read(dir_b / file)) << file;
    }
    RowView va = view(a, id);
    RowView vb = view(b, id);
    // Both sides are held against the literal and not just against each other, since two studios
    // that had both lost a tier would also agree.
    EXPECT_EQ(va.tiers_present, "11111");
    EXPECT_EQ(vb.tiers_present, "11111");
    EXPECT_EQ(va.star, vb.star);
    EXPECT_EQ(va.pin, vb.pin);
    EXPECT_EQ(va.enrichments, vb.enrichments);
  }
  EXPECT_EQ(view(b, from_a).pin, "t2_pellan");
  auto row = store::entries::get_by_id(b.db(), from_a).value().value();
  // The stored audio path is relative to the studio's own root, so the expected value is built
  // from b's directory and b's root.
  EXPECT_EQ(row.audio_path, fs::relative(b.store().dir(from_a) / "audio.ogg", b.root()).string());
  EXPECT_TRUE(store::entries::is_struck(a.db(), struck).value());
  EXPECT_TRUE(store::entries::is_struck(b.db(), struck).value());
  EXPECT_EQ(read(a.store().dir(struck) / "ledger.jsonl"),
            read(b.store().dir(struck) / "ledger.jsonl"));
  EXPECT_FALSE(has_part_file(a.root()));
  EXPECT_FALSE(has_part_file(b.root()));

  // In sync: another pass each way appends nothing and announces nothing.
  std::string ledger_before = read(b.store().dir(from_a) / "ledger.jsonl");
  // Subscriptions and log capture start only after the studios have converged. Started earlier,
  // they would also hold the arrivals of the first rounds and the checks for silence would fail.
  auto notices_a = a.notifier().subscribe();
  auto notices_b = b.notifier().subscribe();
  testing::CapturedLog log;
  a.cycle();
  b.cycle();
  std::string text = log.text();
  EXPECT_NE(text.find("reconcile_sync: already in sync peer=" + b.id()), std::string::npos)
      << text;
  EXPECT_NE(text.find("reconcile_sync: already in sync peer=" + a.id()), std::string::npos)
      << text;
  EXPECT_EQ(text.find("backfilled T0"), std::string::npos) << text;
  EXPECT_TRUE(testing::entry_notices(notices_a).empty());
  EXPECT_TRUE(testing::entry_notices(notices_b).empty());
  EXPECT_EQ(read(b.store().dir(from_a) / "ledger.jsonl"), ledger_before);
}

TEST(SyncPass, AudioResumesFromThePartFileADeadPassLeft) {
  SyncStudio a;
  SyncStudio b;
  testing::seat_each_other(a, b);
  // The length is 8388608 + 4096 + 77 = 8392781 bytes. With the first 4096 already held, 8388685
  // bytes are left to fetch.
  const std::string audio = noise((8u << 20) + 4096 + 77, 3);
  std::string id = full_entry(a, "2026-05-27T01:15:02+02:00", audio);
  // The policy is set before b's first pass, so that pass leaves the entry in place with its text
  // but without audio, which is the state the part file is then planted in.
  b.config().replica_policy = config::ReplicaPolicy::kPartial;
  b.cycle();  // the entry and its text arrive; a partial replica fetches no audio
  fs::path dir = b.store().dir(id);
  ASSERT_TRUE(fs::exists(dir / "t1.txt"));
  ASSERT_FALSE(fs::exists(dir / "audio.ogg"));
  ASSERT_FALSE(has_part_file(b.root()));

  // What a pass killed after its first range leaves behind; marked, so the result shows that
  // the pass continued the file instead of fetching it again.
  const std::string held(4096, 'Z');
  write(dir / "audio.ogg.part", held);
  // The size file holds the length of the complete audio as decimal text, not the length of the
  // part held so far.
  write(dir / "audio.ogg.part.size", std::to_string(audio.size()));
  b.config().replica_policy = config::ReplicaPolicy::kFull;
  testing::CapturedLog log;
  b.cycle();
  // The first 4096 bytes must still be the planted Z bytes and the rest must be the original from
  // offset 4096 on. A fetch from the start would have put the original bytes back at the front.
  EXPECT_TRUE(read(dir / "audio.ogg") == held + audio.substr(4096));
  EXPECT_FALSE(fs::exists(dir / "audio.ogg.part"));
  EXPECT_FALSE(fs::exists(dir / "audio.ogg.part.size"));
  EXPECT_EQ(view(b, id).tiers_present, "11111");
  EXPECT_NE(log.text().find("backfilled T0 audio from peer"), std::string::npos) << log.text();
}

TEST(SyncPass, FleetResetOnOneStudioClearsTheOtherForGood) {
  SyncStudio a;
  SyncStudio b;
  testing::seat_each_other(a, b);
  std::string old_entry = full_entry(a, "2026-05-27T01:15:02+02:00", noise(100, 4));
  // Only a runs a pass here, so the entry reaches b by a's push.
  a.cycle();
  ASSERT_EQ(entry_ids(b), std::vector<std::string>{old_entry});

  // A resets the fleet: its log is cleared and its epoch moves on.
  ASSERT_TRUE(store::epoch::clear_live_log(a.db(), a.root()).has_value());
  ASSERT_TRUE(store::epoch::bump(a.db(), a.id()).has_value());
  // The new entry is made after the log is cleared and the epoch bumped. Made before the clearing,
  // it would have gone with the old one.
  std::string fresh = full_entry(a, "2026-06-01T10:00:00+00:00", noise(100, 5));
  auto notices = b.notifier().subscribe();
  b.cycle();
  EXPECT_EQ(entry_ids(b), std::vector<std::string>{fresh});
  EXPECT_EQ(store::epoch::get(b.db()).value(), store::epoch::get(a.db()).value());
  auto seen = testing::entry_notices(notices);
  // The match is on the whole string, so the space at the end of the expected notice counts.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "log-cleared "), seen.end());

  // Neither side brings the old entry back.
  a.cycle();
  b.cycle();
  EXPECT_EQ(entry_ids(a), std::vector<std::string>{fresh});
  EXPECT_EQ(entry_ids(b), std::vector<std::string>{fresh});
  // The rows are checked above; this looks at the disk, where a directory left behind would not
  // show in the id lists.
  EXPECT_FALSE(fs::exists(b.store().root() / "entries" / "2026" / "05" / "27"));
}

// Every studio ends with the latest correction's text for each tier and the pin of the latest
// correction, wherever each one was made.
// What the list and the entry view show of an entry's tag on one studio.
std::string tag_shown(SyncStudio& studio, const std::string& id) {
  auto row = store::entries::get_by_id(studio.db(), id).value().value();
  std::string tags;
  // The list is kept in a named variable for the loop. Looping straight over value() of a
  // temporary result could leave the loop reading a destroyed object before C++23.
  const auto held = store::entries::get_tags_for_entry(studio.db(), id).value();
  for (const auto& tag : held) {
    tags += tag.tag_value + "/" + tag.state + " ";
  }
  // The compass state has to stay first and be followed by a space: the tag test cuts the text at
  // the first space to read it. Each tag ends in a space too, as in work/manually_tagged.
  return fmt::format("{} accepted_at={} tags={}", handlers::entries::entry_compass_state(row),
                     row.tag_accepted_at.value_or("-"), tags);
}

// A tag set on any studio of a line (origin, its copy, the copy's copy) shows the same on all
// three, stamped with the winning line; so do two sets made while the line was cut.
TEST(SyncPass, ATagShowsTheSameOnEveryStudio) {
  SyncStudio origin;
  SyncStudio copy;
  SyncStudio copy_of_copy;
  // origin and copy_of_copy are not seated with each other, so a tag set at one end has to pass
  // through copy to reach the other end.
  testing::seat_each_other(origin, copy);
  testing::seat_each_other(copy, copy_of_copy);
  SyncStudio* studios[] = {&origin, &copy, &copy_of_copy};
  std::string id = origin.store().add_entry("2026-05-27T01:15:02+02:00");
  write(origin.store().dir(id) / "t1.txt", "raw words");
  origin.store().append(id, origin.store().event("starred", "2026-05-27T03:00:00+00:00",
                                                 {{"value", true}}, origin.id()));
  auto sync = [&] {
    for (int round = 0; round < 3; ++round) {
      for (auto* studio : studios) studio->cycle();
    }
  };
  auto set = [&](SyncStudio& studio, const char* value) {
    // The doubled braces come out as single ones, so work gives
    // {"action":"set","tag_value":"work"}. The value is inserted without JSON escaping and must
    // hold no quotes or backslashes.
    ASSERT_EQ(studio.patch_tag(id, fmt::format(R"({{"action":"set","tag_value":"{}"}})", value)),
              200);
  };
  // Timestamps are compared as text, which gives time order only while they share one format and
  // offset. It reads the origin's ledger, so it has to run after sync() to see tags accepted
  // elsewhere. With no such event it returns an empty string, which does not match the dash
  // tag_shown prints for an unset time.
  auto latest_accept = [&] {
    std::string ts;
    for (const auto& event : origin.store().ledger(id)) {
      if (event.verb == "tag_accepted" && event.ts > ts) ts = event.ts;
    }
    return ts;
  };
  sync();
  struct Step {
    const char* name;
    std::vector<std::pair<int, const char*>> sets;  // made before the studios sync again
    const char* tags;
  };
  // The numbers index studios: 0 is the origin, 1 the copy, 2 the copy's copy. Where tags is null,
  // the step checks only that the studios agree, the state is tagged and the time is the latest
  // acceptance.
  const Step steps[] = {
      {"set on the origin", {{0, "work"}}, "work/manually_tagged "},
      {"set on the copy", {{1, "home"}}, nullptr},
      {"set on the copy's copy", {{2, "garden"}}, nullptr},
      {"two sets made apart", {{0, "alpha"}, {2, "beta"}}, nullptr},
  };
  // The steps share one entry, so each begins with the tag the step before it left and has to
  // replace it on all three studios.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& [at, value] : step.sets) set(*studios[at], value);
    sync();
    const std::string shown = tag_shown(origin, id);
    EXPECT_EQ(shown.substr(0, shown.find(' ')), "tagged");
    EXPECT_NE(shown.find("accepted_at=" + latest_accept() + " "), std::string::npos) << shown;
    if (step.tags != nullptr) {
      EXPECT_NE(shown.find(step.tags), std::string::npos) << shown;
    }
    for (auto* studio : studios) {
      EXPECT_EQ(tag_shown(*studio, id), shown);
      // The members the list and entry view read; the text's member order may differ.
      auto tag_json = [&](SyncStudio& s) {
        Json tag = Json::parse(store::entries::get_by_id(s.db(), id).value().value().tag_json.value());
        // A member that is missing reads as an empty string, so missing on one studio and empty on
        // another count as the same.
        return std::pair{tag.value("tag_state", ""), tag.value("suggested_destination", "")};
      };
      EXPECT_EQ(tag_json(*studio), tag_json(origin));
    }
  }
}

TEST(SyncPass, HandCorrectionsConvergeOnTheLatest) {
  struct Hand {
    int studio;
    const char* tier;
    const char* text;
    const char* ts;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Hand>> steps;  // the studios sync after each step
    const char* pin;
  };
  // The last hand of a case must carry its latest timestamp, because the closing check takes it as
  // the winner. In "both correct", 10:05 beats 10:00, so "theirs" is expected everywhere. In the
  // last two cases the tiers differ, so both texts stay and only the pin depends on which came
  // later.
  const Case cases[] = {
      {"re-correct on the recording studio",
       {{{0, "t2_punctuated", "first", "2026-06-01T10:00:00+00:00"}},
        {{0, "t2_punctuated", "second", "2026-06-01T11:00:00+00:00"}}},
       "t2_pellan"},
      {"correct on the copy", {{{1, "t2_punctuated", "copy", "2026-06-01T10:00:00+00:00"}}},
       "t2_pellan"},
      {"both correct",
       {{{0, "t2_punctuated", "mine", "2026-06-01T10:00:00+00:00"},
         {1, "t2_punctuated", "theirs", "2026-06-01T10:05:00+00:00"}}},
       "t2_pellan"},
      {"t2 after t1",
       {{{0, "t1_transcript", "one", "2026-06-01T10:00:00+00:00"},
         {1, "t2_punctuated", "two", "2026-06-01T10:05:00+00:00"}}},
       "t2_pellan"},
      {"t1 after t2",
       {{{1, "t2_punctuated", "two", "2026-06-01T10:00:00+00:00"},
         {2, "t1_transcript", "one", "2026-06-01T10:05:00+00:00"}}},
       "t1_pellan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncStudio a;
    SyncStudio b;
    SyncStudio third;
    testing::seat_each_other(a, b);
    testing::seat_each_other(a, third);
    testing::seat_each_other(b, third);
    SyncStudio* studios[] = {&a, &b, &third};
    std::string id = a.store().add_entry("2026-05-27T01:15:02+02:00");
    write(a.store().dir(id) / "t1.txt", "raw words");
    a.store().append(id, a.store().event("starred", "2026-05-27T03:00:00+00:00", {{"value", true}},
                                         a.id()));
    auto sync = [&] {
      for (int round = 0; round < 2; ++round) {
        for (auto* studio : studios) studio->cycle();
      }
    };
    // All three studios need the entry before the corrections start, since a hand may write into
    // its directory on b or on third.
    sync();
    for (const auto& step : c.steps) {
      for (const auto& hand : step) {
        SyncStudio& s = *studios[hand.studio];
        // The result is used without a null check, so a case may only name tiers that text_tier
        // knows.
        const auto* tier = fsroot::text_tier(hand.tier);
        write(s.store().dir(id) / std::string(fsroot::file_name(tier->hand)), hand.text);
        ASSERT_TRUE(store::entries::set_body_tier_pin(s.db(), id, tier->pin).has_value());
        // The event takes its time from the case table and not from the clock, so the table alone
        // decides which correction is later. Its hash is taken from the same text that was just
        // written to the file.
        auto event = s.store().event(
            "hand_laid", hand.ts, {{"tier", hand.tier}, {"sha256", utils::sha256_hex(hand.text)}},
            s.id());
        event.tier = hand.tier;
        s.store().append(id, event);
      }
      sync();
    }
    // Unlike read(), a missing file gives the same marker on each studio. Tiers nobody corrected
    // have no hand file anywhere, and that has to count as agreement.
    auto held = [&](SyncStudio& s, const char* file) {
      auto bytes = utils::files::read_file(s.store().dir(id) / file);
      return bytes ? *bytes : std::string("<none>");
    };
    for (auto* s : studios) {
      for (const char* file : {"t1-pellan.md", "t2-pellan.md", "t3-pellan.md"}) {
        EXPECT_EQ(held(*s, file), held(a, file)) << file;
      }
      EXPECT_EQ(view(*s, id).pin, c.pin);
    }
    const Hand& last = c.steps.back().back();
    const auto* tier = fsroot::text_tier(last.tier);
    // Agreement alone would also hold if all three had kept an older text. One studio is therefore
    // checked against the winning text itself, and the comparisons above extend that to the other
    // two.
    EXPECT_EQ(read(third.store().dir(id) / std::string(fsroot::file_name(tier->hand))), last.text);
  }
}

// Once two studios have met, a pass sends digests instead of ids; when more entries differ than
// one answer holds, the rest come in further answers of the same pass, and the pass after that
// finds nothing to send either way.
// `count` entries with one event each, written in one transaction.
void seed(SyncStudio& studio, size_t count, int day) {
  auto scope = db::WriteScope::begin(studio.db());
  ASSERT_TRUE(scope.has_value());
  for (size_t i = 0; i < count; ++i) {
    // The index becomes hour and minute: 61 gives 01:01. That works up to 1440 entries, after
    // which the hour would reach 24. A separate day for each studio keeps their stardates apart.
    std::string stardate = fmt::format("2026-07-{:02}T{:02}:{:02}:00+00:00", day, i / 60, i % 60);
    std::string id = studio.store().add_entry(stardate);
    auto event = studio.store().event("starred", stardate, {{"value", true}}, studio.id());
    std::ofstream(studio.store().dir(id) / "ledger.jsonl")
        << utils::json::dump(store::ledger::to_json(event)) << "\n";
  }
  ASSERT_TRUE(scope->commit().has_value());
}

// The arrivals a studio's feed holds from `peer`: a line per entry, or the count of one line.
std::vector<std::string> arrivals(SyncStudio& studio, const std::string& peer) {
  // A line for a single entry has a uuid, which is returned. A summary line has none, so its
  // detail text is returned instead.
  auto stmt = studio.db().prepare(
      "SELECT coalesce(uuid, detail) FROM activity_log WHERE kind = 'entry-arrived' AND "
      "source_device_id = ? ORDER BY id");
  EXPECT_TRUE(stmt.has_value());
  std::vector<std::string> out;
  if (!stmt) return out;
  // A step that fails ends the loop just as the last row does, so a read error shows up as too few
  // lines.
  stmt->bind(1, peer);
  while (stmt->step().value_or(false)) out.push_back(stmt->text(0));
  return out;
}

// One pass begun by A: what B answers lands on A and what A pushes lands on B, and each side
// records the arrivals it applied; past one page of the feed, as one line with the count.
TEST(SyncPass, EachSideRecordsTheArrivalsItAppliedAndAFloodAsOneLine) {
  struct Case {
    size_t on_a;
    size_t on_b;
  };
  // One more than a page is the smallest count that has to be folded into a single line.
  const size_t flood = static_cast<size_t>(store::activity_log::kFeedPage) + 1;
  for (const Case& c : {Case{3, 2}, Case{flood, flood}}) {
    SCOPED_TRACE(c.on_a);
    SyncStudio a;
    SyncStudio b;
    testing::seat_each_other(a, b);
    seed(a, c.on_a, 1);
    seed(b, c.on_b, 2);
    a.cycle();
    ASSERT_EQ(entry_ids(a), entry_ids(b));
    // The counts cross over: a receives what was seeded on b, and b what was seeded on a. In the
    // first case 3 and 2 differ, so a mix-up of the two sides would be noticed.
    for (auto [to, from, count] : {std::tuple{&a, &b, c.on_b}, std::tuple{&b, &a, c.on_a}}) {
      auto lines = arrivals(*to, from->id());
      if (count > static_cast<size_t>(store::activity_log::kFeedPage)) {
        EXPECT_EQ(lines, std::vector<std::string>{std::to_string(count) + " entries"});
      } else {
        EXPECT_EQ(lines.size(), count);
      }
    }
  }
}

// An initiator that states how many entries it takes reads the responder's ids only from the
// answer that ends its asking; one that does not (an older build) gets them in every answer.
TEST(SyncPass, AnAnswerCutShortLeavesItsIdsOutOnlyForAnInitiatorThatStatesALimit) {
  SyncStudio a;
  const std::string caller = utils::new_uuid_v4();
  const std::string token = testing::sync_token();
  // The test plays the caller itself. The seat makes a accept its token and id, and the address is
  // not used because a begins no pass here.
  a.seat(caller, token, "unused", "http://127.0.0.1:9");
  seed(a, 3, 1);
  struct Case {
    std::optional<uint64_t> limit;
    bool ids;
  };
  // a holds three entries. A limit of 1 cuts the answer short, so more is set and the ids are left
  // out. A limit of 3 fits them all, so the ids come along, as they do when no limit is given.
  for (const Case& c : {Case{1, false}, Case{3, true}, Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.limit.value_or(0));
    store::reconcile::ExchangeRequest request;
    request.limit = c.limit;
    utils::http::Request post;
    post.method = "POST";
    post.url = a.base_url() + "/reconcile/exchange";
    post.headers = {{"X-Upload-Token", token}, {"X-Device-Id", caller},
                    {"Content-Type", "application/json"}};
    post.body = store::reconcile::write_request(request);
    auto answer = utils::http::perform(post);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->status, 200) << answer->body;
    auto read = store::reconcile::read_response_text(answer->body);
    ASSERT_TRUE(read.has_value());
    // Comparing an optional with a plain number is false when it is empty, so the case without a
    // limit expects more to be false.
    EXPECT_EQ(read->more, c.limit == uint64_t{1});
    EXPECT_EQ(!read->my_known_ids.empty(), c.ids);
  }
}

TEST(SlowSyncPass, AfterTheFirstPassDigestsFindWhatDiffersEvenBeyondOneAnswer) {
  SyncStudio a;
  SyncStudio b;
  testing::seat_each_other(a, b);
  std::string first = a.store().add_entry("2026-05-27T01:15:02+02:00");
  a.store().append(first, a.store().event("starred", "2026-05-27T03:00:00+00:00", {{"value", true}},
                                          a.id()));
  b.cycle();
  ASSERT_EQ(entry_ids(b), entry_ids(a));
  // The digest path depends on b remembering from the first pass that a can read summaries.
  // Without this check, the later passes could succeed by sending ids and prove nothing about
  // digests.
  ASSERT_TRUE(b.memory().reads_summaries(a.id()));

  // The surplus of 150 makes the pass need one full answer and one of exactly 150, which are the
  // two counts looked for in the log.
  const size_t more = store::reconcile::kMaxAnswerEntries + 150;
  {
    auto scope = db::WriteScope::begin(a.db());
    ASSERT_TRUE(scope.has_value());
    for (size_t i = 0; i < more; ++i) {
      // Each day takes 600 entries, ten hours of sixty minutes: index 661 gives day 2 at 01:01.
      // Day 30 is used up at 18000 entries.
      std::string stardate = fmt::format("2026-06-{:02}T{:02}:{:02}:00+00:00", 1 + i / 600,
                                         (i / 60) % 10, i % 60);
      std::string id = a.store().add_entry(stardate);
      // Written plainly: the ledger's own append syncs every line, which only slows the seeding.
      auto event = a.store().event("starred", stardate, {{"value", true}}, a.id());
      std::ofstream(a.store().dir(id) / "ledger.jsonl")
          << utils::json::dump(store::ledger::to_json(event)) << "\n";
    }
    ASSERT_TRUE(scope->commit().has_value());
  }
  testing::CapturedLog log;
  b.cycle();
  EXPECT_EQ(entry_ids(b), entry_ids(a));
  // The one extra is the entry exchanged in the first pass.
  EXPECT_EQ(entry_ids(b).size(), more + 1);
  std::string text = log.text();
  EXPECT_NE(text.find("received_payloads=" + std::to_string(store::reconcile::kMaxAnswerEntries)),
            std::string::npos)
      << text.substr(0, 2000);
  EXPECT_NE(text.find("received_payloads=150"), std::string::npos) << text.substr(0, 2000);

  // Both sides hold the same events now: each pass sends digests and nothing else.
  testing::CapturedLog quiet;
  a.cycle();
  b.cycle();
  EXPECT_NE(quiet.text().find("reconcile_sync: already in sync peer=" + a.id()), std::string::npos)
      << quiet.text();
  EXPECT_NE(quiet.text().find("reconcile_sync: already in sync peer=" + b.id()), std::string::npos)
      << quiet.text();
  EXPECT_EQ(quiet.text().find("pushed delta"), std::string::npos) << quiet.text();
}

}  // namespace
}  // namespace voruduv_studio::reconcile_sync

namespace voruduv_studio::store::content {
namespace {

TEST(Materialize, OneEntryThatCannotBeWrittenIsSkippedAndTheOthersGoOn) {
  testing::ReconcileStudio studio;
  auto remote = [&](const std::string& stardate) {
    std::string id = utils::new_uuid_v4();
    auto entry = testing::TestDb::new_entry(id, stardate);
    // The rows are inserted with no files behind them, and this status is what makes them
    // candidates for fetching.
    entry.upload_status = "remote";
    studio.test_db().insert(entry);
    return id;
  };
  std::string blocked = remote("2026-05-26T10:00:00+00:00");
  std::string fine = remote("2026-05-27T10:00:00+00:00");
  // A plain file where the first entry's directory belongs.
  auto dir = reconcile::entry_dir_of(blocked, "2026-05-26T10:00:00+00:00", studio.root()).value();
  std::filesystem::create_directories(dir.parent_path());
  // The stream is a temporary, so the file is closed and on disk before materializing starts. Only
  // the parent directories were created, which leaves this path free for the file.
  std::ofstream(dir) << "not a directory";

  auto candidates = fetch_candidates(studio.db());
  ASSERT_TRUE(candidates.has_value());
  ASSERT_EQ(candidates->size(), 2u);
  testing::CapturedLog log;
  // The source offers t1.txt and has nothing for other names, which is why the finished entry
  // lists t1 as its only pass.
  auto done = materialize_from_peer(studio.db(), studio.root(), *candidates,
                                    [](std::string_view, std::string_view file)
                                        -> std::optional<std::string> {
                                      if (file == "t1.txt") return std::string("words");
                                      return std::nullopt;
                                    });
  // One blocked entry does not turn the whole call into an error. It is left out of the result and
  // named in the log.
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].id, fine);
  EXPECT_EQ((*done)[0].passes, std::vector<std::string>{"t1"});
  EXPECT_NE(log.text().find("materialize: skipping entry entry=" + blocked), std::string::npos)
      << log.text();
  // Filling in files from a peer adds no events to the entry's ledger.
  EXPECT_EQ(studio.ledger(fine).size(), 0u);
}

}  // namespace
}  // namespace voruduv_studio::store::content
