/*
 * Checks token hashing, token comparison and the verdict on a device that presents an upload
 * token. The plain tests call the functions directly, while the fixture fills a peers table that
 * verify_upload_token reads. The row picks the secret that counts: an active device is held to its
 * own token, and a revoked, pending or unknown one is measured against the studio's token. A
 * database failure comes back as an error, apart from any verdict.
 */
#include "auth.h"

#include <cctype>

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace voruduv_studio::auth {
namespace {

TEST(HashToken, IsStableAndSpreadsOneByteChanges) {
  EXPECT_EQ(hash_token("secret-token"), hash_token("secret-token"));
  TokenHash a = hash_token("secret-token");
  TokenHash b = hash_token("secret-tokeo");
  int equal_bytes = 0;
  for (size_t i = 0; i < a.size(); ++i)
    equal_bytes += a[i] == b[i] ? 1 : 0;
  // Unrelated hashes still agree at about one byte position in 256 by chance, so the bound leaves
  // room for a few matches.
  EXPECT_LT(equal_bytes, 8);
}

TEST(CompareTokens, ExactBytesOnly) {
  EXPECT_TRUE(compare_tokens("abc", "abc"));
  EXPECT_FALSE(compare_tokens("abc", "abc "));
  EXPECT_FALSE(compare_tokens("abc", "ABC"));
  EXPECT_FALSE(compare_tokens("", "abc"));
  // Emptiness is no special case here, so a caller that must refuse an empty token has to do so
  // itself.
  EXPECT_TRUE(compare_tokens("", ""));
}

TEST(CompareTokenToHash, RefusesStoredHashesOfWrongLength) {
  TokenHash good = hash_token("tok");
  EXPECT_TRUE(compare_token_to_hash("tok", good));
  EXPECT_FALSE(compare_token_to_hash("tok2", good));
  std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  std::vector<uint8_t> longer(good.begin(), good.end());
  // The longer hash begins with all the right bytes, so a comparison that stopped at the expected
  // length would accept it.
  longer.push_back(0);
  EXPECT_FALSE(compare_token_to_hash("tok", shorter));
  EXPECT_FALSE(compare_token_to_hash("tok", longer));
}

class VerifyUploadToken : public ::testing::Test {
 protected:
  VerifyUploadToken() {
    add("phone-active", "active", std::string("phone-secret"));
    add("phone-no-token", "active", std::nullopt);
    add("phone-revoked", "revoked", std::string("old-secret"));
    add("phone-pending", "pending", std::nullopt);
    add("phone-digest", "active", stored_token_digest("digest-secret"));
    std::string upper = stored_token_digest("digest-secret");
    // Starts after the 7 characters of "sha256:", so the prefix keeps its case and only the hex
    // digits change.
    for (size_t i = 7; i < upper.size(); ++i) {
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    add("phone-digest-upper", "active", upper);
  }

  void add(const std::string& device, const std::string& status,
           const std::optional<std::string>& token) {
    db_.exec("INSERT INTO peers (device_id, status, upload_token) VALUES (?, ?, ?)", device, status,
             token);
  }

  testing::TestDb db_;
};

TEST_F(VerifyUploadToken, DecidesByTheDevicesRow) {
  constexpr std::string_view kStudio = "studio-secret";
  struct Case {
    const char* device;
    const char* presented;
    TokenVerdict want;
  };
  // An active device without a token is refused both the studio's token and an empty string: there
  // is no fallback for it. "phone-secret " with its trailing space shows that input is not
  // trimmed.
  const Case cases[] = {
      {"phone-active", "phone-secret", TokenVerdict::kAccepted},
      {"phone-active", "studio-secret", TokenVerdict::kRejected},
      {"phone-active", "phone-secret ", TokenVerdict::kRejected},
      {"phone-no-token", "studio-secret", TokenVerdict::kRejected},
      {"phone-no-token", "", TokenVerdict::kRejected},
      {"phone-revoked", "old-secret", TokenVerdict::kRejected},
      {"phone-revoked", "studio-secret", TokenVerdict::kAccepted},
      {"phone-pending", "studio-secret", TokenVerdict::kAccepted},
      {"unknown-device", "studio-secret", TokenVerdict::kAccepted},
      {"unknown-device", "phone-secret", TokenVerdict::kRejected},
      {"phone-digest", "digest-secret", TokenVerdict::kAccepted},
      {"phone-digest", "digest-secreT", TokenVerdict::kRejected},
      {"phone-digest", "studio-secret", TokenVerdict::kRejected},
      {"phone-digest", stored_token_digest("digest-secret").c_str(), TokenVerdict::kRejected},
      {"phone-digest-upper", "digest-secret", TokenVerdict::kAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " / " + c.presented);
    auto verdict = verify_upload_token(c.presented, c.device, db_.db(), kStudio);
    // Has to stop the test here, because the next line dereferences the verdict.
    ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
    EXPECT_EQ(*verdict, c.want);
  }
}

TEST_F(VerifyUploadToken, ReturnsDatabaseFailures) {
  // Makes the lookup itself fail, which a caller must be able to tell from a rejected token.
  db_.exec("DROP TABLE peers");
  auto verdict = verify_upload_token("x", "phone-active", db_.db(), "studio-secret");
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().kind(), ErrorKind::kDatabase);
  EXPECT_NE(verdict.error().message().find("no such table"), std::string::npos);
}

TEST(StoredTokenDigest, IsPrefixedLowercaseHex) {
  std::string d = stored_token_digest("abc");
  // This is the well-known SHA-256 of "abc". A change to prefix, letter case or digest would no
  // longer match it.
  EXPECT_EQ(d, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace voruduv_studio::auth
