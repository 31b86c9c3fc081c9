/*
 * Follows notices from EntryNotifier to its subscribers and, for activities, into the activity_log
 * table. Entry notices are only broadcast; an activity is stored first and then broadcast, and it
 * is broadcast even when storing fails. A test that reads notices subscribes before it notifies,
 * because earlier ones are not replayed. The helpers next and next_activity each take one notice
 * off the receiver, so their calls must follow the number and order of the notices sent.
 */
#include "entry_notifier.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "store/activity_log.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "transcribe_notify.h"

namespace voruduv_studio::entry_notifier {
namespace {

using namespace std::chrono_literals;
using Receiver = utils::Broadcast<Notice>::Receiver;
using Status = utils::Received<Notice>::Status;

constexpr auto kPatience = 10s;
constexpr std::string_view kStudioId = "0b9d5c1e-2f3a-4b5c-8d6e-7f8091a2b3c4";
constexpr std::string_view kEntryId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A time-out or a lag report counts as a failure, but the test runs on with an empty Notice, so
// the caller needs no check of its own.
Notice next(Receiver& receiver) {
  auto got = receiver.recv_for(kPatience);
  EXPECT_EQ(got.status, Status::kValue);
  return got.value.value_or(Notice{});
}

// A notifier on a freshly migrated database in a temporary directory.
class EntryNotifierTest : public ::testing::Test {
 protected:
  // The work is done here and not in a constructor because ASSERT_TRUE returns from the function,
  // which a constructor does not allow.
  void SetUp() override {
    auto pool = db::open((dir_ / "voruduv.db").string());
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_.emplace(std::move(*pool));
    notifier_.emplace(EntryNotifier::with_pool(*pool_, std::string(kStudioId)));
  }

  // Reads at most 500 rows. A failed checkout or read is recorded as a test failure and gives an
  // empty list.
  std::vector<store::activity_log::ActivityRow> stored() {
    auto lease = pool_->checkout();
    EXPECT_TRUE(lease.has_value());
    if (!lease) return {};
    auto rows = store::activity_log::read_page(**lease, std::nullopt, 500);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    return rows.value_or(std::vector<store::activity_log::ActivityRow>{});
  }

