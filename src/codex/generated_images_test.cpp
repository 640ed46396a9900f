#include "codex/generated_images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "core/config.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/world.h"

namespace zcb::codex {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using paths = std::vector<std::filesystem::path>;

constexpr std::string_view windowVariable = "ZARVELO_CODEX_IMAGE_DISCOVERY_TIMEOUT_SECONDS";
constexpr std::string_view lateWindowVariable = "ZARVELO_CODEX_LATE_IMAGE_DISCOVERY_TIMEOUT_SECONDS";

void writeBytes(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

// Through the platform call: the mingw runtime's std::filesystem keeps whole seconds only.
void setModTime(const std::filesystem::path& path, system_clock::time_point when) {
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  ASSERT_TRUE(platform::setModificationTime(path, since1970.count()).has_value()) << path;
}

void writeImage(const std::filesystem::path& path, std::string_view data, system_clock::time_point when) {
  writeBytes(path, data);
  setModTime(path, when);
}

// A Codex home's images tree in a fresh temporary directory.
class GeneratedImages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-codex-images-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
  }
  [[nodiscard]] std::filesystem::path root() const { return dir_->path() / "generated_images"; }

  std::optional<platform::TempDirectory> dir_;
};

// One variable set, as the discovery windows read it.
environmentEntries windowIs(std::string_view value) { return {std::string(windowVariable) + "=" + std::string(value)}; }

TEST_F(GeneratedImages, RootIsUnderTheCodexHomeAsConfiguredAtEachCall) {
  const auto config = dir_->path() / "bridge-config.json";
  const auto world = testing::worldWith({{"CODEX_HOME", platform::pathToUTF8(dir_->path())}}, configSource(config));
  EXPECT_EQ(generatedImagesRoot(world), root());
  const json other = {{"codexHome", platform::pathToUTF8(dir_->path() / "other")}};
  ASSERT_TRUE(platform::writeOwnerOnlyFile(config, other.dump()).has_value());
  EXPECT_EQ(generatedImagesRoot(world), dir_->path() / "other" / "generated_images");
}

TEST_F(GeneratedImages, WindowsFromTheEnvironment) {
  struct row {
    std::string value;  // empty: unset
    std::chrono::nanoseconds window;
    std::chrono::nanoseconds late;
  };
  const std::vector<row> rows = {
      {"", 30s, 90s},
      {"   ", 30s, 90s},
      {"abc", 30s, 90s},
      {"NaN", 30s, 90s},
      {"2.5s", 30s, 90s},
      {"0x10", 30s, 90s},
      {"0", 200ms, 200ms},
      {"-5", 200ms, 200ms},
      {"0.1", 200ms, 200ms},
      {"-inf", 200ms, 200ms},
      {"2.5", 2500ms, 2500ms},
      {" 2.5\t", 2500ms, 2500ms},
      {"+5", 5s, 5s},
      {"1e1", 10s, 10s},
      {"0.2000000015", 200000001ns, 200000001ns},
      {"45", 30s, 45s},
      {"120", 30s, 90s},
      {"inf", 30s, 90s},
      {"Infinity", 30s, 90s},
  };
  for (const auto& r : rows) {
    environmentEntries env;
    if (!r.value.empty()) {
      env = {std::string(windowVariable) + "=" + r.value, std::string(lateWindowVariable) + "=" + r.value};
    }
    EXPECT_EQ(imageDiscoveryWindow(env), r.window) << '"' << r.value << '"';
    EXPECT_EQ(lateImageDiscoveryWindow(env), r.late) << '"' << r.value << '"';
  }
}

TEST_F(GeneratedImages, EachWindowReadsItsOwnVariable) {
  EXPECT_EQ(imageDiscoveryWindow(windowIs("3")), 3s);
  EXPECT_EQ(lateImageDiscoveryWindow(windowIs("3")), 90s);
  const environmentEntries late = {std::string(lateWindowVariable) + "=60"};
  EXPECT_EQ(imageDiscoveryWindow(late), 30s);
  EXPECT_EQ(lateImageDiscoveryWindow(late), 60s);
}

