#include "platform/files.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/text.h"
#include "platform/random.h"
#include "platform/system.h"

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

#ifndef _WIN32
// Sets the process's umask for one scope.
class umaskScope {
 public:
  explicit umaskScope(mode_t mask) : old_(::umask(mask)) {}
  umaskScope(const umaskScope&) = delete;
  umaskScope& operator=(const umaskScope&) = delete;
  ~umaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};
#endif

TEST(Files, InstallDirectoriesAreClosedToOthersWhateverTheUmask) {
  auto dir = TempDirectory::create("zarvelo-codex-test-");
  ASSERT_TRUE(dir.has_value());
  using enum std::filesystem::perms;
  for (const int mask : {0002, 0022, 0077, 0000}) {
    const auto top = dir->path() / ("umask-" + std::to_string(mask));
    const auto deep = top / "目录" / "c";
    std::optional<Result<std::vector<std::filesystem::path>>> made;
    {
#ifndef _WIN32
      umaskScope scope(static_cast<mode_t>(mask));
#endif
      made = createInstallDirectories(deep);
    }
    ASSERT_TRUE(made->has_value()) << mask;
    EXPECT_EQ(**made, (std::vector<std::filesystem::path>{top, top / "目录", deep})) << mask;
#ifndef _WIN32
    for (const auto& folder : **made) {
      EXPECT_EQ(std::filesystem::status(folder).permissions() & all, owner_all | group_read | group_exec | others_read |
                                                                         others_exec)
          << mask << " " << folder;
    }
#endif
  }
  // Existing directories are success, made by nobody, and keep their mode.
  const auto existing = dir->path() / "umask-2";
  std::filesystem::permissions(existing, owner_all);
  const auto again = createInstallDirectories(existing / "目录");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::vector<std::filesystem::path>{});
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(existing).permissions() & all, owner_all);
#endif
  ASSERT_TRUE(writeOwnerOnlyFile(dir->path() / "file", "x").has_value());
  EXPECT_FALSE(createInstallDirectories(dir->path() / "file").has_value());
  EXPECT_FALSE(createInstallDirectories(dir->path() / "file" / "below").has_value());
}

// A writer holds its file from creation on, after the commit and after the
// move too; a file nobody holds is its killed writer's and goes. Nothing of
// another shape goes, whatever its name.
TEST(UniqueFile, ASweepTakesOnlyFilesNoWriterHolds) {
  auto dir = TempDirectory::create("zarvelo-codex-test-");
  ASSERT_TRUE(dir.has_value());
  const std::string prefix = ".zarvelo-sweep.";
  const std::array<std::string_view, 1> prefixes = {prefix};

  const auto hold = [&] {
    auto made = UniqueFile::create(dir->path(), prefix);
    return made ? std::optional<UniqueFile>(std::move(*made)) : std::nullopt;
  };
  auto writing = hold();
  auto committed = hold();
  ASSERT_TRUE(writing.has_value() && committed.has_value());
  ASSERT_TRUE(writing->write("half").has_value());
  ASSERT_TRUE(committed->write("whole").has_value());
  ASSERT_TRUE(committed->commitAndClose().has_value());
  // What a killed writer leaves: a name of the same making that nobody holds.
  const auto nameOfOneGone = [&] {
    auto gone = hold();
    return gone ? gone->path() : std::filesystem::path();
  };
  const auto abandoned = nameOfOneGone();
  ASSERT_FALSE(abandoned.empty());
  ASSERT_FALSE(std::filesystem::exists(abandoned)) << "removed with its owner";
  ASSERT_TRUE(writeOwnerOnlyFile(abandoned, "left").has_value());
  const auto suffix = pathToUTF8(abandoned.filename()).substr(prefix.size());
  EXPECT_TRUE(detail::isUniqueSuffix(suffix));
  EXPECT_FALSE(detail::isUniqueSuffix(suffix + "x"));
  EXPECT_FALSE(detail::isUniqueSuffix(suffix.substr(1)));
  EXPECT_FALSE(detail::isUniqueSuffix(suffix.substr(1) + "."));
  const std::vector<std::string> others = {prefix + suffix + "x", prefix + suffix.substr(1), ".other." + suffix,
                                           prefix};
  for (const auto& name : others) ASSERT_TRUE(writeOwnerOnlyFile(dir->path() / name, "not ours").has_value());
  const auto folder = nameOfOneGone();
  ASSERT_TRUE(std::filesystem::create_directory(folder));
#ifndef _WIN32
  // A link of such a name leads to a file that is no temporary file.
  const auto link = nameOfOneGone();
  std::filesystem::create_symlink(dir->path() / others.front(), link);
#endif

  EXPECT_EQ(removeAbandonedUniqueFiles(dir->path(), prefixes), 1u);
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  for (const auto* held : {&*writing, &*committed}) EXPECT_TRUE(std::filesystem::exists(held->path()));
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir->path() / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(folder));
#ifndef _WIN32
  EXPECT_TRUE(std::filesystem::is_symlink(link));
