#include "platform/files.h"

#include <gtest/gtest.h>

#include <array>

#include "base/text.h"
#include "platform/random.h"

namespace zcb::platform {
namespace {

TEST(TempDirectory, IsCreatedWithThePrefixAndRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    auto dir = TempDirectory::create("zarvelo-codex-test-");
    ASSERT_TRUE(dir.has_value());
    kept = dir->path();
    EXPECT_TRUE(kept.filename().string().starts_with("zarvelo-codex-test-"));
    std::filesystem::create_directories(kept / "a" / "b");
    ASSERT_TRUE(writeOwnerOnlyFile(kept / "a" / "b" / "f.png", "x").has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// A directory whose owner has ended is removed; one that is held, one never
// held and one of another name stay.
TEST(TempDirectory, ASweepRemovesOnlyDirectoriesWhoseOwnerEnded) {
  auto tag = randomBytes(4);
  ASSERT_TRUE(tag.has_value());
  const std::string prefix = "zarvelo-sweep-test-" + hexDigits(*tag) + "-";
  const std::array<std::string_view, 1> prefixes = {prefix};

  auto held = TempDirectory::createHeld(prefix);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(std::filesystem::exists(held->path() / detail::heldDirectoryLockName));
  auto neverHeld = TempDirectory::create(prefix);
  auto otherName = TempDirectory::createHeld("zarvelo-sweep-other-");
  ASSERT_TRUE(neverHeld.has_value() && otherName.has_value());
  // What a host that was killed leaves: the lock file, held by nobody.
  auto abandoned = makeTempDirectory(prefix);
  ASSERT_TRUE(abandoned.has_value());
  ASSERT_TRUE(writeOwnerOnlyFile(*abandoned / detail::heldDirectoryLockName, "").has_value());
  ASSERT_TRUE(writeOwnerOnlyFile(*abandoned / "input-0.png", "image").has_value());

  EXPECT_EQ(removeAbandonedTempDirectories(prefixes), 1u);
  EXPECT_FALSE(std::filesystem::exists(*abandoned));
  for (const auto* kept : {&*held, &*neverHeld, &*otherName}) EXPECT_TRUE(std::filesystem::exists(kept->path()));
}

TEST(Files, OwnerOnlyWriteReplacesContentAndTightensAccess) {
  auto dir = TempDirectory::create("zarvelo-codex-test-");
  ASSERT_TRUE(dir.has_value());
  const auto path = dir->path() / "图片.bin";
  ASSERT_TRUE(writeOwnerOnlyFile(path, "long original content").has_value());
  std::filesystem::permissions(path, std::filesystem::perms::all);
  ASSERT_TRUE(writeOwnerOnlyFile(path, std::string("new\0bytes", 9)).has_value());
  EXPECT_EQ(readFile(path), std::string("new\0bytes", 9));
#ifndef _WIN32
  const auto perms = std::filesystem::status(path).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST(Files, RenameOverReplacesAnExistingFile) {
  auto dir = TempDirectory::create("zarvelo-codex-test-");
  ASSERT_TRUE(dir.has_value());
  ASSERT_TRUE(writeOwnerOnlyFile(dir->path() / "new", "new").has_value());
  ASSERT_TRUE(writeOwnerOnlyFile(dir->path() / "old", "old").has_value());
  ASSERT_TRUE(renameOver(dir->path() / "new", dir->path() / "old").has_value());
  EXPECT_EQ(readFile(dir->path() / "old"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir->path() / "new"));
  EXPECT_FALSE(readFile(dir->path() / "new").has_value());
}

TEST(Files, OwnerOnlyDirectoriesCreatesMissingParents) {
  auto dir = TempDirectory::create("zarvelo-codex-test-");
  ASSERT_TRUE(dir.has_value());
  const auto deep = dir->path() / "a" / "目录" / "c";
  ASSERT_TRUE(createOwnerOnlyDirectories(deep).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(createOwnerOnlyDirectories(deep).has_value());  // already there
#ifndef _WIN32
  for (const auto& made : {dir->path() / "a", dir->path() / "a" / "目录", deep}) {
    EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << made;
  }
#endif
  ASSERT_TRUE(writeOwnerOnlyFile(dir->path() / "file", "x").has_value());
  EXPECT_FALSE(createOwnerOnlyDirectories(dir->path() / "file").has_value());
  EXPECT_FALSE(createOwnerOnlyDirectories(dir->path() / "file" / "below").has_value());
}

TEST(Files, UTF8PathsRoundTrip) {
  EXPECT_EQ(pathToUTF8(pathFromUTF8("目录/文件 名.png")), "目录/文件 名.png");
}

}  // namespace
}  // namespace zcb::platform
