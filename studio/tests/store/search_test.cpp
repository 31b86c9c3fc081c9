/*
 * Checks the full-text index of entries from writing to answer. reindex_entry joins an entry's
 * texts into one body in `entries_fts`, search_entries returns the matching ids best first,
 * matched_words tells which words of a body a query hit, and delete_entry_fts takes an entry out.
 * A query that the index cannot parse is taken as quoted words instead, so typed text gets an
 * answer and a database failure still gives an error. The tests index ids directly, without
 * inserting an entry first.
 */
#include "store/search.h"

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace voruduv_studio::store::search {
namespace {

using testing::TestDb;
using Ids = std::vector<std::string>;

class Search : public ::testing::Test {
 protected:
  // A failed search is recorded as a test failure before the empty list is returned, so a test
  // that expects no hits cannot pass because of an error.
  Ids find(std::string_view query, int64_t limit = 10) {
    auto found = search_entries(db_.db(), query, limit);
    EXPECT_TRUE(found.has_value()) << query << ": " << found.error().message();
    return found.value_or(Ids{});
  }
  // Reads the stored text itself, so the order of the joined parts can be checked without a
  // search.
  std::string body(const char* id) {
    return db_.scalar("SELECT body FROM entries_fts WHERE entry_id = ?", id);
  }
  TestDb db_;
};

// The index stems: what it matched is told in the text's own words, so a page can mark them.
TEST_F(Search, MatchedWordsAreTheTextsOwnFormsOfWhatTheIndexFound) {
  ASSERT_TRUE(reindex_entry(db_.db(), "runs", "She Runs daily; the runner kept running.",
                            std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(reindex_entry(db_.db(), "other", "nothing here", std::nullopt, std::nullopt)
                  .has_value());
  // "running" has the stem "run", as has "runs", while "runner" keeps a stem of its own and is
  // reached only by the prefix query. Words come back in lower case and in the order of the text.
  // An entry without a hit is left out of the map and gets no empty list.
  struct Case {
    const char* query;
    std::map<std::string, std::vector<std::string>> expected;
  } cases[] = {
      {"running", {{"runs", {"runs", "running"}}}},
      {"run*", {{"runs", {"runs", "runner", "running"}}}},
      {"well-known", {}},
      {"  ", {}},
  };
  const std::vector<std::string> ids = {"runs", "other", "absent"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = matched_words(db_.db(), c.query, ids);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, c.expected);
  }
}

TEST_F(Search, BodyJoinsPresentTextsBestTierFirst) {
  // The texts are passed as t1, t2, t3 but joined in the opposite order, with a blank line between
  // them: "alpha" and "beta" become "beta", blank line, "alpha". An absent text adds no separator.
  ASSERT_TRUE(reindex_entry(db_.db(), "t2pass", "alpha", "beta", std::nullopt).has_value());
  ASSERT_TRUE(reindex_entry(db_.db(), "t3pass", "one", std::nullopt, "three").has_value());
  ASSERT_TRUE(reindex_entry(db_.db(), "all", "t1 text", "t2 text", "t3 text").has_value());
  ASSERT_TRUE(reindex_entry(db_.db(), "empty", "", std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(reindex_entry(db_.db(), "none", std::nullopt, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(body("t2pass"), "beta\n\nalpha");
  EXPECT_EQ(body("t3pass"), "three\n\none");
  EXPECT_EQ(body("all"), "t3 text\n\nt2 text\n\nt1 text");
  EXPECT_EQ(body("empty"), "");
  EXPECT_EQ(body("none"), "");

  // Indexing an entry again must replace its row. If the old row stayed, the count would be 2 and
  // "beta" would still be found.
  ASSERT_TRUE(reindex_entry(db_.db(), "t2pass", "alpha", "gamma", std::nullopt).has_value());
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM entries_fts WHERE entry_id = 't2pass'"), "1");
  EXPECT_EQ(find("beta"), Ids{});
  EXPECT_EQ(find("gamma"), Ids{"t2pass"});
}

TEST_F(Search, RanksAndStemsWords) {
  ASSERT_TRUE(reindex_entry(db_.db(), "one", "we went running by the river", std::nullopt,
                            std::nullopt)
                  .has_value());
  ASSERT_TRUE(reindex_entry(db_.db(), "many", "Run, run, RUN to the river and run back",
                            std::nullopt, std::nullopt)
                  .has_value());
  ASSERT_TRUE(reindex_entry(db_.db(), "other", "Transcribed notes about the garden", std::nullopt,
                            std::nullopt)
                  .has_value());
  // "many" comes first because it holds the word four times, against once in "one".
  EXPECT_EQ(find("run"), (Ids{"many", "one"}));
  EXPECT_EQ(find("RUNNING"), (Ids{"many", "one"}));
  EXPECT_EQ(find("transcribing"), Ids{"other"});
  // Operators work when the query parses: both entries have "river", and "went" rules out "one".
  EXPECT_EQ(find("river NOT went"), Ids{"many"});
  EXPECT_EQ(find("run", 1), Ids{"many"});
  EXPECT_EQ(find("run", 0), Ids{});
  // A negative limit means no limit. "the" is indexed like other words and stands in all three
  // texts.
  EXPECT_EQ(find("the", -1).size(), 3u);
}

TEST_F(Search, BlankAndUnparsableQueriesAnswerWithoutAnError) {
  ASSERT_TRUE(reindex_entry(db_.db(), "contraction", "I don't know yet", std::nullopt,
                            std::nullopt)
                  .has_value());
  ASSERT_TRUE(reindex_entry(db_.db(), "hyphen", "a well-known recipe", std::nullopt, std::nullopt)
                  .has_value());
  // The apostrophe is no valid query syntax, so this is found through the quoted form, as is the
  // hyphenated word below.
  EXPECT_EQ(find("don't"), Ids{"contraction"});
  EXPECT_EQ(find("well-known"), Ids{"hyphen"});
  EXPECT_EQ(find(""), Ids{});
  EXPECT_EQ(find("   "), Ids{});
  EXPECT_EQ(find("\""), Ids{});
  // A lone operator is no query; quoted, it becomes the plain word "and", which neither text has.
  EXPECT_EQ(find("AND"), Ids{});
  // The text is split at blanks and each quote inside a term is doubled, so "hi" with its own
  // quotes becomes """hi""".
  EXPECT_EQ(quote_terms(R"(  say "hi"  now )"), R"("say" """hi""" "now")");
  EXPECT_EQ(find("recipe."), Ids{"hyphen"});
  // There is no such column, so both words are looked for as text, and "nosuch" is in no entry.
  EXPECT_EQ(find("nosuch: recipe"), Ids{});
  EXPECT_EQ(find("body: recipe"), Ids{"hyphen"});  // a real column filter keeps its meaning
}

TEST_F(Search, QueriesRefusedEvenWhenQuotedMatchNothing) {
  ASSERT_TRUE(reindex_entry(db_.db(), "hello", "hello world", std::nullopt, std::nullopt)
                  .has_value());
  const std::string nested = std::string(300, '(') + "hello" + std::string(300, ')');
  for (const std::string& query :
       {std::string("*"), std::string("*hello"), std::string("**"), nested,
        std::string(1, '\0'), std::string("a\0\"b"), std::string("NEAR(") + nested}) {
    // Only success is asked for here, not an empty answer, since a query such as *hello does match
    // once it is quoted.
    auto found = search_entries(db_.db(), query, 10);
    ASSERT_TRUE(found.has_value()) << query.substr(0, 20) << ": " << found.error().message();
  }
  EXPECT_EQ(find("*hello"), Ids{"hello"});  // quoted, the word still matches

  // A database failure is still a failure, whatever the query.
  db_.exec("DROP TABLE entries_fts");
  // The same query succeeded while the table existed, so the leniency towards odd queries must not
  // hide a missing table.
  EXPECT_FALSE(search_entries(db_.db(), "*", 10).has_value());
}

TEST_F(Search, DeleteRemovesOnlyThatEntry) {
  ASSERT_TRUE(reindex_entry(db_.db(), "a", "shared word", std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(reindex_entry(db_.db(), "b", "shared word", std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(delete_entry_fts(db_.db(), "a").has_value());
  // Deleting an entry that was never indexed succeeds, so a caller need not check first.
  ASSERT_TRUE(delete_entry_fts(db_.db(), "never-indexed").has_value());
  EXPECT_EQ(find("shared"), Ids{"b"});
}

}  // namespace
}  // namespace voruduv_studio::store::search