#endif

  // Moved over an existing file, then let go and kept at its new name.
  const auto target = dir->path() / "target";
  ASSERT_TRUE(writeOwnerOnlyFile(target, "old").has_value());
  const auto before = committed->path();
  ASSERT_TRUE(committed->moveOver(target, *Context::background()).has_value());
  EXPECT_FALSE(std::filesystem::exists(before));
  const auto moved = target.parent_path() / "moved";
  ASSERT_TRUE(renameOver(target, moved).has_value()) << "no longer held";
  ASSERT_TRUE(renameOver(moved, target).has_value());
  committed.reset();
  EXPECT_EQ(readFile(target), "whole");
  const auto written = writing->path();
  writing.reset();
  EXPECT_FALSE(std::filesystem::exists(written)) << "removed at destruction";
}

// On Windows a file held open by another handle cannot be replaced (as when
// a virus scanner looks at it): a moment's hold is waited out, and the wait
// ends with a cancel. Elsewhere no hold blocks a rename. A failure of
// another kind is never waited on.
TEST(UniqueFile, AMomentaryHoldOnTheReplacedFileIsWaitedOut) {
  using namespace std::chrono_literals;
  auto dir = TempDirectory::create("zarvelo-codex-test-");
  ASSERT_TRUE(dir.has_value());
  const bool windows = platform::windowsBuild;
  struct row {
    const char* name;
    std::chrono::milliseconds hold;  // how long the old file is held open
    bool cancel;                     // the context is cancelled once 300 ms have passed
    std::filesystem::path target;
    bool moves;
    std::chrono::milliseconds atLeast, below;
  };
  const auto target = dir->path() / "target";
  const row rows[] = {
      {"a hold of 300 ms", 300ms, false, target, true, windows ? 300ms : 0ms, windows ? 3000ms : 250ms},
      {"a hold and a cancel", 5000ms, true, target, !windows, windows ? 300ms : 0ms, windows ? 1500ms : 250ms},
      {"a folder that is not there", 0ms, false, dir->path() / "missing" / "target", false, 0ms, 250ms},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(writeOwnerOnlyFile(target, "old").has_value());
    std::filesystem::path temporary;
    {
      auto prepared = UniqueFile::create(dir->path(), ".zarvelo-move.");
      ASSERT_TRUE(prepared && prepared->write("new") && prepared->commitAndClose()) << r.name;
      temporary = prepared->path();
      const auto ctx = Context::withCancel(Context::background());
      std::atomic<bool> opened = false;
      std::atomic<bool> done = false;
      std::thread holder([&] {
        std::ifstream held(target);
        opened = true;
        const auto until = std::chrono::steady_clock::now() + r.hold;
        while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      });
      std::thread canceller([&] {
        if (!r.cancel) return;
        std::this_thread::sleep_for(300ms);
        ctx->cancel();
      });
      while (!opened) std::this_thread::yield();
      const auto started = std::chrono::steady_clock::now();
      const auto moved = prepared->moveOver(r.target, *ctx);
      const auto took = std::chrono::steady_clock::now() - started;
      done = true;
      canceller.join();
      holder.join();
      EXPECT_EQ(moved.has_value(), r.moves) << r.name;
      EXPECT_GE(took, r.atLeast) << r.name;
      EXPECT_LT(took, r.below) << r.name;
      EXPECT_EQ(std::filesystem::exists(temporary), !r.moves) << r.name << ": held for its owner to remove";
    }
    EXPECT_EQ(readFile(target).value_or(""), r.moves ? "new" : "old") << r.name;
    EXPECT_FALSE(std::filesystem::exists(temporary)) << r.name;
  }
}

TEST(Files, IdentityIsTheFileNotThePath) {
  auto dir = TempDirectory::create("zarvelo-codex-test-");
  ASSERT_TRUE(dir.has_value());
  const auto file = dir->path() / "file";
  const auto other = dir->path() / "other";
  ASSERT_TRUE(writeOwnerOnlyFile(file, "x").has_value());
  ASSERT_TRUE(writeOwnerOnlyFile(other, "x").has_value());
  std::error_code error;
  std::filesystem::create_hard_link(file, dir->path() / "hard-link", error);
  ASSERT_FALSE(error) << error.message();
  std::filesystem::create_directory(dir->path() / "sub");
  const auto identity = identifyFile(file);
  ASSERT_TRUE(identity.has_value());
  std::vector<std::filesystem::path> same = {dir->path() / "hard-link", dir->path() / "sub" / ".." / "file"};
#ifndef _WIN32
  std::filesystem::create_directory_symlink(dir->path(), dir->path() / "linked-dir");
  same.push_back(dir->path() / "linked-dir" / "file");
#endif
  for (const auto& path : same) EXPECT_EQ(identifyFile(path), identity) << path;
  EXPECT_NE(identifyFile(other), identity);
  EXPECT_EQ(identifyFile(dir->path() / "missing"), std::nullopt);
}

TEST(Files, UTF8PathsRoundTrip) {
  EXPECT_EQ(pathToUTF8(pathFromUTF8("目录/文件 名.png")), "目录/文件 名.png");
}

}  // namespace
}  // namespace zcb::platform
