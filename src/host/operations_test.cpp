#include "host/operations.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zcb::host {
namespace {

Result<handlerReply> answer(const request&) { return json::object(); }

TEST(BridgeCapabilities, ClaimOnlyWhatTheTableServes) {
  const auto served = bridgeCapabilities(operations());
  EXPECT_EQ(served.size(), 13u);
  for (const auto* name : {"status", "analyzeImage", "generateImage", "cancel", "modelCatalog", "imageChunks",
                           "runtimePreflight", "requestScopedPreflight", "doubao", "doubaoStatus",
                           "doubaoAnalyzeImage", "doubaoGenerateImage", "selfUpdate"}) {
    EXPECT_EQ(served.at(name), true) << name;
  }

  // A row with a handler turns its capabilities on; the protocol's own "cancel" needs none.
  const std::vector<operation> table = {{"doubao-status", answer}, {"doubao-generate", {}}};
  const auto claimed = bridgeCapabilities(table);
  EXPECT_EQ(claimed.at("doubao"), true);
  EXPECT_EQ(claimed.at("doubaoStatus"), true);
  EXPECT_EQ(claimed.at("doubaoGenerateImage"), false);
  EXPECT_EQ(claimed.at("cancel"), true);
  EXPECT_EQ(claimed.at("status"), false);
}

TEST(Operations, EveryOperationHasOneRow) {
  std::vector<std::string_view> names;
  for (const auto& row : operations()) names.push_back(row.name);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string_view>{"analyze", "doubao-analyze", "doubao-generate", "doubao-status",
                                                  "generate", "self-update", "status"}));
}

TEST(StatusIdentity, NamesTheHostAndItsProtocol) {
  const auto identity = statusIdentity();
  EXPECT_EQ(identity.at("bridgeVersion"), "1.5.0");
  EXPECT_EQ(identity.at("protocolVersion"), 2);
  EXPECT_EQ(identity.at("minimumCompatibleProtocolVersion"), 1);
  EXPECT_EQ(identity.at("minimumExtensionVersion"), "2.1.3");
  EXPECT_EQ(identity.at("capabilities"), bridgeCapabilities(operations()));
}

}  // namespace
}  // namespace zcb::host
