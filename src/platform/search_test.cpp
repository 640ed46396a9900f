/*
 * Each test builds real files in a fresh temporary directory, joins some of its folders into a
 * search path and compares what findExecutable returns with the expected path or no result.
 * Extension order is checked on Windows, execute permission elsewhere.
 */
#include "platform/search.h"

#include <gtest/gtest.h>

#include "platform/files.h"

namespace zcb::platform {
namespace {

class FindExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDirectory::create("zarvelo-codex-search-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
    for (const auto* sub : {"a", "b", "空 格"}) std::filesystem::create_directories(root() / sub);
  }
  [[nodiscard]] std::filesystem::path root() const { return dir_->path(); }

  void makeProgram(const std::filesystem::path& path, bool executable = true) const {
    ASSERT_TRUE(writeOwnerOnlyFile(path, "#!/bin/sh\n").has_value());
    if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Puts a separator after each folder, the last included, so the path also ends in an empty
  // entry: a and b give "a:b:" on POSIX.
  [[nodiscard]] std::string searchPath(std::initializer_list<std::filesystem::path> dirs) const {
#ifdef _WIN32
    const char separator = ';';
#else
    const char separator = ':';
#endif
    std::string out;
    for (const auto& d : dirs) out += pathToUTF8(d) + separator;
    return out;
  }

  std::optional<TempDirectory> dir_;
};

#ifdef _WIN32
TEST_F(FindExecutable, TriesThePathExtensionsInOrder) {
  makeProgram(root() / "b" / "codex.cmd");
  makeProgram(root() / "b" / "codex.exe");
  const auto path = searchPath({root() / "a", root() / "b"});
  // The extension is appended as the list spells it: the file was made as codex.exe, yet the
  // result ends in .EXE.
  EXPECT_EQ(findExecutable("codex", path, ".EXE;.CMD"), root() / "b" / "codex.EXE");
  EXPECT_EQ(findExecutable("codex", path, ".cmd;.exe"), root() / "b" / "codex.cmd");
  EXPECT_EQ(findExecutable("codex.cmd", path, ".exe"), root() / "b" / "codex.cmd");
  EXPECT_EQ(findExecutable("missing", path, ""), std::nullopt);
}
#else
TEST_F(FindExecutable, TakesTheFirstExecutableMatchAlongThePath) {
  // Without the execute bit this first match is passed over, and the search goes on to b.
  makeProgram(root() / "a" / "codex", /*executable=*/false);
  makeProgram(root() / "b" / "codex");
  makeProgram(root() / "空 格" / "codex");
  // Folders normally carry execute bits too, so only the regular-file check can turn this one
  // down.
  std::filesystem::create_directories(root() / "a" / "dir-named-like-a-program");
  const auto path = searchPath({root() / "a", root() / "b", root() / "空 格"});
  EXPECT_EQ(findExecutable("codex", path, ""), root() / "b" / "codex");
  EXPECT_EQ(findExecutable("dir-named-like-a-program", path, ""), std::nullopt);
  EXPECT_EQ(findExecutable("missing", path, ""), std::nullopt);
}
#endif

TEST_F(FindExecutable, NeverSearchesTheCurrentDirectory) {
  makeProgram(root() / "a" / "tool.exe");
  makeProgram(root() / "a" / "tool");
  const auto previous = std::filesystem::current_path();
  // A lookup through an empty or "." entry would now find the tool, whichever of its two spellings
  // the system wants.
  std::filesystem::current_path(root() / "a");
  for (const auto* path : {"", ".", "a", "::;;"}) {
    EXPECT_EQ(findExecutable("tool", path, ".exe"), std::nullopt) << path;
  }
  // The current directory belongs to the whole process, so later tests need it put back.
  std::filesystem::current_path(previous);
}

TEST_F(FindExecutable, TakesANameWithADirectoryAsGiven) {
  makeProgram(root() / "b" / "tool.exe");
  const auto given = pathToUTF8(root() / "b" / "tool.exe");
  EXPECT_EQ(findExecutable(given, "", ".exe"), root() / "b" / "tool.exe");
  EXPECT_EQ(findExecutable(pathToUTF8(root() / "b" / "other.exe"), "", ".exe"), std::nullopt);
}

}  // namespace
}  // namespace zcb::platform