TEST(IsImagePath, ByTheExtensionOfTheLastElement) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"A.PNG", true},      {"a.png", true},       {"b.jpg", true},       {"c.JpEg", true},
      {"d.webp", true},     {"dir/e.png", true},   {"x.y.png", true},     {"a.gif", false},
      {"a.png.tmp", false}, {"png", false},        {"a.pngx", false},     {"x.png/readme", false},
      {"a.svg", false},     {"a.png.", false},     {"a", false},          {"", false},
  };
  for (const auto& [path, image] : rows) EXPECT_EQ(isImagePath(platform::pathFromUTF8(path)), image) << path;
}

TEST_F(GeneratedImages, MissingTreeGivesNothing) {
  EXPECT_TRUE(snapshotGeneratedImages(root()).empty());
  EXPECT_TRUE(collectNewGeneratedImages(root(), {}, system_clock::now()).empty());
  EXPECT_TRUE(collectThreadGeneratedImages(root(), "thr_01").empty());
}

TEST_F(GeneratedImages, SnapshotRecordsEveryImageFileWithTimeAndSize) {
  // Whole microseconds: every file system here keeps those.
  const auto when = std::chrono::floor<std::chrono::seconds>(system_clock::now()) - 1h;
  writeImage(root() / "thr_a" / "one.png", "12345", when);
  writeImage(root() / "thr_b" / "deep" / "two.WEBP", "12", when + 1500us);
  writeImage(root() / "thr_b" / "empty.jpg", "", when);
  writeImage(root() / "thr_b" / "notes.txt", "text", when);
  writeImage(root() / "thr_b" / "anim.gif", "GIF89a", when);
  std::filesystem::create_directories(root() / "thr_c" / "folder.png");
  std::error_code error;  // a dangling link, where links can be made
  std::filesystem::create_symlink(root() / "gone.png", root() / "thr_c" / "dangling.png", error);
  const auto ns = [](system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const imageSnapshot expected = {
      {root() / "thr_a" / "one.png", {ns(when), 5}},
      {root() / "thr_b" / "deep" / "two.WEBP", {ns(when + 1500us), 2}},
      {root() / "thr_b" / "empty.jpg", {ns(when), 0}},
  };
  EXPECT_EQ(snapshotGeneratedImages(root()), expected);
}

TEST_F(GeneratedImages, NewImagesAgainstASnapshot) {
  const auto start = system_clock::now();
  const auto thread = root() / "thr_01";
  writeImage(thread / "unchanged.png", "same", start - 500ms);
  writeImage(thread / "resized.png", "old", start - 10s);
  writeImage(thread / "retimed.png", "data", start - 10s);
  const auto before = snapshotGeneratedImages(root());
  ASSERT_EQ(before.size(), 3u);

  writeImage(thread / "resized.png", "new and longer", start + 300ms);
  setModTime(thread / "retimed.png", start + 200ms);
  writeImage(thread / "old.png", "x", start - 3s);
  writeImage(thread / "recent.png", "x", start - 1s);
  writeImage(thread / "partial.png.tmp", "x", start + 100ms);
  writeImage(thread / "empty.png", "", start + 400ms);
  std::filesystem::create_directories(thread / "folder.png");
  writeImage(thread / "folder.png" / "inside.jpeg", "x", start + 500ms);

  EXPECT_EQ(collectNewGeneratedImages(root(), before, start),
            (paths{thread / "recent.png", thread / "retimed.png", thread / "resized.png", thread / "empty.png",
                   thread / "folder.png" / "inside.jpeg"}));
}

TEST_F(GeneratedImages, NewImagesOldestFirstAndTiesInWalkOrder) {
  const auto start = system_clock::now();
  const auto t = start + 1s;
  // Names chosen so that the walk order differs from the time order.
  writeImage(root() / "thr_a" / "a.png", "x", t + 1ms);
  writeImage(root() / "thr_a" / "b.png", "x", t);
  EXPECT_EQ(collectNewGeneratedImages(root(), {}, start),
            (paths{root() / "thr_a" / "b.png", root() / "thr_a" / "a.png"}));

  writeImage(root() / "thr_b" / "sub" / "c.png", "x", t - 1ms);
  writeImage(root() / "thr_b" / "b.png", "x", t - 1ms);
  writeImage(root() / "thr_b" / "a.png", "x", t - 1ms);
  EXPECT_EQ(collectNewGeneratedImages(root(), {}, start),
            (paths{root() / "thr_b" / "a.png", root() / "thr_b" / "b.png", root() / "thr_b" / "sub" / "c.png",
                   root() / "thr_a" / "b.png", root() / "thr_a" / "a.png"}));
}

TEST_F(GeneratedImages, ThreadImagesIncludeNestedOnesWhateverTheirAge) {
  const auto old = system_clock::now() - 48h;
  const auto thread = root() / "thr_01";
  writeImage(thread / "z.png", "x", old + 2s);
  writeImage(thread / "sub" / "deeper" / "y.jpg", "", old + 1s);
  writeImage(thread / "a.webp", "x", old + 3s);
  writeImage(thread / "log.txt", "x", old);
  writeImage(root() / "thr_02" / "other.png", "x", old);
  writeImage(root() / "top.png", "x", old);
  EXPECT_EQ(collectThreadGeneratedImages(root(), "thr_01"),
            (paths{thread / "sub" / "deeper" / "y.jpg", thread / "z.png", thread / "a.webp"}));

  const std::string longest = "t" + std::string(127, 'h');
  writeImage(root() / longest / "max.png", "x", old);
  EXPECT_EQ(collectThreadGeneratedImages(root(), longest), (paths{root() / longest / "max.png"}));
}

TEST_F(GeneratedImages, InvalidThreadIDsGiveNothingEvenWhereImagesExist) {
  const std::string tooLong = "t" + std::string(128, 'h');
  const auto when = system_clock::now();
  // Each of these names a directory that does hold an image.
  writeImage(dir_->path() / "x" / "outside.png", "x", when);
  writeImage(root() / ".x" / "hidden.png", "x", when);
  writeImage(root() / "-x" / "dash.png", "x", when);
  writeImage(root() / tooLong / "long.png", "x", when);
  writeImage(root() / "a" / "b" / "nested.png", "x", when);
  writeImage(root() / "top.png", "x", when);
  for (const std::string id : {"../x", ".x", "-x", tooLong.c_str(), "a/b", "a\\b", "", ".", "..", "thr 01", "thr\n"}) {
    EXPECT_TRUE(collectThreadGeneratedImages(root(), id).empty()) << id;
  }
}

TEST_F(GeneratedImages, WalkDoesNotFollowLinkedDirectories) {
  writeImage(root() / "thr_01" / "a.png", "x", system_clock::now());
  std::error_code error;
  std::filesystem::create_directory_symlink(root(), root() / "thr_01" / "loop", error);
  if (error) GTEST_SKIP() << "no directory links here: " << error.message();
  EXPECT_EQ(collectThreadGeneratedImages(root(), "thr_01"), (paths{root() / "thr_01" / "a.png"}));
  EXPECT_EQ(snapshotGeneratedImages(root()).size(), 1u);
}

// A collector that hands the listed paths to the poller and counts its calls.
struct countingCollector {
  paths files;
  std::function<void(int call)> beforeLook = [](int) {};
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  paths operator()() const {
    beforeLook(++*calls);
    return files;
  }
};

TEST_F(GeneratedImages, PollerTakesAFileOnlyWhenTwoLooksAgree) {
  const auto file = root() / "thr_01" / "img.png";
  const auto base = system_clock::now();
  struct row {
    std::string name;
    std::function<void(int call)> change;
  };
  const std::vector<row> rows = {
      {"grows", [&](int call) { writeImage(file, std::string(static_cast<std::size_t>(call), 'x'), base); }},
      {"new time, same size", [&](int call) { writeImage(file, "same", base + call * 1ms); }},
      {"empty, then complete", [&](int call) { writeImage(file, call < 3 ? "" : "done", base); }},
  };
  for (const auto& r : rows) {
    // Written anew on each of the first three looks, then left alone.
    countingCollector collect{.files = {file}, .beforeLook = [&](int call) {
                                if (call <= 3) r.change(call);
                              }};
    EXPECT_EQ(waitForGeneratedImages(Context::background(), collect, 1, 30s), (paths{file})) << r.name;
    EXPECT_EQ(*collect.calls, 4) << r.name;
  }
}

TEST_F(GeneratedImages, PollerNeverTakesAnEmptyFile) {
  const auto window = imageDiscoveryWindow(windowIs("0.2"));
  const auto start = system_clock::now();
  writeImage(root() / "thr_01" / "empty.png", "", start);
  EXPECT_EQ(collectNewGeneratedImages(root(), {}, start), (paths{root() / "thr_01" / "empty.png"}));
  EXPECT_EQ(collectThreadGeneratedImages(root(), "thr_01"), (paths{root() / "thr_01" / "empty.png"}));
  EXPECT_TRUE(waitForNewGeneratedImages(Context::background(), root(), {}, start, 1, window).empty());
  EXPECT_TRUE(waitForThreadGeneratedImages(Context::background(), root(), "thr_01", 1, window).empty());
}

TEST_F(GeneratedImages, ShortestWindowReturnsCompleteFilesAfterOnePoll) {
  const auto window = imageDiscoveryWindow(windowIs("0.1"));
  const auto start = system_clock::now();
  writeImage(root() / "thr_01" / "b.png", "second", start + 2ms);
  writeImage(root() / "thr_01" / "a.png", "first", start + 1ms);
  const paths expected = {root() / "thr_01" / "a.png", root() / "thr_01" / "b.png"};

  int calls = 0;
  const auto counted = [&] {
    ++calls;
    return collectNewGeneratedImages(root(), {}, start);
  };
  EXPECT_EQ(waitForGeneratedImages(Context::background(), counted, 1, window), expected);
  EXPECT_EQ(calls, 2);

  EXPECT_EQ(waitForNewGeneratedImages(Context::background(), root(), {}, start, 1, window), expected);
  EXPECT_EQ(waitForThreadGeneratedImages(Context::background(), root(), "thr_01", 2, window), expected);
}

TEST_F(GeneratedImages, WindowEndsWithTheStableFilesItHas) {
  const auto start = system_clock::now();
  writeImage(root() / "thr_01" / "done.png", "done", start);
  writeImage(root() / "thr_01" / "empty.png", "", start);
  int calls = 0;
  const auto counted = [&] {
    ++calls;
    return collectThreadGeneratedImages(root(), "thr_01");
  };
  EXPECT_EQ(waitForGeneratedImages(Context::background(), counted, 2, 200ms), (paths{root() / "thr_01" / "done.png"}));
  EXPECT_GE(calls, 2);
}

TEST_F(GeneratedImages, CancellationEndsTheWaitWithNothing) {
  const auto file = root() / "thr_01" / "img.png";
  writeImage(file, "x", system_clock::now());
  const auto ctx = Context::withCancel(Context::background());
  std::promise<void> firstLook;
  std::thread canceller([&, looked = firstLook.get_future()]() mutable {
    looked.wait();
    ctx->cancel();
  });
  // The file keeps changing, so only the cancellation can end this 30-second wait early.
  countingCollector collect{.files = {file}, .beforeLook = [&](int call) {
                              writeImage(file, std::string(static_cast<std::size_t>(call), 'x'), system_clock::now());
                              if (call == 1) firstLook.set_value();
                            }};
  EXPECT_TRUE(waitForGeneratedImages(ctx, collect, 1, 30s).empty());
  canceller.join();
  // A wait that ignored the cancellation would have looked about 150 times.
  EXPECT_LE(*collect.calls, 10);
}

TEST_F(GeneratedImages, CancelledContextGivesNothingEvenWithStableFiles) {
  writeImage(root() / "thr_01" / "img.png", "done", system_clock::now());
  const auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  EXPECT_TRUE(waitForThreadGeneratedImages(ctx, root(), "thr_01", 1, 30s).empty());
}

}  // namespace
}  // namespace zcb::codex
