#include "entry_notifier.h"

#include <gtest/gtest.h>

#include <chrono>

#include "callsign.h"
#include "transcribe_notify.h"

namespace voruduv_studio::entry_notifier {
namespace {

using namespace std::chrono_literals;
using Receiver = utils::Broadcast<Notice>::Receiver;
using Status = utils::Received<Notice>::Status;

constexpr auto kPatience = 10s;
constexpr std::string_view kStudioId = "0b9d5c1e-2f3a-4b5c-8d6e-7f8091a2b3c4";
constexpr std::string_view kEntryId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

Notice next(Receiver& receiver) {
  auto got = receiver.recv_for(kPatience);
  EXPECT_EQ(got.status, Status::kValue);
  return got.value.value_or(Notice{});
}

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
  EXPECT_EQ(phone.callsign, "daring-fleet");
  EXPECT_EQ(studio.node_kind, "studio");
  EXPECT_EQ(studio.callsign, "equatorial-swell");
  EXPECT_EQ(utils::json::dump(to_json(studio)),
            R"({"device_id":"abc","node_kind":"studio","callsign":"equatorial-swell"})");
}

TEST(EntryNotifier, ActivityDetailsAndFields) {
  EntryNotifier notifier{std::string(kStudioId)};
  auto receiver = notifier.subscribe();
  const auto phone = DeviceRef::phone("pixel-7");
  const auto peer = DeviceRef::studio("peer-studio");

  notifier.notify_job_stalled(kEntryId, "clean_t2", 3);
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
    EXPECT_EQ(event.dest, DeviceRef::studio(kStudioId));
    EXPECT_GT(event.at, 0);
  }
}

TEST(EntryNotifier, LogClearedSendsEntryNoticeThenBareActivity) {
  EntryNotifier notifier{std::string(kStudioId)};
  auto receiver = notifier.subscribe();
  notifier.notify_log_cleared();

  const Notice first = next(receiver);
  ASSERT_TRUE(std::holds_alternative<EntryNotice>(first));
  EXPECT_EQ(std::get<EntryNotice>(first).kind, EntryNoticeKind::kLogCleared);
  EXPECT_EQ(std::get<EntryNotice>(first).entry_id, "");
  const auto sse = to_server_sent_event(first);
  EXPECT_EQ(sse.event, "log-cleared");
  EXPECT_EQ(sse.data, "");

  const Notice second = next(receiver);
  ASSERT_TRUE(std::holds_alternative<ActivityEvent>(second));
  const auto& event = std::get<ActivityEvent>(second);
  const auto json = to_json(event);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "at", "dest"}));
  EXPECT_EQ(to_server_sent_event(second).event, "activity");
}

TEST(EntryNotifier, ServerSentFormsOfNotices) {
  EntryNotifier notifier{std::string(kStudioId)};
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
  event.at = 1764000000123;
  event.uuid = std::string(kEntryId);
  event.source = DeviceRef::phone("abc");
  event.dest = DeviceRef::studio("abc");
  event.detail = "x";
  EXPECT_EQ(to_server_sent_event(event).data,
            R"({"kind":"entry-arrived","at":1764000000123,"uuid":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
            R"("source":{"device_id":"abc","node_kind":"phone","callsign":"daring-fleet"},)"
            R"("dest":{"device_id":"abc","node_kind":"studio","callsign":"equatorial-swell"},)"
            R"("detail":"x"})");
}

TEST(EntryNotifier, SlowSubscriberIsToldWhatItLost) {
  EntryNotifier notifier{std::string(kStudioId)};
  auto receiver = notifier.subscribe();
  for (int i = 0; i < 130; ++i) notifier.notify_new_entry(std::to_string(i));
  auto lagged = receiver.recv_for(kPatience);
  ASSERT_EQ(lagged.status, Status::kLagged);
  EXPECT_EQ(lagged.missed, 2u);
  EXPECT_EQ(std::get<EntryNotice>(next(receiver)).entry_id, "2");
}

TEST(EntryNotifier, NoticesBeforeSubscribingAreNotReplayed) {
  EntryNotifier notifier{std::string(kStudioId)};
  notifier.notify_new_entry("early");
  notifier.notify_tier_complete(kEntryId, "t1");
  auto receiver = notifier.subscribe();
  EXPECT_EQ(receiver.recv_for(0ms).status, Status::kTimedOut);
}

TEST(TranscribeNotifier, CountsOnlyWhileSubscribed) {
  transcribe_notify::TranscribeNotifier notifier;
  notifier.notify();
  auto receiver = notifier.subscribe();
  EXPECT_EQ(receiver.recv_for(0ms).status, utils::Received<std::monostate>::Status::kTimedOut);
  for (size_t i = 0; i < transcribe_notify::kCapacity + 1; ++i) notifier.notify();
  auto lagged = receiver.recv_for(kPatience);
  EXPECT_EQ(lagged.status, utils::Received<std::monostate>::Status::kLagged);
  EXPECT_EQ(lagged.missed, 1u);
}

}  // namespace
}  // namespace voruduv_studio::entry_notifier
