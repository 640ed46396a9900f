#include "core/inputs.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/base64.h"
#include "core/json.h"
#include "platform/files.h"

namespace zcb {
namespace {

TEST(PayloadText, ReadsEveryValueAsText) {
  const std::pair<std::string, std::string> rows[] = {
      {R"("猫")", "猫"},
      {"null", "<nil>"},
      {"true", "true"},
      {"5", "5"},
      {"-0.5", "-0.5"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.000015", "1.5e-05"},
      {"1e21", "1e+21"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"0.1", "0.1"},
      {R"([1,"a",null,[true]])", "[1 a <nil> [true]]"},
      {R"({"b":2,"a":{"c":"x"}})", "map[a:map[c:x] b:2]"},
      {"[]", "[]"},
  };
  for (const auto& [input, text] : rows) {
    const auto value = json::parse(input);
    EXPECT_EQ(payloadText(&value), text) << input;
  }
  EXPECT_EQ(payloadText(nullptr), "<nil>");
  // A request may nest deeper than the stack allows.
  constexpr std::size_t depth = 300000;
  const auto deep = json::parse(std::string(depth, '[') + "{\"k\":1}" + std::string(depth, ']'));
  EXPECT_EQ(payloadText(&deep), std::string(depth, '[') + "map[k:1]" + std::string(depth, ']'));
}

TEST(NormalizePrompt, TrimsChecksAndCountsCodePoints) {
  std::string longest;
  for (std::size_t i = 0; i < maxPromptCodePoints; ++i) longest += "字";
  const json exact = longest;
  const json over = longest + "字";
  const json blank = std::string(" \0 \t\0", 5);
  const json padded = std::string("  a\0b \n", 7);
  const json number = 1000000;

  EXPECT_EQ(normalizePrompt(&exact, true), longest);
  EXPECT_EQ(normalizePrompt(&over, false).error().bridge()->Code, "prompt_too_long");
  EXPECT_EQ(normalizePrompt(&over, false).error().bridge()->Message, "提示词过长，请缩短后重试。");
  EXPECT_EQ(normalizePrompt(&blank, true).error().bridge()->Code, "empty_prompt");
  EXPECT_EQ(normalizePrompt(&blank, true).error().bridge()->Message, "提示词为空。");
  EXPECT_EQ(normalizePrompt(&blank, false), "");
  EXPECT_EQ(normalizePrompt(nullptr, false), "");
  EXPECT_EQ(normalizePrompt(&padded, true), "ab");
  EXPECT_EQ(normalizePrompt(&number, true), "1e+06");
}

TEST(NormalizeModel, AcceptsDefaultsAndValidNames) {
  const modelRules rules{.defaultAlias = "codex-default", .invalid = {"invalid_model", "", "Codex 模型名称不合法。"}};
  const std::pair<json, std::string> accepted[] = {
      {nullptr, ""}, {"", ""}, {"  codex-default ", ""}, {" gpt-5.5 ", "gpt-5.5"}, {"org/m:1", "org/m:1"},
      {std::string(100, 'a'), std::string(100, 'a')},
  };
  for (const auto& [value, model] : accepted) EXPECT_EQ(normalizeModel(&value, rules), model) << value.dump();
  EXPECT_EQ(normalizeModel(nullptr, rules), "");
  for (const json& bad : {json(std::string(101, 'a')), json("-gpt"), json("gpt 5"), json(std::string("gpt\0", 4)),
                          json::array()}) {
    auto model = normalizeModel(&bad, rules);
    ASSERT_FALSE(model.has_value()) << bad.dump();
    EXPECT_EQ(model.error().bridge()->Code, "invalid_model");
    EXPECT_EQ(model.error().bridge()->Message, "Codex 模型名称不合法。");
  }
}

TEST(NormalizeReasoningEffort, FallsBackToMedium) {
  const std::pair<json, std::string> rows[] = {
      {"XHIGH", "xhigh"}, {" High ", "high"}, {"minimal", "medium"}, {true, "medium"}, {3, "medium"}, {"ultra", "ultra"},
  };
  for (const auto& [value, effort] : rows) EXPECT_EQ(normalizeReasoningEffort(&value), effort) << value.dump();
  EXPECT_EQ(normalizeReasoningEffort(nullptr), "medium");
}

// Two rule sets that differ where the providers do.
const std::string pngURL = "data:image/png;base64," + base64Encode("\x89PNG");
const generateRules lenient{.maxReferences = 4,
                            .nullMeansNoReferences = true,
                            .badReferences = {"invalid_image_input", "", "最多 4 张。"},
                            .model = nullptr};
const generateRules strict{
    .maxReferences = 2,
    .nullMeansNoReferences = false,
    .badReferences = {"invalid_image_input", "", "最多 2 张。"},
    .model = [](const json* value) -> Result<std::string> {
      if (value == nullptr || value->is_null()) return std::string("m1");
      if (value->is_string() && value->get<std::string>() == "m2") return std::string("m2");
      return fail(newBridgeError({"invalid_model", "", "模型不受支持。"}));
    }};

std::string errorOf(const Result<generateInput>& input) {
  return input ? std::string("ok") : input.error().bridge()->Message;
}

TEST(ReadGenerateInput, ReadsEveryKeyOnceAndDecodesTheReferences) {
  const json payload = {{"prompt", " 猫 "},     {"model", "m2"},          {"aspectRatio", " 3:4 "},
                        {"resolution", " 4K "}, {"count", 2.9},           {"referenceImages", {pngURL, pngURL}}};
  const auto input = readGenerateInput(payload, strict);
  ASSERT_TRUE(input.has_value()) << input.error().text();
  EXPECT_EQ(input->prompt, "猫");
  EXPECT_EQ(input->model, "m2");
  EXPECT_EQ(input->aspectRatio, "3:4");
  EXPECT_EQ(input->resolution, "4K");
  EXPECT_EQ(input->count, 2);
  ASSERT_EQ(input->references.size(), 2u);
  EXPECT_EQ(input->references[1].bytes, "\x89PNG");
  EXPECT_EQ(input->references[1].extension, ".png");

  const auto bare = readGenerateInput({{"prompt", "p"}, {"aspectRatio", 3}, {"model", "m2"}}, lenient);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->model, "") << "a fixed model reads no `model`";
  EXPECT_EQ(bare->aspectRatio, "");
  EXPECT_TRUE(bare->references.empty());
}

TEST(ReadGenerateInput, CountIsTruncatedAndClamped) {
  const struct {
    json value;
    int count;
  } rows[] = {
      {0, 1}, {-3, 1}, {1, 1}, {2.9, 2}, {4, 4}, {7, 4}, {"3", 1}, {nullptr, 1}, {true, 1},
      {json::array({2}), 1}, {1e300, 4}, {-1e300, 1}, {std::numeric_limits<std::uint64_t>::max(), 4}, {0.99, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(readGenerateInput({{"prompt", "p"}, {"count", r.value}}, lenient)->count, r.count) << r.value.dump();
  }
  // A number beyond a double's range is still a number, clamped as any other.
  for (const auto& [text, count] : {std::pair{"1e400", 4}, std::pair{"-1e400", 1}}) {
    const auto payload = parseJSON(std::string(R"({"prompt":"p","count":)") + text + "}");
    ASSERT_TRUE(payload.is_object()) << text;
    EXPECT_EQ(readGenerateInput(payload, lenient)->count, count) << text;
  }
}

TEST(ReadGenerateInput, EachProvidersRulesAndTheOrderOfItsChecks) {
  const auto five = json::array({pngURL, pngURL, pngURL, pngURL, pngURL});
  const struct {
    json payload;
    std::string lenient;
    std::string strict;
  } rows[] = {
      {{{"prompt", "p"}, {"referenceImages", nullptr}}, "ok", "最多 2 张。"},
      {{{"prompt", "p"}, {"referenceImages", {pngURL, pngURL, pngURL}}}, "ok", "最多 2 张。"},
      {{{"prompt", "p"}, {"referenceImages", five}}, "最多 4 张。", "最多 2 张。"},
      {{{"prompt", "p"}, {"referenceImages", pngURL}}, "最多 4 张。", "最多 2 张。"},
      {{{"prompt", "p"}, {"referenceImages", {"data:image/gif;base64,@@"}}}, "图片数据格式不正确。", "图片数据格式不正确。"},
      // The prompt is checked first, then the model, then the references.
      {{{"prompt", " "}, {"model", 3}, {"referenceImages", five}}, "提示词为空。", "提示词为空。"},
      {{{"prompt", "p"}, {"model", 3}, {"referenceImages", five}}, "最多 4 张。", "模型不受支持。"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(errorOf(readGenerateInput(r.payload, lenient)), r.lenient) << r.payload.dump();
    EXPECT_EQ(errorOf(readGenerateInput(r.payload, strict)), r.strict) << r.payload.dump();
  }
}

TEST(ReadAnalyzeInput, ChecksInTheProvidersOrder) {
  const modelRules anyModel{.defaultAlias = "auto", .invalid = {"invalid_model", "", "模型名称不合法。"}, .textOnly = false};
  const analyzeRules imageFirst{.model = anyModel, .effort = normalizeReasoningEffort, .imageBeforeGuidance = true};
  analyzeRules guidanceFirst{.model = anyModel, .effort = normalizeReasoningEffort, .imageBeforeGuidance = false};
  guidanceFirst.model.textOnly = true;

  const json good = {{"model", " auto "}, {"reasoningEffort", "HIGH"}, {"additionalInstruction", " 看 "},
                     {"imageDataUrl", pngURL}};
  const auto input = readAnalyzeInput(good, imageFirst);
  ASSERT_TRUE(input.has_value()) << input.error().text();
  EXPECT_EQ(input->model, "");
  EXPECT_EQ(input->effort, "high");
  EXPECT_EQ(input->guidance, "看");
  EXPECT_EQ(input->image.bytes, "\x89PNG");

  const json numberModel = {{"model", 5}, {"imageDataUrl", pngURL}};
  EXPECT_EQ(readAnalyzeInput(numberModel, imageFirst)->model, "5");
  EXPECT_EQ(readAnalyzeInput(numberModel, guidanceFirst).error().bridge()->Message, "模型名称不合法。");

  const json bothWrong = {{"additionalInstruction", std::string(maxPromptCodePoints + 1, 'x')}, {"imageDataUrl", "x"}};
  EXPECT_EQ(readAnalyzeInput(bothWrong, imageFirst).error().bridge()->Code, "invalid_image_input");
  EXPECT_EQ(readAnalyzeInput(bothWrong, guidanceFirst).error().bridge()->Code, "prompt_too_long");
}

class DecodeImage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-codex-inputs-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
  }
  Result<std::filesystem::path> decode(const std::string& url) {
    const json value = url;
    return decodeImageDataURL(&value, dir_->path(), 1);
  }
  [[nodiscard]] std::size_t files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_->path()), {}));
  }
  std::optional<platform::TempDirectory> dir_;
};

