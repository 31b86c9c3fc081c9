/*
 * Checks the life of a peer row: requested, granted, refused, revoked, seated or forgotten, and
 * which lookups see it at each stage. The tests call the store's functions on one connection and
 * then read the row whatever its status, because the ordinary lookups hide some states. Phones and
 * studios follow different rules: a phone's new request replaces its revoked row, while a seated
 * studio keeps its seat as a new request waits beside it. The address allocator is tested against
 * rows planted by SQL.
 */
#include "store/peers.h"

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace voruduv_studio::store::peers {
namespace {

using testing::TestDb;

// Two different tokens let two requests exist at once, so a test can show that acting on one
// leaves the other alone.
const std::string kToken(64, 'a');
const std::string kToken2(64, 'b');
const std::string kTime = "2026-01-02T03:04:05.000+00:00";

class PeersTest : public ::testing::Test {
 protected:
  db::Connection& db() { return test_db_.db(); }

  // Writes the row straight into the table, past the allocator and the pairing steps, so a test
  // can plant any address, even an unreadable one. The upload token is built from the id to differ
  // between rows.
  void active_phone(const std::string& id, const std::optional<std::string>& ip) {
    test_db_.exec(
        "INSERT INTO peers (device_id, status, upload_token, allowed_ip) VALUES (?, 'active', ?, ?)",
        id, "tok-" + id, ip);
  }

  // Folds success and failure into one string, so a single comparison covers either outcome.
  std::string allocate(std::string_view subnet = "10.100.0.0/24", uint8_t floor = 42) {
    auto ip = allocate_ip(db(), subnet, floor);
    return ip ? *ip : "error: " + ip.error().message();
  }

  // Finds the row whatever its status. If there is none, the failure is recorded and a blank Peer
  // returned, so the checks that follow do not dereference an empty result.
  Peer row(const std::string& id) {
    auto found = get_by_device_id_any_status(db(), id);
    EXPECT_TRUE(found.has_value() && found->has_value()) << id;
    return found && *found ? **found : Peer{};
  }

  TestDb test_db_;
};

TEST_F(PeersTest, AllocatorTakesTheLowestFreeAddressOfActiveRowsInTheSubnet) {
  EXPECT_EQ(allocate(), "10.100.0.42/32");
  // The prefix length may be left out; the bare base address gives the same result.
  EXPECT_EQ(allocate("10.100.0.0"), "10.100.0.42/32");
  active_phone("a", "10.100.0.42/32");
  active_phone("b", "10.100.0.44/32");
  // Ignored: no address, an unreadable one, another /24.
  active_phone("c", std::nullopt);
  active_phone("d", "not-an-ip");
  active_phone("e", "10.100.1.43/32");
  test_db_.exec(
      "INSERT INTO peers (device_id, status, allowed_ip) VALUES ('f', 'revoked', '10.100.0.43/32')");
  // Of the addresses from 42 up, active rows hold 42 and 44. The revoked row's 43 counts as free,
  // so the gap is filled before 45 is reached.
  EXPECT_EQ(allocate(), "10.100.0.43/32");
  active_phone("g", "10.100.0.43/32");
  EXPECT_EQ(allocate(), "10.100.0.45/32");
}

TEST_F(PeersTest, AllocatorFailures) {
  EXPECT_EQ(allocate("fd00::/64"), "error: invalid base IP in wg_subnet: fd00::/64");
  // The highest last octet handed out is 254, so a floor of 255 leaves nothing to try even in an
  // empty table.
  EXPECT_EQ(allocate("10.100.0.0/24", 255),
            "error: WG subnet 10.100.0.0/24 exhausted — no free IP with last octet ≥ 255");
  active_phone("a", "10.100.0.254/32");
  EXPECT_EQ(allocate("10.100.0.0/24", 254),
            "error: WG subnet 10.100.0.0/24 exhausted — no free IP with last octet ≥ 254");
  // The floor itself may be given out: 253 is free, though 254 above it is taken.
  EXPECT_EQ(allocate("10.100.0.0/24", 253), "10.100.0.253/32");
}

TEST_F(PeersTest, PendingRequestGrantedKeepsItsTokenButLeavesThePendingLookups) {
  ASSERT_TRUE(insert_pending(db(), "dev", std::string("Phone"), std::nullopt, kToken, kTime));
  auto pending = get_pending_by_token(db(), kToken);
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->device_label, "Phone");
  EXPECT_FALSE((*pending)->wg_pubkey.has_value());
  ASSERT_TRUE(get_pending_by_device_id(db(), "dev").value().has_value());
  // A waiting request shows up in the pending lookups only; the ordinary lookup by device id does
  // not find it until it is granted.
  EXPECT_FALSE(get_by_device_id(db(), "dev").value().has_value());

  auto granted = grant_pending(db(), kToken, std::string("key"), "upload", std::string("10.100.0.42/32"),
                               kTime);
  ASSERT_TRUE(granted.has_value()) << granted.error().message();
  EXPECT_EQ(granted->status, "active");
  EXPECT_EQ(granted->wg_pubkey, "key");
  EXPECT_EQ(granted->upload_token, "upload");
  EXPECT_EQ(granted->allowed_ip, "10.100.0.42/32");
  EXPECT_EQ(granted->paired_at, kTime);
  // The caller passes the pairing time, which is compared exactly. No approval time is passed, so
  // only its presence can be checked.
  EXPECT_TRUE(granted->approved_at.has_value());
  EXPECT_EQ(granted->pending_token, kToken);

  EXPECT_FALSE(get_pending_by_token(db(), kToken).value().has_value());
  // The granted row keeps its token, so get_by_pending_token still finds it after the pending
  // lookup has stopped doing so.
  EXPECT_TRUE(get_by_pending_token(db(), kToken).value().has_value());
  EXPECT_TRUE(get_by_device_id(db(), "dev").value().has_value());
  EXPECT_TRUE(get_by_wg_pubkey(db(), "key").value().has_value());
  ASSERT_EQ(list_active(db()).value().size(), 1u);
}

TEST_F(PeersTest, GrantOfAnUnknownTokenFailsAsNotFoundAndChangesNothing) {
  auto granted = grant_pending(db(), kToken, std::nullopt, "upload", std::nullopt, kTime);
  ASSERT_FALSE(granted.has_value());
  EXPECT_EQ(granted.error().kind(), ErrorKind::kNotFound);
  // The failed grant must not leave a transaction open, or later writes on this connection would
  // fall inside it.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(test_db_.scalar("SELECT count(*) FROM peers"), "0");
}

TEST_F(PeersTest, RepeatedRequestReplacesARevokedRowWhole) {
  active_phone("dev", "10.100.0.42/32");
  ASSERT_TRUE(revoke_peer(db(), "dev"));
  EXPECT_EQ(row("dev").status, "revoked");
  EXPECT_TRUE(row("dev").revoked_at.has_value());
  EXPECT_FALSE(get_by_device_id(db(), "dev").value().has_value());

  ASSERT_TRUE(insert_pending(db(), "dev", std::nullopt, std::string("key"), kToken, kTime));
  Peer p = row("dev");
  EXPECT_EQ(p.status, "pending");
  // A single value left over from the revoked row would make this fail. The old upload token and
  // address must not pass to a request that nobody has granted yet.
  EXPECT_FALSE(p.revoked_at || p.upload_token || p.allowed_ip);
  EXPECT_EQ(p.requested_at, kTime);
}

TEST_F(PeersTest, UpdatesOfUnknownKeysSucceedAndChangeNothing) {
  active_phone("dev", std::nullopt);
  // Success here means only that the statement ran. A caller cannot learn from it whether a row
  // matched.
  EXPECT_TRUE(refuse_pending(db(), kToken));
  EXPECT_TRUE(revoke_peer(db(), "nobody"));
  EXPECT_TRUE(update_last_seen(db(), "nobody"));
  EXPECT_EQ(row("dev").status, "active");

  ASSERT_TRUE(insert_pending(db(), "other", std::nullopt, std::nullopt, kToken, kTime));
  ASSERT_TRUE(refuse_pending(db(), kToken));
  // Refusing marks the row as denied and dates it, but does not delete it.
  EXPECT_EQ(row("other").status, "denied");
  EXPECT_TRUE(row("other").denied_at.has_value());
  ASSERT_TRUE(update_last_seen(db(), "dev"));
  EXPECT_TRUE(row("dev").last_seen_at.has_value());
}

TEST_F(PeersTest, SeatedStudioKeepsItsOutboundTokenThroughAComeAboardRequest) {
  // Seating a pending studio row activates it without an upload token of ours.
  ASSERT_TRUE(insert_come_aboard_pending(db(), "studio", std::string("Left"), "http://a:1",
                                         kToken, kTime));
  // The row already exists, so seating updates it: the token and the base URL are replaced, while
  // the label given here is ignored in favour of the stored one.
  ASSERT_TRUE(seat_studio_outbound_peer(db(), "studio", std::string("Other label"), "out-1",
                                        "http://b:2"));
  Peer seated = row("studio");
  EXPECT_EQ(seated.status, "active");
  EXPECT_EQ(seated.node_kind, "studio");
  EXPECT_FALSE(seated.upload_token.has_value());
  EXPECT_EQ(seated.outbound_token, "out-1");
  EXPECT_EQ(seated.peer_base_url, "http://b:2");
  EXPECT_EQ(seated.device_label, "Left");  // the label stays

  // Its request to come aboard leaves it seated, with the outbound token and the base URL the
  // seat recorded, and waits for a decision like any other.
  ASSERT_TRUE(insert_come_aboard_pending(db(), "studio", std::string("New"), "http://evil:9",
                                         kToken2, kTime));
  // The row is active and waiting at once. The request adds only its token and time; the label and
  // the URL it sent are not taken over.
  Peer asked = row("studio");
  EXPECT_EQ(asked.status, "active");
  EXPECT_EQ(asked.pending_token, kToken2);
  EXPECT_EQ(asked.outbound_token, "out-1");
  EXPECT_EQ(asked.peer_base_url, "http://b:2");
  EXPECT_EQ(asked.device_label, "Left");
  // The pending lookups therefore cannot go by status alone, as this row is active and must still
  // be found.
  auto waiting = get_pending_by_token(db(), kToken2);
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ((*waiting)->device_id, "studio");
  ASSERT_EQ(list_pending(db())->size(), 1u);

  // Refused, the request stops waiting and the studio stays seated.
  ASSERT_TRUE(refuse_pending(db(), kToken2));
  Peer refused = row("studio");
  EXPECT_EQ(refused.status, "active");
  EXPECT_EQ(refused.outbound_token, "out-1");
  // With the status staying active, denied_at is what tells a refused request from a waiting one.
  EXPECT_TRUE(refused.denied_at.has_value());
  EXPECT_FALSE(*get_pending_by_token(db(), kToken2));
  EXPECT_TRUE(list_pending(db())->empty());

  // Forgotten, it loses only the request.
  ASSERT_TRUE(forget_request(db(), kToken2));
  Peer forgotten = row("studio");
  EXPECT_EQ(forgotten.status, "active");
  EXPECT_EQ(forgotten.outbound_token, "out-1");
  EXPECT_FALSE(forgotten.pending_token || forgotten.requested_at || forgotten.denied_at);
}

TEST_F(PeersTest, ForgettingARequestDeletesOnlyPendingAndDeniedRows) {
  ASSERT_TRUE(insert_pending(db(), "waiting", std::nullopt, std::nullopt, kToken, kTime));
  ASSERT_TRUE(insert_pending(db(), "granted", std::nullopt, std::nullopt, kToken2, kTime));
  ASSERT_TRUE(grant_pending(db(), kToken2, std::nullopt, "up", std::nullopt, kTime));
  ASSERT_TRUE(forget_request(db(), kToken));
  // This token belongs to a granted phone. The call succeeds but leaves the row and its token in
  // place, where the waiting row above is deleted.
  ASSERT_TRUE(forget_request(db(), kToken2));
  EXPECT_FALSE(*get_by_device_id_any_status(db(), "waiting"));
  EXPECT_EQ(row("granted").status, "active");
  EXPECT_EQ(row("granted").pending_token, kToken2);
}

TEST_F(PeersTest, SeatInsertsAnOutboundOnlyRowAndComeAboardReplacesOtherRows) {
  ASSERT_TRUE(seat_studio_outbound_peer(db(), "s", std::nullopt, "out", "http://s:1"));
  Peer seated = row("s");
  EXPECT_EQ(seated.status, "active");
  // With no earlier request, seating inserts the row itself and dates the pairing; the missing
  // label stays empty.
  EXPECT_TRUE(seated.paired_at.has_value());
  EXPECT_FALSE(seated.device_label.has_value());

  // A revoked studio row is replaced; its base URL stays, its tokens go.
  ASSERT_TRUE(revoke_peer(db(), "s"));
  ASSERT_TRUE(insert_come_aboard_pending(db(), "s", std::string("S"), "http://other:2", kToken,
                                         kTime));
  Peer replaced = row("s");
  EXPECT_EQ(replaced.status, "pending");
  // The revoked studio has to be decided on anew, so nothing of its old seat remains except the
  // base URL.
  EXPECT_FALSE(replaced.outbound_token || replaced.revoked_at || replaced.paired_at);
  EXPECT_EQ(replaced.peer_base_url, "http://s:1");

  // A new id takes the URL it sent.
  ASSERT_TRUE(insert_come_aboard_pending(db(), "n", std::nullopt, "http://n:3", kToken2, kTime));
  EXPECT_EQ(row("n").peer_base_url, "http://n:3");
  EXPECT_EQ(row("n").node_kind, "studio");
}

TEST_F(PeersTest, TwoStatementWritesJoinACallersTransaction) {
  {
    auto outer = db::Transaction::begin(db());
    ASSERT_TRUE(outer.has_value());
    ASSERT_TRUE(seat_studio_outbound_peer(db(), "s", std::nullopt, "out", "http://s:1"));
    // The seat ran inside the caller's transaction and did not commit it. Had it committed on its
    // own, the row would outlive the rollback below.
    EXPECT_TRUE(db().in_transaction());
  }  // rolled back
  EXPECT_EQ(test_db_.scalar("SELECT count(*) FROM peers"), "0");
}

TEST_F(PeersTest, PendingListIsOldestFirst) {
  ASSERT_TRUE(insert_pending(db(), "late", std::nullopt, std::nullopt, kToken,
                             "2026-01-02T00:00:00+00:00"));
  // The earlier request is inserted second, so a list in insertion order would come out the wrong
  // way round.
  ASSERT_TRUE(insert_pending(db(), "early", std::nullopt, std::nullopt, kToken2,
                             "2026-01-01T00:00:00+00:00"));
  active_phone("x", std::nullopt);
  auto pending = list_pending(db());
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].device_id, "early");
  EXPECT_EQ((*pending)[1].device_id, "late");
}

}  // namespace
}  // namespace voruduv_studio::store::peers
