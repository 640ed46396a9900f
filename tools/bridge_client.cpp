// Try the host without a browser: frames one request, starts the host, prints
// every reply as one JSON line and can cancel or disconnect on a timer.
//
//   bridge_client [--host PATH] [--operation OP] [--payload JSON] [--client JSON]
//                 [--request-id ID] [--cancel-after MS] [--close-after MS] [--images DIR]
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/base64.h"
#include "core/host_client.h"
#include "core/images.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/system.h"

namespace {

using namespace zcb;

struct options {
  std::string host;
  std::string operation = "status";
  std::string payload = "{}";
  std::string client;
  std::string requestId = "cli-1";
  std::optional<int> cancelAfterMs;
  std::optional<int> closeAfterMs;
  std::string imagesDir;
};

// Replies go out as UTF-8 lines on every system, untranslated.
void say(platform::OutputStream& stream, const std::string& line) {
  const std::string text = line + "\n";
  (void)stream.write(std::span(text.data(), text.size()));
}

void complainLine(const std::string& text) { say(platform::standardError(), "bridge_client: " + text); }

void usage() {
  say(platform::standardError(),
      "usage: bridge_client [--host PATH] [--operation OP] [--payload JSON] [--client JSON]\n"
      "                     [--request-id ID] [--cancel-after MS] [--close-after MS] [--images DIR]");
}

std::optional<options> parse(const std::vector<std::string>& args) {
  options opts;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& value = args[++i];
    const auto number = [&](std::optional<int>& into) {
      int parsed = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (error != std::errc() || end != value.data() + value.size() || parsed < 0) return false;
      into = parsed;
      return true;
    };
    if (flag == "--host") opts.host = value;
    else if (flag == "--operation") opts.operation = value;
    else if (flag == "--payload") opts.payload = value;
    else if (flag == "--client") opts.client = value;
    else if (flag == "--request-id") opts.requestId = value;
    else if (flag == "--images") opts.imagesDir = value;
    else if (flag == "--cancel-after") { if (!number(opts.cancelAfterMs)) return std::nullopt; }
    else if (flag == "--close-after") { if (!number(opts.closeAfterMs)) return std::nullopt; }
    else return std::nullopt;
  }
  if (opts.host.empty()) {
    auto self = platform::executablePath();
    if (!self) return std::nullopt;
    const auto name = platform::windowsBuild ? "zarvelo_codex_bridge.exe" : "zarvelo_codex_bridge";
    opts.host = platform::pathToUTF8(platform::pathFromUTF8(*self).parent_path() / name);
  }
  return opts;
}

// Reassembles "image-chunk" messages and checks them against "image-start".
class imageCollector {
 public:
  explicit imageCollector(std::filesystem::path dir) : dir_(std::move(dir)) {}

  bool take(const json& message) {
    const auto type = message.value("type", "");
    if (type == "image-start") {
      auto& started = images_[message.value("index", -1)];
      started.mime = message.value("mimeType", "");
      started.byteLength = message.value("byteLength", std::size_t{0});
    } else if (type == "image-chunk") {
      auto bytes = base64Decode(message.value("data", ""));
      if (!bytes) return complain("chunk is not valid Base64");
      images_[message.value("index", -1)].data += *bytes;
    } else if (type == "result" && !images_.empty()) {
      return save();
    }
    return true;
  }

 private:
  struct pending {
    std::string mime;
    std::size_t byteLength = 0;
    std::string data;
  };

  static bool complain(const std::string& text) {
    complainLine(text);
    return false;
  }

  bool save() {
    std::error_code error;
    std::filesystem::create_directories(dir_, error);
    bool ok = true;
    for (const auto& [index, img] : images_) {
      if (img.data.size() != img.byteLength) {
        ok = complain("image " + std::to_string(index) + ": got " + std::to_string(img.data.size()) +
                      " bytes, byteLength says " + std::to_string(img.byteLength));
        continue;
      }
      const std::string_view known = imageExtensionFor(img.mime);
      const std::string ext(known.empty() ? ".bin" : known);
      const auto path = dir_ / ("image-" + std::to_string(index) + ext);
      if (auto written = platform::writeOwnerOnlyFile(path, img.data); !written) {
        ok = complain(written.error().text());
        continue;
      }
      complainLine("saved " + platform::pathToUTF8(path) + " (" + std::to_string(img.data.size()) + " bytes)");
    }
    return ok;
  }

  std::filesystem::path dir_;
  std::map<int, pending> images_;
};

// One reply per line; the Base64 of image chunks is shortened for reading.
void print(json message) {
  if (message.value("type", "") == "image-chunk" && message.contains("data") && message["data"].is_string()) {
    const auto text = message["data"].get<std::string>();
    if (text.size() > 24) message["data"] = text.substr(0, 24) + "...(" + std::to_string(text.size()) + " chars)";
  }
  say(platform::standardOutput(), toJSON(message));
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepareStandardStreams();
  auto opts = parse(platform::commandLineArguments(argc, argv));
  if (!opts) {
    usage();
    return 2;
  }
  json request = {{"requestId", opts->requestId}, {"operation", opts->operation}};
  for (const auto& [key, text] : {std::pair{"payload", opts->payload}, std::pair{"client", opts->client}}) {
    if (text.empty()) continue;
    auto value = json::parse(text, nullptr, false);
    if (value.is_discarded()) {
      complainLine(std::string("--") + key + " is not valid JSON");
      return 2;
    }
    request[key] = std::move(value);
  }

  auto host = hostClient::start({.program = opts->host,
                                 .arguments = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                                 .environment = platform::environmentList(),
                                 .standardError = platform::OutputSink::inherit()});
  if (!host) {
    complainLine(host.error().text());
    return 2;
  }
  (void)host->send(request);

  const auto finished = Context::background();
  bool imagesOk = true;
  std::thread reader([&] {
    std::optional<imageCollector> images;
    if (!opts->imagesDir.empty()) images.emplace(platform::pathFromUTF8(opts->imagesDir));
    while (true) {
      // What a browser would not take, its stand-in does not take either.
      auto message = host->nextReply();
      if (!message) {
        complainLine(message.error());
        break;
      }
      if (!*message) break;
      if (images && !images->take(**message)) imagesOk = false;
      print(std::move(**message));
    }
    finished->cancel();
  });

  // The timed actions, earliest first, each skipped once the host has ended.
  std::vector<std::pair<int, bool>> actions;  // (milliseconds, true: cancel frame)
  if (opts->cancelAfterMs) actions.emplace_back(*opts->cancelAfterMs, true);
  if (opts->closeAfterMs) actions.emplace_back(*opts->closeAfterMs, false);
  std::ranges::sort(actions);
  const auto started = Context::clock::now();
  for (const auto& [ms, cancel] : actions) {
    if (finished->sleepFor(started + std::chrono::milliseconds(ms) - Context::clock::now())) break;
    if (cancel) {
      (void)host->send(json{{"requestId", opts->requestId}, {"operation", "cancel"}});
    } else {
      host->closeInput();
    }
  }
  reader.join();
  host->closeInput();
  auto outcome = host->wait();
  const int status = outcome ? outcome->exitCode : -1;
  complainLine("host exited with status " + std::to_string(status));
  if (!imagesOk) return 1;
  return status;
}