TEST_F(DecodeImage, WritesTheBytesUnderTheDeclaredTypesExtension) {
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  const std::string encoded = base64Encode(bytes);
  const std::pair<std::string, std::string> rows[] = {
      {"data:image/png;base64," + encoded, "input-1.png"},
      {"  DATA:IMAGE/JPG;BASE64," + encoded.substr(0, 4) + "\r\n " + encoded.substr(4) + "\n", "input-1.jpg"},
      {"data:image/jpeg;base64," + encoded, "input-1.jpg"},
      {"data:image/webp;base64," + encoded, "input-1.webp"},
      {"data:image/gif;base64,\t" + encoded, "input-1.gif"},
  };
  for (const auto& [url, name] : rows) {
    auto path = decode(url);
    ASSERT_TRUE(path.has_value()) << url;
    EXPECT_EQ(*path, dir_->path() / name);
    EXPECT_EQ(platform::readFile(*path), bytes);
  }
}

TEST_F(DecodeImage, RefusesAnythingElseWithoutWritingAFile) {
  const std::string format = "图片数据格式不正确。";
  const std::string data = "图片数据无法解码。";
  const std::pair<std::string, std::string> rows[] = {
      {"", format},
      {"https://example.invalid/a.png", format},
      {"data:image/bmp;base64,AAAA", format},
      {"data:image/svg+xml;base64,AAAA", format},
      {"data:image/png;charset=utf-8;base64,AAAA", format},
      {"data:image/png,AAAA", format},
      {"data:image/png;base64,", format},
      {"data:image/png;base64,AA-A", format},
      {"data:image/png;base64,AAA", data},
      {"data:image/png;base64,AAAAA", data},
      {"data:image/png;base64,====", data},
      {"data:image/png;base64,Zg", data},
  };
  for (const auto& [url, message] : rows) {
    auto path = decode(url);
    ASSERT_FALSE(path.has_value()) << url;
    EXPECT_EQ(path.error().bridge()->Message, message) << url;
    EXPECT_EQ(path.error().bridge()->Code, "invalid_image_input") << url;
  }
  EXPECT_EQ(files(), 0u);
}

