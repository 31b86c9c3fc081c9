#include <gtest/gtest.h>

#include "utils/sha256.h"
#include "worker/prompts.h"

namespace voruduv_studio::testing {
namespace {

// The built-in prompts are part of what the passes promise; an accidental edit of any byte
// (a reflowed line, a lost trailing line feed) must fail here rather than change the model's
// behaviour unseen.
TEST(BuiltInPrompts, EachTextIsExactlyAsShipped) {
  struct Case {
    const char* name;
    std::string_view text;
    size_t bytes;
    std::string_view sha256;
  };
  const Case cases[] = {
      {"smell test", worker::prompts::kSmellTest, 2065,
       "11bce6aa1880b96afdbeec68f3503cfd4d52f574905b9cb13cbdbe30389a68c3"},
      {"t2", worker::prompts::kT2, 1832,
       "3f77f3018e61d1decd640791e14ac5cfd96c3757455843667f570f09f7a53685"},
      {"t3", worker::prompts::kT3, 1669,
       "4d76ebcc35bcfe1b85ec75974ddf22081022d528644ba76c716dfa6b86735668"},
      {"t4", worker::prompts::kT4, 894,
       "f72f495cf76bc55ad1159989de64ba22bd74b0cf08626a8fbf71602022f40118"},
      {"action items", worker::prompts::kActionItems, 2241,
       "1a855fb9d97461d1405901e82cebea18d33faa588102356038a021a75292f5f9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_EQ(utils::sha256_hex(c.text), c.sha256);
    EXPECT_TRUE(c.text.ends_with("\n"));
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