  // Members are destroyed in reverse order, so the notifier goes before the pool it was built on,
  // and the pool before the directory that holds its database. Keep this order.
  testing::TempDir dir_;
  std::optional<db::DbPool> pool_;
  std::optional<EntryNotifier> notifier_;
};

// The notice is used up even when it is of the other type; the caller then gets a default event
// along with the recorded failure.
ActivityEvent next_activity(Receiver& receiver) {
  Notice notice = next(receiver);
  EXPECT_TRUE(std::holds_alternative<ActivityEvent>(notice));
  auto* event = std::get_if<ActivityEvent>(&notice);
  return event ? *event : ActivityEvent{};
}

TEST(DeviceRef, KindByteSeparatesPhoneFromStudio) {
  const auto phone = DeviceRef::phone("abc");
  const auto studio = DeviceRef::studio("abc");
  EXPECT_EQ(phone.node_kind, "phone");
  // The same names that callsign_test.cpp expects for "abc", so the id reaches derive unchanged
  // and the kind makes the difference.
  EXPECT_EQ(phone.callsign, "daring-fleet");
  EXPECT_EQ(studio.node_kind, "studio");
  EXPECT_EQ(studio.callsign, "equatorial-swell");
  EXPECT_EQ(utils::json::dump(to_json(studio)),
            R"({"device_id":"abc","node_kind":"studio","callsign":"equatorial-swell"})");
}

TEST_F(EntryNotifierTest, ActivityDetailsAndFields) {
  const EntryNotifier& notifier = *notifier_;
  auto receiver = notifier.subscribe();
  const auto phone = DeviceRef::phone("pixel-7");
  const auto peer = DeviceRef::studio("peer-studio");

  notifier.notify_job_stalled(kEntryId, "clean_t2", 3);
  // The counts 1, 0 and 2 cover the plural: only 1 gives "entry", while 0 gives "0 entries".
  notifier.notify_fleet_synced(peer, 1);
  notifier.notify_fleet_synced(peer, 0);
  notifier.notify_fleet_synced(peer, 2);
  notifier.notify_entry_arrived(kEntryId, phone);
  notifier.notify_tier_complete(kEntryId, "t2");
  notifier.notify_tier_materialized(kEntryId, "action_items", peer);
  notifier.notify_tier_materialized(kEntryId, "t1", std::nullopt);

  struct Expected {
    ActivityKind kind;
    std::optional<std::string> uuid;
    std::optional<DeviceRef> source;
    std::optional<std::string> detail;
  };
  const std::string id(kEntryId);
  // Paired by position with the eight calls above, so a new call needs its row at the same place.
  // The stalled job joins its name and count with a bar: "clean_t2" and 3 become "clean_t2|3".
  const Expected expected[] = {
      {ActivityKind::kJobStalled, id, std::nullopt, "clean_t2|3"},
      {ActivityKind::kFleetSynced, std::nullopt, peer, "1 entry"},
      {ActivityKind::kFleetSynced, std::nullopt, peer, "0 entries"},
      {ActivityKind::kFleetSynced, std::nullopt, peer, "2 entries"},
      {ActivityKind::kEntryArrived, id, phone, std::nullopt},
      {ActivityKind::kTierComplete, id, std::nullopt, "t2"},
      {ActivityKind::kTierMaterialized, id, peer, "action_items"},
      {ActivityKind::kTierMaterialized, id, std::nullopt, "t1"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(std::string(kind_text(e.kind)) + " " + e.detail.value_or("-"));
    const ActivityEvent event = next_activity(receiver);
    EXPECT_EQ(event.kind, e.kind);
    EXPECT_EQ(event.uuid, e.uuid);
    EXPECT_EQ(event.source, e.source);
    EXPECT_EQ(event.detail, e.detail);
    // The destination is the studio the notifier was built for, whatever the source is.
    EXPECT_EQ(event.dest, DeviceRef::studio(kStudioId));
    EXPECT_GT(event.at, 0);
  }
}

TEST_F(EntryNotifierTest, LogClearedSendsEntryNoticeThenBareActivity) {
  const EntryNotifier& notifier = *notifier_;
  auto receiver = notifier.subscribe();
  notifier.notify_log_cleared();

  const Notice first = next(receiver);
  ASSERT_TRUE(std::holds_alternative<EntryNotice>(first));
  EXPECT_EQ(std::get<EntryNotice>(first).kind, EntryNoticeKind::kLogCleared);
  // Clearing the log concerns no single entry, so the id is empty, and so is the data of the event
  // sent to clients.
  EXPECT_EQ(std::get<EntryNotice>(first).entry_id, "");
  const auto sse = to_server_sent_event(first);
  EXPECT_EQ(sse.event, "log-cleared");
  EXPECT_EQ(sse.data, "");

  const Notice second = next(receiver);
  ASSERT_TRUE(std::holds_alternative<ActivityEvent>(second));
  const auto& event = std::get<ActivityEvent>(second);
  const auto json = to_json(event);
  std::vector<std::string> keys;
  for (const auto& item : json.items())
    keys.push_back(item.key());
  // Unset uuid, source and detail are left out of the JSON instead of being written as null. The
  // comparison also fixes the order of the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "at", "dest"}));
  EXPECT_EQ(to_server_sent_event(second).event, "activity");
}

TEST_F(EntryNotifierTest, ServerSentFormsOfNotices) {
  const EntryNotifier& notifier = *notifier_;
  auto receiver = notifier.subscribe();
  notifier.notify_new_entry(kEntryId);
  notifier.notify_entry_updated(kEntryId);
  for (std::string_view name : {"new-entry", "entry-updated"}) {
    const auto sse = to_server_sent_event(next(receiver));
    EXPECT_EQ(sse.event, name);
    EXPECT_EQ(sse.data, kEntryId);
  }

  ActivityEvent event;
  event.kind = ActivityKind::kEntryArrived;
  // A fixed time lets the whole text be compared, including field order. Source and destination
  // share the id "abc" and still get different callsigns, because their kinds differ.
  event.at = 1764000000123;
  event.uuid = std::string(kEntryId);
  event.source = DeviceRef::phone("abc");
  event.dest = DeviceRef::studio("abc");
  event.detail = "x";
  EXPECT_EQ(
      to_server_sent_event(event).data,
      R"({"kind":"entry-arrived","at":1764000000123,"uuid":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
      R"("source":{"device_id":"abc","node_kind":"phone","callsign":"daring-fleet"},)"
      R"("dest":{"device_id":"abc","node_kind":"studio","callsign":"equatorial-swell"},)"
      R"("detail":"x"})");
}

TEST_F(EntryNotifierTest, SlowSubscriberIsToldWhatItLost) {
  const EntryNotifier& notifier = *notifier_;
  auto receiver = notifier.subscribe();
  for (int i = 0; i < 130; ++i)
    notifier.notify_new_entry(std::to_string(i));
  auto lagged = receiver.recv_for(kPatience);
  ASSERT_EQ(lagged.status, Status::kLagged);
  // Of 130 notices the channel keeps the last 128, so "0" and "1" are lost and "2" is the first
  // one still readable.
  EXPECT_EQ(lagged.missed, 2u);
  EXPECT_EQ(std::get<EntryNotice>(next(receiver)).entry_id, "2");
}

TEST_F(EntryNotifierTest, NoticesBeforeSubscribingAreNotReplayed) {
  const EntryNotifier& notifier = *notifier_;
  notifier.notify_new_entry("early");
  // This one is an activity and so goes to the table as well, yet a later subscriber does not
  // receive it from there.
  notifier.notify_tier_complete(kEntryId, "t1");
  auto receiver = notifier.subscribe();
  EXPECT_EQ(receiver.recv_for(0ms).status, Status::kTimedOut);
}

TEST_F(EntryNotifierTest, ActivitiesAreStoredBeforeBroadcastEntryNoticesNever) {
  auto receiver = notifier_->subscribe();
  notifier_->notify_new_entry(kEntryId);
  notifier_->notify_entry_updated(kEntryId);
  notifier_->notify_entry_arrived(kEntryId, DeviceRef::phone("pixel-7"));
  // Skips the two entry notices sent ahead of the arrival. They leave no rows, which is why
  // exactly one is expected below.
  next(receiver);
  next(receiver);
  const ActivityEvent event = next_activity(receiver);

  // Received means stored already: the row is there the moment the broadcast arrives.
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "entry-arrived");
  // The stored row and the broadcast event must carry the same time, not two separate readings of
  // the clock.
  EXPECT_EQ(rows[0].at, event.at);
  EXPECT_EQ(rows[0].uuid, std::string(kEntryId));
  EXPECT_EQ(rows[0].detail, std::nullopt);
  EXPECT_EQ(rows[0].source_device_id, "pixel-7");
  EXPECT_EQ(rows[0].source_node_kind, "phone");
}

TEST_F(EntryNotifierTest, NoConnectionIsLoggedAndTheEventStillSent) {
  db::PoolOptions options;
  // With a single connection, which the test itself holds, the notifier's checkout must give up
  // after 50 ms.
  options.size = 1;
  options.checkout_wait = std::chrono::milliseconds(50);
  auto pool = db::open((dir_ / "voruduv.db").string(), options);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  const auto notifier = EntryNotifier::with_pool(*pool, std::string(kStudioId));
  auto receiver = notifier.subscribe();
  auto held = pool->checkout();
  ASSERT_TRUE(held.has_value());

  testing::CapturedLog log;
  notifier.notify_tier_complete(kEntryId, "t1");
  EXPECT_EQ(next_activity(receiver).kind, ActivityKind::kTierComplete);
  // Storing is tried before the broadcast, so the warning is already in the log once the event has
  // been received.
  EXPECT_NE(log.text().find("warning activity_log: no db conn error=\"timed out waiting for "
                            "connection\""),
            std::string::npos)
      << log.text();
}

// A writer holding the database past the busy time-out delays the line; it is not lost.
TEST_F(EntryNotifierTest, AnArrivalWaitsOutALockedDatabase) {
  auto writer = db::open((dir_ / "voruduv.db").string());
  ASSERT_TRUE(writer.has_value());
  auto lease = writer->checkout();
  ASSERT_TRUE(lease.has_value());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. The separate pool
  // makes this a different connection from the notifier's, so the two really compete.
  ASSERT_TRUE((*lease)->execute("BEGIN IMMEDIATE").has_value());
  testing::CapturedLog log;
  // Runs on its own thread because the call blocks until the lock is released further down.
  std::thread arrival([&] { notifier_->notify_entry_arrived(kEntryId, DeviceRef::studio("s-2")); });
  // Longer than one busy time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  // Ends the transaction and frees the lock. The join then makes sure that the notifier has
  // finished before the rows are read.
  ASSERT_TRUE((*lease)->execute("COMMIT").has_value());
  arrival.join();
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u) << log.text();
  EXPECT_EQ(rows[0].kind, "entry-arrived");
  EXPECT_EQ(log.text().find("persist failed"), std::string::npos) << log.text();
}

TEST_F(EntryNotifierTest, FailedAppendIsLoggedAndTheEventStillSent) {
  {
    auto lease = pool_->checkout();
    ASSERT_TRUE(lease.has_value());
    // The inner scope gives the connection back before the notifier needs one. The pool still
    // works, so this reaches the failing insert, not the failing checkout.
    ASSERT_TRUE((*lease)->execute("DROP TABLE activity_log").has_value());
  }
  auto receiver = notifier_->subscribe();
  testing::CapturedLog log;
  notifier_->notify_job_stalled(kEntryId, "transcribe", 5);
  EXPECT_EQ(next_activity(receiver).detail, "transcribe|5");
  EXPECT_NE(log.text().find("warning activity_log persist failed error=\"inserting activity_log "
                            "row: no such table: activity_log\" kind=job-stalled"),
            std::string::npos)
      << log.text();
}

TEST(TranscribeNotifier, CountsOnlyWhileSubscribed) {
  transcribe_notify::TranscribeNotifier notifier;
  notifier.notify();
  auto receiver = notifier.subscribe();
  EXPECT_EQ(receiver.recv_for(0ms).status, utils::Received<std::monostate>::Status::kTimedOut);
  // One more than the capacity loses exactly one. Had the call made before subscribing counted
  // too, missed would be 2.
  for (size_t i = 0; i < transcribe_notify::kCapacity + 1; ++i)
    notifier.notify();
  auto lagged = receiver.recv_for(kPatience);
  EXPECT_EQ(lagged.status, utils::Received<std::monostate>::Status::kLagged);
  EXPECT_EQ(lagged.missed, 1u);
}

}  // namespace
}  // namespace voruduv_studio::entry_notifier
