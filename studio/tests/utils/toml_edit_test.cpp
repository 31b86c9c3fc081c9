/*
 * Drives the TOML editor from both ends: single values are rendered to text, and whole documents
 * are parsed, given a new value and compared with the exact text expected. An edit names a table
 * and a key, and either replaces the entry or appends it to that table. A missing table is an
 * ordinary outcome, not an error. Text that is not TOML, or that nests too deep, is already
 * refused by Document::parse, so no edit can start from it.
 */
#include "utils/toml_edit.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace voruduv_studio::utils::toml_edit {
namespace {

TEST(TomlRender, WritesValuesThatReadBackAsTheSameKind) {
  struct RenderCase {
    Value value;
    const char* text;
  };
  for (const auto& r : {
           RenderCase{std::string("plain"), "\"plain\""},
           RenderCase{std::string("a\"b\\c\nd\re\tf\bg\fh"), "\"a\\\"b\\\\c\\nd\\re\\tf\\bg\\fh\""},
           RenderCase{std::string("\x01\x1F\x7F"), "\"\\u0001\\u001F\\u007F\""},
           RenderCase{std::string("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
           RenderCase{true, "true"},
           RenderCase{std::int64_t{-42}, "-42"},
           RenderCase{3.0, "3.0"},
           RenderCase{0.25, "0.25"},
           RenderCase{18446744073709551615.0, "1.8446744073709552e+19"},
           RenderCase{std::numeric_limits<double>::infinity(), "inf"},
       }) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(render(r.value), r.text);
  }
}

Document parsed(std::string text) {
  auto doc = Document::parse(std::move(text));
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
  // here and the function goes on.
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return std::move(doc).value();
}

TEST(TomlDocument, EditsKeepTheRestOfTheTextByteForByte) {
  struct EditCase {
    const char* name;
    const char* before;
    const char* table;
    const char* key;
    const char* after;
  };
  // A replaced entry loses the comment behind its value, while a comment on the header stays. A
  // new key goes after the table's last entry and before the blank line that follows, using the
  // line ends of the document. Brackets, hashes and quotes inside strings or nested values must
  // not be taken for structure, or the edit would land in the wrong place.
  for (const auto& e : {
           EditCase{"header with blanks, quotes and a comment", "[ \"llm\" ]  # c\nmodel = 'x'\n",
                    "llm", "model", "[ \"llm\" ]  # c\nmodel = \"v\"\n"},
           EditCase{"escaped header name", "['ll' . \"\\u006dx\"]\n[\"\\u006clm\"]\nmodel = 1\n",
                    "llm", "model", "['ll' . \"\\u006dx\"]\n[\"\\u006clm\"]\nmodel = \"v\"\n"},
           EditCase{"CRLF line ends", "[llm]\r\nmodel = 1 # c\r\nend = 2\r\n", "llm", "model",
                    "[llm]\r\nmodel = \"v\"\r\nend = 2\r\n"},
           EditCase{"append with CRLF", "[llm]\r\na = 1\r\n\r\n[b]\r\n", "llm", "model",
                    "[llm]\r\na = 1\r\nmodel = \"v\"\r\n\r\n[b]\r\n"},
           EditCase{"last line without newline", "[llm]\na = 1", "llm", "model",
                    "[llm]\na = 1\nmodel = \"v\"\n"},
           EditCase{"empty table at the end", "[llm]", "llm", "model", "[llm]\nmodel = \"v\"\n"},
           EditCase{"a sub-table is another table", "[llm]\na = 1\n[llm.extra]\nmodel = 2\n", "llm",
                    "model", "[llm]\na = 1\nmodel = \"v\"\n[llm.extra]\nmodel = 2\n"},
           EditCase{"strings that look like structure",
                    "[llm]\nmodel = \"\"\"\n[mdns]\nx = '''\n\"\"\"\nb = \"[llm] # \\\"\"\n", "llm",
                    "b", "[llm]\nmodel = \"\"\"\n[mdns]\nx = '''\n\"\"\"\nb = \"v\"\n"},
           EditCase{"nested arrays and inline tables",
                    "[llm]\nmodel = [ [1, 2], { a = \"]\" }, # ]\n ]  # end\nz = 1\n", "llm",
                    "model", "[llm]\nmodel = \"v\"\nz = 1\n"},
           EditCase{"a local date-time with a blank", "[llm]\nmodel = 1979-05-27 07:32:00 # c\n",
                    "llm", "model", "[llm]\nmodel = \"v\"\n"},
       }) {
    SCOPED_TRACE(e.name);
    Document doc = parsed(e.before);
    auto outcome = doc.set(e.table, e.key, std::string("v"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, Document::Outcome::kSet);
    EXPECT_EQ(doc.text(), e.after);
  }
}

TEST(TomlDocument, FindsOnlyTablesOpenedByAHeader) {
  // These are, in turn, an inline table, a dotted key, an array of tables, a parent implied by its
  // sub-table, and a plain key of the same name. None is a header that set may edit, so the text
  // has to stay as it was.
  for (const char* text : {"llm = { model = 1 }\n", "llm.model = 1\n", "[[llm]]\nmodel = 1\n",
                           "[llm.sub]\nmodel = 1\n", "[other]\nllm = 1\n"}) {
    SCOPED_TRACE(text);
    Document doc = parsed(text);
    auto outcome = doc.set("llm", "model", std::string("v"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, Document::Outcome::kNoSuchTable);
    EXPECT_EQ(doc.text(), text);
  }
}

TEST(TomlDocument, RefusesTextThatIsNotToml) {
  for (const char* text :
       {"a = \n", "[a]\n[a]\n", "a = 1\na = 2\n", "a = \"\n\"\n", "\xff = 1\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Document::parse(text).has_value());
  }
}

// The settings editor re-parses what it is about to write; a text nested so deep that the TOML
// library would exhaust the stack is refused before the library sees it.
TEST(TomlDocument, RefusesNestingBeyondTheBound) {
  // Builds a key with the given number of parts; dotted(3) is k.k.k.
  auto dotted = [](int parts) {
    std::string key = "k";
    for (int i = 1; i < parts; ++i) key += ".k";
    return key;
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Depth adds up across header, key and brackets: 40 + 30 parts exceed the bound of 64, while 30
  // + 30 stay below it. Forty arrays around a key of 30 parts are too deep as well. The float
  // array has 201 dots but no deep nesting, so a check that merely counted dots would wrongly
  // refuse it.
  const Case cases[] = {
      {"a dotted key of 100,000 parts", dotted(100000) + " = 1\n", false},
      {"a header and a key adding up", "[" + dotted(40) + "]\n" + dotted(30) + " = 1\n", false},
      {"a header and a key within the bound", "[" + dotted(30) + "]\n" + dotted(30) + " = 1\n", true},
      {"arrays of inline tables",
       "x = " + std::string(40, '[') + "{" + dotted(30) + " = 1}" + std::string(40, ']') + "\n", false},
      {"quoted parts", "[a]\n" + [] {
         std::string key = "\"q\"";
         for (int i = 0; i < 70; ++i) key += ".'q'";
         return key;
       }() + " = 1\n", false},
      {"a long float array", "x = [" + [] {
         std::string many = "1.5";
         for (int i = 0; i < 200; ++i) many += ", 1.5";
         return many;
       }() + "]\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Document::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(parsed.error().message(), "keys and tables nested deeper than 64 levels");
    }
  }
}

}  // namespace
}  // namespace voruduv_studio::utils::toml_edit
