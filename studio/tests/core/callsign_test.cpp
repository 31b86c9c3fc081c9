/*
 * Pins the names that derive makes from a kind byte and an identifier, and checks that both inputs
 * change the result.
 */
#include "callsign/callsign.h"

#include <gtest/gtest.h>

namespace voruduv_studio::callsign {
namespace {

TEST(Callsign, MatchesTheVectorsPhonesUse) {
  struct Case {
    uint8_t kind;
    std::string_view bytes;
    std::string_view expected;
  };
  // Equal bytes give different names under different kinds, and empty input still yields a name.
  const Case cases[] = {
      {kStudio, "abc", "equatorial-swell"},
      {kPhone, "abc", "daring-fleet"},
      {kStudio, "", "deep-star"},
      {kPhone, "", "coastal-pellan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " '" + std::string(c.bytes) + "'");
    EXPECT_EQ(derive(c.kind, c.bytes), c.expected);
  }
}

TEST(Callsign, HashesKindAndExactBytes) {
  const std::string id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  EXPECT_NE(derive(kStudio, id), derive(kPhone, id));
  // Letter case is not folded, so an identifier must keep its exact spelling.
  EXPECT_NE(derive(kStudio, "ABC"), derive(kStudio, "abc"));
  EXPECT_EQ(derive(kStudio, id), derive(kStudio, id));
}

}  // namespace
}  // namespace voruduv_studio::callsign
