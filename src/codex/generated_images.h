// Finds the image files that Codex saved under its home for one turn: by the
// turn's thread directory, or by difference against a snapshot taken before
// it. Nothing here writes, moves or deletes a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/files.h"

namespace zcb::codex {

// Keyed by the text of the path as the walk produced it, compared byte for
// byte (a hash lookup: a poll looks up every file of the tree).
using imageSnapshot = std::unordered_map<std::filesystem::path::string_type, platform::fileState>;

// Returns image paths, oldest first.
using imageCollector = std::function<std::vector<std::filesystem::path>()>;

inline constexpr std::chrono::milliseconds imagePollInterval{200};

std::filesystem::path generatedImagesRoot();

bool isImagePath(const std::filesystem::path& path);

std::chrono::nanoseconds imageDiscoveryWindow();
std::chrono::nanoseconds lateImageDiscoveryWindow();

imageSnapshot snapshotGeneratedImages();

std::vector<std::filesystem::path> collectNewGeneratedImages(const imageSnapshot& before,
                                                             std::chrono::system_clock::time_point start);

std::vector<std::filesystem::path> collectThreadGeneratedImages(std::string_view threadID);

// The paths that two looks one poll apart saw non-empty and unchanged, once
// at least `minimum` are, or when the window ends; empty on cancellation.
std::vector<std::filesystem::path> waitForGeneratedImages(const ContextPtr& ctx, const imageCollector& collect,
                                                          std::size_t minimum, std::chrono::nanoseconds window);

std::vector<std::filesystem::path> waitForNewGeneratedImages(const ContextPtr& ctx, const imageSnapshot& before,
                                                             std::chrono::system_clock::time_point start,
                                                             std::size_t minimum);

std::vector<std::filesystem::path> waitForThreadGeneratedImages(const ContextPtr& ctx, std::string_view threadID,
                                                                std::size_t minimum, std::chrono::nanoseconds window);

}  // namespace zcb::codex
