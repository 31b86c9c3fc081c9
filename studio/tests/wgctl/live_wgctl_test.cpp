/*
 * Runs LiveWgCtl against a fake wg tool that replies from files in its own directory and logs the
 * arguments of each run. A test sets the replies with answer, calls the controller, then compares
 * the result, the error text or the logged runs. Replies stay in force until they are replaced or
 * their file is removed, so the order of steps inside a test matters. Reads work in advisory mode
 * too, while changes are then checked but not run.
 */
#include <gtest/gtest.h>

#include "fakes/fake_wg.h"
#include "wgctl/live_wgctl.h"

namespace voruduv_studio::wgctl {
namespace {

using Args = std::vector<std::string>;

TEST(LiveWgCtl, ReadsTheTrimmedPublicKeyWithAnArgumentVector) {
  testing::FakeWg fake;
  fake.answer("public-key", "  abcKEY= \n");
  LiveWgCtl ctl("wg0; rm -rf x", false);
  auto key = ctl.studio_pubkey();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(*key, "abcKEY=");
  // The interface name arrives as one argument, spaces and semicolon included, which shows that no
  // shell has split or run it.
  EXPECT_EQ(fake.runs(), (std::vector<Args>{{"show", "wg0; rm -rf x", "public-key"}}));
}

TEST(LiveWgCtl, PublicKeyFailures) {
  testing::FakeWg fake;
  LiveWgCtl ctl("wg0", false);
  // A lone newline trims to nothing, and an empty key is reported as an error although the tool
  // succeeded.
  fake.answer("public-key", "\n");
  EXPECT_EQ(ctl.studio_pubkey().error().message(), "wg show wg0 public-key returned empty output");

  // The empty key reply is still in place, so this also shows that the exit code is judged before
  // the output.
  fake.answer("exit", "1");
  fake.answer("stderr", "Unable to access interface: No such device\n");
  EXPECT_EQ(ctl.studio_pubkey().error().message(),
            "wg show wg0 public-key failed (exit Some(1)): Unable to access interface: No such "
            "device\n");

  // A bad byte in stderr is replaced by U+FFFD, the bytes EF BF BD, so that the message stays
  // valid UTF-8.
  fake.answer("stderr", "bad \xff byte");
  EXPECT_EQ(ctl.studio_pubkey().error().message(),
            "wg show wg0 public-key failed (exit Some(1)): bad \xEF\xBF\xBD byte");

  // The earlier exit code and stderr have to go first, or they would mix with the death by signal.
  // A child killed by a signal has no exit code, hence None.
  std::filesystem::remove(fake.dir() / "exit");
  std::filesystem::remove(fake.dir() / "stderr");
  fake.answer("signal", "");
  EXPECT_EQ(ctl.studio_pubkey().error().message(), "wg show wg0 public-key failed (exit None): ");

  std::filesystem::remove(fake.dir() / "signal");
  // Unlike stderr, a key that is not UTF-8 is refused and not repaired.
  fake.answer("public-key", "\xff\xfe\n");
  EXPECT_TRUE(ctl.studio_pubkey().error().message().starts_with("wg pubkey output is not UTF-8: "));
}

TEST(LiveWgCtl, MissingToolIsAnExecFailure) {
  testing::FakeWg fake;
  std::filesystem::remove(fake.dir() / "bin/wg");
  // PATH is cut down to the now empty directory so that a wg installed on the machine cannot be
  // found instead.
  setenv("PATH", (fake.dir() / "bin").c_str(), 1);
  LiveWgCtl ctl("wg0", false);
  auto key = ctl.studio_pubkey();
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().message().starts_with("exec 'wg show wg0 public-key': No such file"))
      << key.error().message();
}

TEST(LiveWgCtl, PeersParseTheDumpAfterItsFirstLine) {
  testing::FakeWg fake;
  // Fields are split at tabs: the first is the key and the fourth holds the allowed addresses. The
  // line with two fields is skipped, so five lines after the first give four peers. Both (none)
  // and an empty field mean no addresses, but the gap in a,,b is kept as an empty entry.
  fake.answer("dump",
              "PRIVATEKEY\tPUBKEY\t51820\toff\n"
              "peerA=\t(none)\t1.2.3.4:5\t10.0.0.2/32, 10.0.1.0/24\t0\t0\t0\t25\r\n"
              "peerB=\t(none)\t(none)\t(none)\t0\t0\t0\toff\n"
              "short\tline\n"
              "peerC=\t(none)\t(none)\t\n"
              "peerD=\t(none)\t(none)\ta,,b");
  LiveWgCtl ctl("wg0", true);
  auto peers = ctl.peers();
  ASSERT_TRUE(peers.has_value()) << peers.error().message();
  ASSERT_EQ(peers->size(), 4u);
  EXPECT_EQ((*peers)[0].public_key, "peerA=");
  EXPECT_EQ((*peers)[0].allowed_ips, (Args{"10.0.0.2/32", "10.0.1.0/24"}));
  EXPECT_TRUE((*peers)[1].allowed_ips.empty());
  EXPECT_TRUE((*peers)[2].allowed_ips.empty());
  EXPECT_EQ((*peers)[3].allowed_ips, (Args{"a", "", "b"}));
  EXPECT_EQ(fake.runs(), (std::vector<Args>{{"show", "wg0", "dump"}}));
}

TEST(LiveWgCtl, DumpOfOnlyTheInterfaceLineHasNoPeers) {
  EXPECT_TRUE(parse_dump("PRIV\tPUB\t51820\toff\n").empty());
  // The first line is dropped by position, even when it looks like a peer.
  EXPECT_TRUE(parse_dump("peer=\t(none)\t(none)\t10.0.0.2/32\n").empty());
}

const std::string kKey = std::string(43, 'K') + "=";

TEST(LiveWgCtl, ChangesRunUnlessAdvisory) {
  testing::FakeWg fake;
  LiveWgCtl live("wg0", false);
  ASSERT_TRUE(live.add_peer(kKey, "10.0.0.9/32", 0).has_value());
  ASSERT_TRUE(live.remove_peer(kKey).has_value());
  EXPECT_EQ(fake.runs(),
            (std::vector<Args>{
                {"set", "wg0", "peer", kKey, "allowed-ips", "10.0.0.9/32", "persistent-keepalive", "0"},
                {"set", "wg0", "peer", kKey, "remove"}}));

  fake.answer("exit", "2");
  fake.answer("stderr", "bad key");
  EXPECT_EQ(live.add_peer(kKey, "10.0.0.9/32", 25).error().message(),
            "wg set peer add failed (exit Some(2)): bad key");
  EXPECT_EQ(live.remove_peer(kKey).error().message(),
            "wg set peer remove failed (exit Some(2)): bad key");

  // Removing the log clears the runs recorded so far, so that an empty list afterwards speaks for
  // the advisory controller alone.
  std::filesystem::remove(fake.dir() / "log");
  LiveWgCtl advisory("wg0", true);
  EXPECT_TRUE(advisory.add_peer(kKey, "10.0.0.9/32", 25).has_value());
  EXPECT_TRUE(advisory.remove_peer(kKey).has_value());
  EXPECT_TRUE(fake.runs().empty());
}

TEST(LiveWgCtl, MalformedKeysAndAddressesNeverReachTheTool) {
  testing::FakeWg fake;
  for (bool advisory : {false, true}) {
    LiveWgCtl live("wg0", advisory);
    struct Case {
      std::string key;
      std::string ip;
      std::string error;
    };
    // The third key is 23 characters of option text padded with 21 more to 44. It passes the
    // length check and is stopped by the alphabet, so it cannot reach the tool as an option.
    const std::vector<Case> cases = {
        {"KEY=", "10.0.0.9/32", "checking wg public key: expected 44-char base64, got 4 chars"},
        {std::string(43, '-') + "=", "10.0.0.9/32", "checking wg public key: invalid base64 char: -"},
        {"--allowed-ips=0.0.0.0/0" + std::string(21, 'A'), "10.0.0.9/32",
         "checking wg public key: invalid base64 char: -"},
        {kKey, "0.0.0.0/0", "checking allowed ip: expected an IPv4 address followed by /32"},
        {kKey, "10.0.0.9/32,0.0.0.0/0",
         "checking allowed ip: expected an IPv4 address followed by /32"},
        {kKey, "10.0.0.9", "checking allowed ip: expected an IPv4 address followed by /32"},
    };
    for (const Case& c : cases) {
      auto added = live.add_peer(c.key, c.ip, 25);
      ASSERT_FALSE(added.has_value()) << c.key << " " << c.ip;
      EXPECT_EQ(added.error().message(), c.error);
    }
    EXPECT_EQ(live.remove_peer("KEY=").error().message(),
              "checking wg public key: expected 44-char base64, got 4 chars");
  }
  EXPECT_TRUE(fake.runs().empty());
}

}  // namespace
}  // namespace voruduv_studio::wgctl