// Long Base64 parts, clean or not, and data URLs that are not JSON strings.
TEST_F(DecodeImage, ChecksLongBase64PartsWhole) {
  const std::string format = "图片数据格式不正确。";
  const std::string data = "图片数据无法解码。";
  const std::string encoded = base64Encode(std::string(3000, 'q'));
  const std::string prefix = "data:image/png;base64,";
  const std::pair<json, std::string> refused[] = {
      {prefix + encoded.substr(0, 2000) + "-" + encoded.substr(2001), format},
      {prefix + encoded.substr(0, 2000) + "\v" + encoded.substr(2000), format},
      {prefix + encoded.substr(0, 2000) + "\xc3\xa9" + encoded.substr(2000), format},
      {prefix + encoded.substr(0, 2000) + "==" + encoded.substr(2002), data},
      {prefix + encoded + "=", data},
      {prefix + encoded.substr(1), data},
      {json::array({prefix + encoded}), format},
      {12, format},
      {nullptr, format},
  };
  for (const auto& [value, message] : refused) {
    auto path = decodeImageDataURL(&value, dir_->path(), 1);
    ASSERT_FALSE(path.has_value()) << value.dump().substr(0, 80);
    EXPECT_EQ(path.error().bridge()->Message, message) << value.dump().substr(0, 80);
  }
  EXPECT_EQ(files(), 0u);
  const json spaced = " " + prefix + encoded.substr(0, 1000) + "\n \f" + encoded.substr(1000) + "\r\n";
  auto path = decodeImageDataURL(&spaced, dir_->path(), 2);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(platform::readFile(*path), std::string(3000, 'q'));
}

TEST_F(DecodeImage, AllowsTwentyFourMebibytesAndNotOneByteMore) {
  const std::string largest(maxDecodedImageBytes, 'x');
  EXPECT_TRUE(decode("data:image/png;base64," + base64Encode(largest)).has_value());
  std::filesystem::remove(dir_->path() / "input-1.png");
  auto over = decode("data:image/png;base64," + base64Encode(largest + "x"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().bridge()->Code, "image_too_large");
  EXPECT_EQ(over.error().bridge()->Message, "单张图片必须小于 24MB。");
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace zcb
