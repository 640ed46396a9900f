// Every failure of "self-update", declared once. None carries a subtype or a
// support code, and the system's own words never reach the user.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/system.h"

namespace zcb::update {

enum class updateFailure {
  invalidRequest,
  noInstallDirectory,
  noManifestPath,
  manifestUnreadable,
  directoryUnwritable,
  downloadFailed,  // before the response's head arrived, or a status other than 200
  copyFailed,      // the body was cut, or over the bound
  checksumMismatch,
  unverifiable,  // no hash to check the payload with
  payloadUnreadable,
  notAnExecutable,
  payloadUnwritable,
  installedMismatch,
  installedUncheckable,
  installFailed,
  manifestUnwritable,
  manifestNotSwitched,
  doesNotStart,  // the placed build, run as a browser would run it, did not end quietly
  cancelled,     // after the download: told as a cancelled download is
};

constexpr failureKind describe(updateFailure failure) {
  constexpr std::string_view invalid = "codex_self_update_invalid_request";
  constexpr std::string_view install = "codex_self_update_install_failed";
  constexpr std::string_view download = "codex_self_update_download_failed";
  constexpr std::string_view payload = "codex_self_update_invalid_payload";
  switch (failure) {
    case updateFailure::invalidRequest: return {invalid, "", "连接器更新信息不合法。"};
    case updateFailure::noInstallDirectory: return {install, "", "无法定位本机连接器目录。"};
    case updateFailure::noManifestPath: return {install, "", "无法定位本机连接清单。"};
    case updateFailure::manifestUnreadable: return {install, "", "现有本机连接清单无法读取。"};
    case updateFailure::directoryUnwritable: return {install, "", "连接器安装目录无法写入。"};
    case updateFailure::downloadFailed: return {download, "", "连接器更新下载失败。"};
    case updateFailure::copyFailed: return {download, "", "连接器更新下载失败或文件过大。"};
    case updateFailure::checksumMismatch:
    case updateFailure::unverifiable: return {"codex_self_update_checksum_mismatch", "", "连接器更新校验失败。"};
    case updateFailure::payloadUnreadable: return {payload, "", "连接器更新文件无法读取。"};
    case updateFailure::notAnExecutable:
      return {payload, "",
              platform::windowsBuild ? "连接器更新文件不是 Windows 可执行文件。"
                                                     : "连接器更新文件不是 Linux 可执行文件。"};
    case updateFailure::payloadUnwritable: return {install, "", "连接器更新文件无法写入。"};
    case updateFailure::installedMismatch: return {install, "", "已安装连接器校验失败。"};
    case updateFailure::installedUncheckable: return {install, "", "连接器更新文件无法检查。"};
    case updateFailure::installFailed: return {install, "", "连接器更新文件无法安装。"};
    case updateFailure::manifestUnwritable: return {install, "", "本机连接清单无法写入。"};
    case updateFailure::manifestNotSwitched: return {install, "", "本机连接清单无法切换。"};
    case updateFailure::doesNotStart: return {install, "", "新版连接器无法在本机启动，已保留当前版本。"};
    case updateFailure::cancelled: return {download, "", "连接器更新下载失败。"};
  }
  return describe(updateFailure::installFailed);
}

inline bridgeError errorFor(updateFailure failure) { return newBridgeError(describe(failure)); }

}  // namespace zcb::update
