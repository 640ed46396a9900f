#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace zcb::platform {
namespace {

TEST(QuoteWindowsArgument, QuotesOnlyWhatTheSplitWouldChange) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"(C:\dir\)"},                        // no quoting: backslashes stay literal
      {R"(C:\my dir\)", R"("C:\my dir\\")"},               // the trailing one must not escape the quote
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"汉字 参数", "\"汉字 参数\""},
  };
  for (const auto& [argument, quoted] : rows) EXPECT_EQ(quoteWindowsArgument(argument), quoted) << argument;
}

TEST(WindowsCommandLine, JoinsProgramAndArguments) {
  EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\codex.exe)", {"exec", "--image=a b.png", "", "-"}),
            R"("C:\Program Files\codex.exe" exec "--image=a b.png" "" -)");
}

}  // namespace
}  // namespace zcb::platform
