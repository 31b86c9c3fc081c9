/*
 * Runs Markdown samples through render_markdown and compares the whole HTML string, so even a
 * changed space or newline fails. The tables pin which link targets are replaced, which stay as
 * written, what happens to raw HTML and which syntax extensions are on. The last test calls the
 * URL check directly, without a Markdown parser in between.
 */
#include "utils/markdown.h"

#include <span>

#include <gtest/gtest.h>

namespace voruduv_studio::utils::markdown {
namespace {

struct Case {
  std::string_view markdown;
  std::string_view html;
};

// The trace adds the Markdown source to a failure, since the shared EXPECT_EQ line alone would not
// tell which case broke.
void expect_renders(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.markdown));
    EXPECT_EQ(render_markdown(c.markdown), c.html);
  }
}

TEST(Markdown, ScriptTargetsBecomeHashWithTextKept) {
  // The target is judged after entities are decoded: &#9; becomes a tab, and a tab before or
  // inside the scheme does not hide it. Images, autolinks and reference links follow the same rule
  // as inline links, and a title survives.
  const Case cases[] = {
      {"[run](javascript:alert(1))", "<p><a href=\"#\">run</a></p>\n"},
      {"[run](<  JaVaScRiPt:x>)", "<p><a href=\"#\">run</a></p>\n"},
      {"[run](&#9;javascript:alert(1))", "<p><a href=\"#\">run</a></p>\n"},
      {"[run](java&#9;script:alert(1))", "<p><a href=\"#\">run</a></p>\n"},
      {"[run](&#x3000;javascript:alert(1))", "<p><a href=\"#\">run</a></p>\n"},
      {"[run](vbscript:msgbox \"title\")", "<p><a href=\"#\" title=\"title\">run</a></p>\n"},
      {"[run](DATA:text/html;base64,PHNjcmlwdD4=)", "<p><a href=\"#\">run</a></p>\n"},
      {"![pic](data:image/png;base64,iVBORw0KGgo=)", "<p><img src=\"#\" alt=\"pic\" /></p>\n"},
      {"<javascript:alert(1)>", "<p><a href=\"#\">javascript:alert(1)</a></p>\n"},
      {"[run][ref]\n\n[ref]: javascript:alert(1)", "<p><a href=\"#\">run</a></p>\n"},
  };
  expect_renders(cases);
}

TEST(Markdown, OrdinaryTargetsPassUnchanged) {
  // A script word without its colon is just a file name, so javascript-notes.md stays.
  const Case cases[] = {
      {"[notes](javascript-notes.md)", "<p><a href=\"javascript-notes.md\">notes</a></p>\n"},
      {"[site](https://example.org/a?b=1)",
       "<p><a href=\"https://example.org/a?b=1\">site</a></p>\n"},
      {"[up](../t2.md#top)", "<p><a href=\"../t2.md#top\">up</a></p>\n"},
      {"[mail](mailto:a@example.org)", "<p><a href=\"mailto:a@example.org\">mail</a></p>\n"},
      {"[file](file:///etc/hosts)", "<p><a href=\"file:///etc/hosts\">file</a></p>\n"},
  };
  expect_renders(cases);
}

TEST(Markdown, RawHtmlVanishesButItsTextStays) {
  // Inline tags go one by one, leaving both spaces around the removed image, while an HTML block
  // disappears with its contents.
  const Case cases[] = {
      {"a <b>bold</b> word", "<p>a bold word</p>\n"},
      {"<div>\n<script>alert(1)</script>\n</div>\n\nafter", "<p>after</p>\n"},
      {"x <img src=x onerror=alert(1)> y", "<p>x  y</p>\n"},
      {"<!-- hidden -->", ""},
  };
  expect_renders(cases);
}

TEST(Markdown, TablesAndTaskListsButNoOtherExtensions) {
  const Case cases[] = {
      {"| a | b |\n| --- | --- |\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"- [ ] call the harbour\n- [x] fix the mast",
       "<ul>\n<li><input type=\"checkbox\" disabled=\"\" /> call the harbour</li>\n"
       "<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> fix the mast</li>\n</ul>\n"},
      {"~~x~~", "<p>~~x~~</p>\n"},
      {"see https://example.org", "<p>see https://example.org</p>\n"},
      {"\"quoted\" -- text", "<p>&quot;quoted&quot; -- text</p>\n"},
      {"", ""},
  };
  expect_renders(cases);
}

TEST(Markdown, UnsafeUrlTest) {
  // Leading blanks, including a no-break space, and letter case do not matter, but the scheme must
  // come first and end in a colon.
  EXPECT_TRUE(is_unsafe_url(" \u00a0JaVaScRiPt:x"));
  EXPECT_TRUE(is_unsafe_url("vbscript:x\n"));
  EXPECT_TRUE(is_unsafe_url("data:"));
  EXPECT_FALSE(is_unsafe_url("javascript"));
  EXPECT_FALSE(is_unsafe_url("/javascript:x"));
  EXPECT_FALSE(is_unsafe_url(""));
}

}  // namespace
}  // namespace voruduv_studio::utils::markdown
