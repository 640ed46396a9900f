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
#include "core/world.h"
#include "platform/files.h"

namespace zcb::codex {

// Keyed by the text of the path as the walk produced it, compared byte for
// byte (a hash lookup: a poll looks up every file of the tree).
using imageSnapshot = std::unordered_map<std::filesystem::path::string_type, platform::fileState>;

// Returns image paths, oldest first.
using imageCollector = std::function<std::vector<std::filesystem::path>()>;

inline constexpr std::chrono::milliseconds imagePollInterval{200};

// Below the Codex home as the configuration names it now. The functions
// below all look under a root taken once per turn, so that a turn's snapshot
// and its discovery see the same tree.
std::filesystem::path generatedImagesRoot(const world& world);

bool isImagePath(const std::filesystem::path& path);

// From their variables in `env`, within their bounds.
std::chrono::nanoseconds imageDiscoveryWindow(const environmentEntries& env);
std::chrono::nanoseconds lateImageDiscoveryWindow(const environmentEntries& env);

imageSnapshot snapshotGeneratedImages(const std::filesystem::path& root);

std::vector<std::filesystem::path> collectNewGeneratedImages(const std::filesystem::path& root,
                                                             const imageSnapshot& before,
                                                             std::chrono::system_clock::time_point start);

std::vector<std::filesystem::path> collectThreadGeneratedImages(const std::filesystem::path& root,
                                                                std::string_view threadID);

// The paths that two looks one poll apart saw non-empty and unchanged, once
// at least `minimum` are, or when the window ends; empty on cancellation.
std::vector<std::filesystem::path> waitForGeneratedImages(const ContextPtr& ctx, const imageCollector& collect,
                                                          std::size_t minimum, std::chrono::nanoseconds window);

std::vector<std::filesystem::path> waitForNewGeneratedImages(const ContextPtr& ctx, const std::filesystem::path& root,
                                                             const imageSnapshot& before,
                                                             std::chrono::system_clock::time_point start,
                                                             std::size_t minimum, std::chrono::nanoseconds window);

std::vector<std::filesystem::path> waitForThreadGeneratedImages(const ContextPtr& ctx,
                                                                const std::filesystem::path& root,
                                                                std::string_view threadID, std::size_t minimum,
                                                                std::chrono::nanoseconds window);

}  // namespace zcb::codex
