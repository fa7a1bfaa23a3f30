// CombinePathTest.cpp -- table tests of the path walk that resolves command arguments.
#include <gtest/gtest.h>

#include <string>

#include "engine/FTPPath.h"

namespace orvanti::engine {
namespace {

struct TPathCase {
  const char* Base;
  const char* Argument;
  const char* Expected;
};

TEST(CombinePath, SlashSeparatorTable) {
  const TPathCase cases[] = {
      {"/", "", "/"},
      {"/pub", "", "/pub/"},
      {"/pub", "docs", "/pub/docs"},
      {"/pub", "docs/", "/pub/docs/"},
      {"/pub", "a/../b", "/pub/b"},
      {"/a/b", "..", "/a"},
      {"/a/b", "../..", "/"},
      {"/", "..", ""},
      {"/a/b", "../../..", ""},
      {"/a/b", "..x", "/a/x"},
      {"/a/b", "...", "/a/."},
      {"/a", "./b", "/a/./b"},
      {"/a", "b//c", "/a/b/c"},
      {"/pub", "/etc/../x", "/etc/../x"},
      {"/", "-la", "/-la"},
      {"", "x", "x"},
      // Further consequences of the same walk.
      {"/pub/", "docs", "/pub/docs"},    // base already ends with the separator
      {"/pub//", "", "/pub/"},           // a run in the base collapses too
      {"/a/b", "../", "/a/"},            // keep-trailing survives a "..": the walk left "/a/"
      {"/a/b", "..//", "/a/"},
      {"/", "..x", "x"},                 // above the root: no leading separator
      {"/a", "../../../x", "/x"},        // a separator after an emptied result starts a new one
      {"", "", ""},
      {"", "..", ".."},                  // ".." not after a separator is plain text
      {"/a", "b/..", "/a"},
      {"/a", "b.", "/a/b."},
      {"/a", "b..c", "/a/b..c"},         // ".." inside a name is not a component
      {"/a", ".", "/a/."},
      {"/", "/", "/"},                   // absolute argument: unchanged
      {"/", "//x/", "//x/"},
      {"/pub", "a\\b", "/pub/a\\b"},     // the other separator is an ordinary character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CombinePath(c.Base, c.Argument, '/'), c.Expected)
        << "base \"" << c.Base << "\" argument \"" << c.Argument << "\"";
  }
}

TEST(CombinePath, BackslashSeparator) {
  EXPECT_EQ(CombinePath("/", "dir", '\\'), "/\\dir");
  EXPECT_EQ(CombinePath("\\pub", "docs\\..\\x", '\\'), "\\pub\\x");
  EXPECT_EQ(CombinePath("\\pub", "", '\\'), "\\pub\\");
  EXPECT_EQ(CombinePath("\\pub", "\\etc", '\\'), "\\etc");
  // "/" neither collapses nor marks a component here.
  EXPECT_EQ(CombinePath("\\a", "b//../c", '\\'), "\\a\\b//../c");
}

TEST(CombinePath, ArbitraryBytesAreKept) {
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(CombinePath("/x", withNul, '/'), std::string("/x/a\0b", 6));
  EXPECT_EQ(CombinePath("/x", "\xc3\xa9t\xc3\xa9", '/'), "/x/\xc3\xa9t\xc3\xa9");
}

}  // namespace
}  // namespace orvanti::engine
