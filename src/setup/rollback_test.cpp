#include "setup/rollback.h"

#include <gtest/gtest.h>

namespace zcb::setup {
namespace {

TEST(Rollback, UndoesNewestFirstAndNamesWhatStaysChanged) {
  std::vector<std::string> ran;
  rollback undo;
  undo.add([&] { ran.emplace_back("folder"); });
  undo.addChecked([&] {
    ran.emplace_back("build");
    return std::optional<std::string>("the build");
  });
  undo.addChecked([&] {
    ran.emplace_back("manifest");
    return std::optional<std::string>();
  });
  undo.addChecked([&] {
    ran.emplace_back("registration");
    return std::optional<std::string>("the registration");
  });
  EXPECT_EQ(undo.run(), (std::vector<std::string>{"the registration", "the build"}));
  EXPECT_EQ(ran, (std::vector<std::string>{"registration", "manifest", "build", "folder"}));
  EXPECT_EQ(undo.run(), std::vector<std::string>{});  // each step runs once
  EXPECT_EQ(ran.size(), 4u);
}

TEST(Rollback, RunsWhenLeftUnlessCommitted) {
  int undone = 0;
  {
    rollback undo;
    undo.add([&] { ++undone; });
  }
  EXPECT_EQ(undone, 1);
  {
    rollback undo;
    undo.add([&] { ++undone; });
    undo.commit();
  }
  EXPECT_EQ(undone, 1);
}

}  // namespace
}  // namespace zcb::setup
