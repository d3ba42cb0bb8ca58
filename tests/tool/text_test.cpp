// The tool's text helpers, case by case: what a terminal, a Markdown table,
// a CSV cell and an XML document get of a name, how a name is shortened, and
// which --tiles lists are taken.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cli.hpp"
#include "core/tile_selection.hpp"
#include "render/table.hpp"
#include "render/text.hpp"

namespace {

struct Case {
  std::string in, out;
};

TEST(Text, DisplayEscapesWhatWouldDriveATerminal) {
  const std::vector<Case> cases = {
      {"plain name", "plain name"},
      {"layer0.conv", "layer0.conv"},
      {"a\\b", "a\\b"},                              // a backslash alone is kept
      {"\x1b[2J", "\\x1b[2J"},                       // C0
      {"a\nb\tc\r", "a\\nb\\tc\\r"},
      {"\x7f", "\\x7f"},                             // DEL
      {"op\xc2\x9b" "31m", "op\\u009b31m"},          // C1
      {"\xe2\x80\xae" "evil", "\\u202eevil"},        // right-to-left override
      {"x\xe2\x81\xa6y\xe2\x81\xa9", "x\\u2066y\\u2069"},  // isolates
      {"\xe2\x80\x8f", "\xe2\x80\x8f"},              // a mark that reorders nothing past it is kept
      {"\xff", "\\xff"},                             // not UTF-8
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},    // été
      {"\\\x1b", "\\\\\\x1b"},                       // once anything is escaped, backslashes double
  };
  for (const Case& c : cases) EXPECT_EQ(cli::display(c.in), c.out) << c.in;
}

TEST(Text, MarkdownCellsNeitherBreakATableNorMakeMarkup) {
  const std::vector<Case> cases = {
      {"a|b", "a\\|b"},  {"<img src=x>", "&lt;img src=x&gt;"}, {"a_b*c", "a\\_b\\*c"},
      {"[a](b)", "\\[a\\](b)"}, {"`code`", "\\`code\\`"}, {"&amp;", "&amp;amp;"}, {"\x1b", "\\\\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::markdown_cell(c.in), c.out) << c.in;
}

TEST(Text, CsvCellsQuotedPerRfc4180) {
  const std::vector<Case> cases = {
      {"plain", "plain"}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"two\nlines", "\"two\nlines\""},
      {"", ""},
  };
  for (const Case& c : cases) {
    cli::Table table({{"h"}});
    table.add({c.in});
    EXPECT_EQ(table.csv(), "h\r\n" + c.out + "\r\n") << c.in;
  }
}

TEST(Text, XmlTextIsWellFormedForAnyName) {
  const std::vector<Case> cases = {
      {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},
      {"\x01\x1f", "  "},                      // no control character in XML 1.0
      {"tab\tline\n", "tab\tline\n"},
      {"\xff", "\xef\xbf\xbd"},                // a byte that is not UTF-8: U+FFFD
      {"\xef\xbf\xbe\xef\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd"},  // U+FFFE, U+FFFF
      {"\xe5\xbc\xb5\xf0\x9f\x9a\x80", "\xe5\xbc\xb5\xf0\x9f\x9a\x80"},  // kept
  };
  for (const Case& c : cases) EXPECT_EQ(cli::xml_escape(c.in), c.out) << c.in;
}

TEST(Text, ShortenCutsBetweenCharacters) {
  struct Shortened {
    std::string in;
    std::size_t characters;
    std::string out;
  };
  const std::vector<Shortened> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\xe2\x80\xa6"},
      {"\xe5\xbc\xb5\xe4\xb8\x89\xe6\x9d\x8e\xe5\x9b\x9b", 3, "\xe5\xbc\xb5\xe4\xb8\x89\xe2\x80\xa6"},  // 張三李四
      {"\xf0\x9f\x9a\x80\xf0\x9f\x94\xa5\xf0\x9f\x92\xa5", 2, "\xf0\x9f\x9a\x80\xe2\x80\xa6"},          // emoji
      {"ab\xc3\xa9", 3, "ab\xc3\xa9"},
      {"", 5, ""},
  };
  for (const Shortened& c : cases) EXPECT_EQ(cli::shorten(c.in, c.characters), c.out) << c.in;
}

TEST(Text, TilesListsAreStrict) {
  const cli::TileSelection selection("0-2,5");
  for (std::uint32_t t : {0u, 1u, 2u, 5u}) EXPECT_TRUE(selection.contains(t)) << t;
  for (std::uint32_t t : {3u, 4u, 6u}) EXPECT_FALSE(selection.contains(t)) << t;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"0,", "has an empty item (a separator at an end, or two in a row)"},
      {",1", "has an empty item (a separator at an end, or two in a row)"},
      {"1,,2", "has an empty item (a separator at an end, or two in a row)"},
      {" 1", "has ' 1', which is no tile number"},
      {"1 ,2", "has '1 ', which is no tile number"},
      {"-1", "has an empty item (a separator at an end, or two in a row)"},
      {"3-1", "has the range '3-1', which does not ascend"},
      {"0x10", "has '0x10', which is no tile number"},
      {"99999999999", "has '99999999999', which is no tile number"},
  };
  for (const auto& [text, why] : refused) {
    try {
      cli::TileSelection{text};
      ADD_FAILURE() << text << " was taken";
    } catch (const cli::CommandError& e) {
      EXPECT_EQ(e.status, cli::kIoError);
      EXPECT_EQ(e.detail, "'" + text + "' " + why + "; write tiles as 1,3,8-12") << text;
    }
  }
  // Every tile named must be the file's: a range's ends too.
  try {
    cli::TileSelection("0-9").require_in({0, 1, 2, 3}, "r.vprof");
    ADD_FAILURE() << "a range past the file was taken";
  } catch (const cli::CommandError& e) {
    EXPECT_EQ(e.detail, "r.vprof has no tile 9 (its tiles: 0-3)");
  }
  EXPECT_NO_THROW(cli::TileSelection("1-3").require_in({0, 1, 2, 3}, "r.vprof"));
}

}  // namespace
