/*
 * Checks the small helpers the rest of the program leans on: error contexts, UUIDs, log levels and
 * fields, JSON parsing and dumping, atomic file writes and UTF-8 validation. The tests share no
 * state and can run in any order. Those that touch the disk work in a temporary directory with a
 * fresh UUID in its name, so parallel runs do not meet, and remove it at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "utils/error.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace voruduv_studio {
namespace {

// Each added context goes in front of the message, while the kind and the root text stay those of
// the first failure.
TEST(Error, PrintsOutermostContextFirstAndKeepsKind) {
  Result<int> failed = fail(ErrorKind::kDatabase, "disk I/O error");
  auto outer = wrap(std::move(failed), "reading schema version");
  Error e = std::move(outer.error()).context("opening database");
  EXPECT_EQ(e.message(), "opening database: reading schema version: disk I/O error");
  EXPECT_EQ(e.kind(), ErrorKind::kDatabase);
  EXPECT_EQ(e.root(), "disk I/O error");
}

TEST(Uuid, GeneratesDistinctV4AndParsesStrictly) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = utils::Uuid::generate_v4();
    EXPECT_TRUE(u.is_v4());
    auto text = u.to_string();
    ASSERT_EQ(text.size(), 36u);
    // insert reports false for a text already in the set, so a repeated UUID fails here.
    EXPECT_TRUE(seen.insert(text).second);
    auto back = utils::Uuid::parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, u);
  }
  // Upper case is accepted on input but written back in lower case, so compare parsed values or
  // their to_string, not the raw texts.
  auto upper = utils::Uuid::parse("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->to_string(), "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  // Refused in turn: empty, no hyphens, one digit short, a path, a letter beyond f, braces around
  // a good UUID, and a trailing space.
  for (const char* bad : {"", "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4",
                          "../../../etc/passwd-aaaa-bbbb-cccccccccc", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g",
                          "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4}", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(utils::Uuid::parse(bad).has_value());
  }
}

TEST(LogLevel, RefusesUnknownNames) {
  EXPECT_EQ(utils::log::parse_level("INFO").value(), spdlog::level::info);
  EXPECT_EQ(utils::log::parse_level("warning").value(), spdlog::level::warn);
  EXPECT_EQ(utils::log::parse_level("off").value(), spdlog::level::off);
  auto bad = utils::log::parse_level("verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("unknown log level 'verbose'"), std::string::npos);
}

// A space, a quote or a newline brings quotes around the value, with inner quotes and newlines
// escaped so that a field stays on one line. An empty value is written as a pair of quotes.
TEST(LogField, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(utils::log::kv("job_id", 42), "job_id=42");
  EXPECT_EQ(utils::log::kv("pass", "punctuate"), "pass=punctuate");
  EXPECT_EQ(utils::log::kv("error", "calling model: timed out"),
            "error=\"calling model: timed out\"");
  EXPECT_EQ(utils::log::kv("v", "a=\"b\"\n"), "v=\"a=\\\"b\\\"\\n\"");
  EXPECT_EQ(utils::log::kv("v", ""), "v=\"\"");
}

TEST(Json, RefusesDuplicateKeysAndTrailingTextWhenAsked) {
  using utils::json::Duplicates;
  // Repeated keys pass by default; kRefuse looks for them inside nested objects too, but counts
  // per object, so "b" under both "a" and "c" is fine.
  EXPECT_TRUE(utils::json::parse(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(utils::json::parse(R"({"a":1,"a":2})", Duplicates::kRefuse).has_value());
  EXPECT_FALSE(utils::json::parse(R"({"a":{"b":1,"b":2}})", Duplicates::kRefuse).has_value());
  EXPECT_TRUE(utils::json::parse(R"({"a":{"b":1},"c":{"b":2}})", Duplicates::kRefuse).has_value());
  EXPECT_FALSE(utils::json::parse(R"({"a":1} x)").has_value());
  auto ordered = utils::json::parse(R"({"z":1,"a":2})");
  EXPECT_EQ(utils::json::dump(*ordered), R"({"z":1,"a":2})");
  // The byte 0xFF can't occur in UTF-8; dump writes the replacement character U+FFFD, the bytes EF
  // BF BD, in its place.
  EXPECT_EQ(utils::json::dump(utils::json::Json(std::string("bad\xff"))), "\"bad\xEF\xBF\xBD\"");
}

// The innermost 1 adds no level: nested(2) gives [[1]], and with the object opening {"k":{"k":1}}.
std::string nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "1";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(Json, RefusesNestingDeeperThanTheBoundBeforeBuildingAValue) {
  const int bound = utils::json::kMaxDepth;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Arrays and objects draw on one bound, so a single object around nested(bound) is already one
  // level too many. Brackets within a string don't count, even after an escaped quote. The sibling
  // case opens 1001 arrays yet is only three levels deep.
  const Case cases[] = {
      {"arrays at the bound", nested(bound), true},
      {"arrays one past", nested(bound + 1), false},
      {"objects at the bound", nested(bound, R"({"k":)", "}"), true},
      {"objects one past", nested(bound + 1, R"({"k":)", "}"), false},
      {"mixed one past", "{\"a\":" + nested(bound) + "}", false},
      {"far too deep", "[1," + nested(60000) + "]", false},
      {"brackets inside strings", "[\"" + std::string(500, '[') + "\\\"{{\"]", true},
      {"siblings are not depth", "[" + std::string(50, ' ') + [] {
         std::string many;
         for (int i = 0; i < 500; ++i) many += i == 0 ? "[[1]]" : ",[[1]]";
         return many;
       }() + "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = utils::json::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    // Of the refused texts only the one with 60000 levels is longer than 1000 characters, so the
    // message is compared for that one alone.
    if (!c.accepted && c.text.size() > 1000) {
      EXPECT_EQ(parsed.error().message(), "JSON nested deeper than 64 levels");
    }
  }
}

// Each member used to be inserted through a scan of the members before it: this object took
// minutes of a core. Its members keep their order, and a repeated key keeps the first one's place.
TEST(Json, ParsesAWideObjectInOnePassKeepingOrder) {
  constexpr int kMembers = 150000;
  std::string text = "{";
  // Keys run downwards from k149999 to k0, so neither sorting by name nor by number would give the
  // order expected below. Each member ends in a comma, and the repeated k7 then closes the object.
  for (int i = kMembers - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k7":"last"})";
  auto parsed = utils::json::parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // 150001 members are written, but the second k7 adds no entry.
  ASSERT_EQ(parsed->size(), std::size_t{kMembers});
  EXPECT_EQ(parsed->begin().key(), "k" + std::to_string(kMembers - 1));
  EXPECT_EQ(std::prev(parsed->end()).key(), "k0");
  EXPECT_EQ((*parsed)["k7"], "last");
  // k0 is last, so k7 sits eighth from the end: the later value replaced the first without moving
  // the key.
  EXPECT_EQ(std::prev(parsed->end(), 8).key(), "k7");
  EXPECT_FALSE(utils::json::parse(text, utils::json::Duplicates::kRefuse).has_value());
  // rfind picks the closing k7, and the quotes in the pattern keep it from matching keys such as
  // k70. With that key renamed no duplicate is left, so kRefuse accepts the text.
  text.replace(text.rfind(R"("k7")"), 4, R"("kx")");
  EXPECT_TRUE(utils::json::parse(text, utils::json::Duplicates::kRefuse).has_value());
}

TEST(Files, AtomicWriteReplacesWholeAndKeepsMode) {
  auto dir = std::filesystem::temp_directory_path() / ("ostrelle-files-" + utils::new_uuid_v4());
  std::filesystem::create_directories(dir);
  auto path = dir / "token";
  ASSERT_TRUE(utils::files::write_atomically(path, "first", 0600).has_value());
  // No mode is given this time, so the 0600 checked below must come from the file being replaced.
  ASSERT_TRUE(utils::files::write_atomically(path, "second").has_value());
  EXPECT_EQ(utils::files::read_file(path).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A missing parent directory is not created; the system's own error comes back.
  auto missing = utils::files::write_atomically(dir / "no-such-dir" / "f", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

// What a crash leaves of an atomic write goes; the files themselves, names that only look alike
// and a temporary young enough to belong to a write under way stay.
TEST(Files, StaleTemporariesOfCutOffWritesGo) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("ostrelle-files-" + utils::new_uuid_v4());
  fs::create_directories(dir);
  // The form swept is a leading dot, the file's name, ".tmp-" and twelve lowercase hex digits.
  const char* stale[] = {".audio.ogg.tmp-0a1b2c3d4e5f", ".t1.txt.tmp-ffffffffffff"};
  const char* kept[] = {"audio.ogg", ".audio.ogg.tmp-0A1B2C3D4E5F", "audio.ogg.tmp-0a1b2c3d4e5f",
                        ".audio.ogg.tmp-0a1b2c3d4e", ".audio.ogg.part", ".tmp-0a1b2c3d4e5f"};
  for (const char* name : stale) ASSERT_TRUE(utils::files::write_atomically(dir / name, "x"));
  for (const char* name : kept) ASSERT_TRUE(utils::files::write_atomically(dir / name, "x"));
  fs::create_directories(dir / ".sub.tmp-0a1b2c3d4e5f");

  // Just written: too young for a sweep during work.
  EXPECT_EQ(utils::files::remove_stale_temporaries(dir, std::chrono::minutes(10)), 0u);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // An hour old is past the ten-minute limit, so the same call that returned 0 now removes both
  // and returns their count.
  for (const char* name : stale) fs::last_write_time(dir / name, old);
  EXPECT_EQ(utils::files::remove_stale_temporaries(dir, std::chrono::minutes(10)), 2u);
  for (const char* name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / ".sub.tmp-0a1b2c3d4e5f"));
  fs::remove_all(dir);
}

TEST(Files, Utf8Validation) {
  EXPECT_TRUE(utils::files::is_valid_utf8("plain é ✓ 🎙"));
  // The refused bytes are, in order, one that never occurs in UTF-8, a lead byte with nothing
  // after it, an overlong form of "/", and the surrogate U+D800.
  EXPECT_FALSE(utils::files::is_valid_utf8("\xff"));
  EXPECT_FALSE(utils::files::is_valid_utf8("\xc3"));
  EXPECT_FALSE(utils::files::is_valid_utf8("\xc0\xaf"));
  EXPECT_FALSE(utils::files::is_valid_utf8("\xed\xa0\x80"));
}

}  // namespace
}  // namespace voruduv_studio
