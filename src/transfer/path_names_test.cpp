/*
 * Checks IsSafeFileName against a table of accepted and refused names.
 */
#include "base/text.h"
#include "transfer/path_names.h"

#include <gtest/gtest.h>

namespace Norvi {
namespace {

TEST(PathNamesTest, OnlyPlainNamesAreSafe) {
  // "..." passes because only one or two dots are special. The NUL case needs its length of 3, or
  // the string would end after "a".
  const std::pair<std::u16string, bool> cases[] = {
      {u"a.txt", true},   {u"...", true},          {u"a\\b", true},  {u" (1).profile", true},
      {u"", false},       {u".", false},           {u"..", false},   {u"../x", false},
      {u"a/b", false},    {u"/abs", false},        {u"dir/", false}, {std::u16string(u"a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(IsSafeFileName(name), safe) << Utf16ToUtf8(name);
  }
}

}  // namespace
}  // namespace Norvi
