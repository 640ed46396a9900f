// A full status report of a provider ("status": six probe runs of the fake
// Codex CLI; "doubao-status": three of the fake Doubao CLI, each answering at
// once) against as many plain starts of the same fake. The difference is what
// the host adds: its own start, the environment, the output handling and the
// report.
//   status_bench ROUNDS codex|doubao
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/host_client.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "result.h"

namespace {

using namespace zcb;
using clock_type = std::chrono::steady_clock;

// Goes up two levels from the benchmark's own executable: from /build/bench/status_bench the name
// "fake_codex" leads to /build/fake_codex.
std::string sibling(std::string_view name) {
  auto self = platform::executablePath();
  return platform::pathToUTF8(platform::pathFromUTF8(*self).parent_path().parent_path() / platform::pathFromUTF8(name));
}

// Times one plain start in milliseconds, from before the process is created until its end. The
// arguments and the input are taken by value so that they can be moved into the process
// description.
double run(const std::string& program, std::vector<std::string> arguments, const std::vector<std::string>& env,
           std::string input) {
  const auto start = clock_type::now();
  auto process = platform::Process::start({
      .program = program,
      .arguments = std::move(arguments),
      .environment = env,
      .workingDirectory = {},
      .standardInput = platform::InputSource::memory(std::move(input)),
      .standardOutput = platform::OutputSink::memory(),
      .standardError = platform::OutputSink::discard(),
  });
  if (!process || !process->wait()) {
    std::fprintf(stderr, "cannot run %s\n", program.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// As the browser: the input stays open until the terminal reply has come.
double serve(const std::string& host, const std::vector<std::string>& env, const json& request) {
  const auto start = clock_type::now();
  auto client = hostClient::start({.program = host, .arguments = {}, .environment = env});
  if (!client) std::exit(1);
  (void)client->send(request);
  while (true) {
    auto reply = client->nextReply();
    if (!reply || !*reply) break;
    const auto type = stringMember(**reply, "type");
    if (type == "error") {
      std::fprintf(stderr, "status failed: %s\n", toJSON(**reply).c_str());
      std::exit(1);
    }
    if (type == "result") break;
  }
  client->closeInput();
  (void)client->wait();
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Sorts a copy; the default 40 rounds give index 20, the upper of the two middle values.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// One provider's report: the fake that stands in for its CLI and the probes
// the host runs.
struct report {
  // Sent in the request and used again as the name on the result line.
  std::string operation;
  std::string fake;
  // The environment variable that carries the fake's path; the next one carries the path of the
  // scenario file.
  std::string binVariable;
  std::string scenarioVariable;
  // JSON text that is written to a file before any process starts; the processes get only the
  // file's path.
  std::string scenario;
  // Each inner list holds the arguments of one plain start. Together they form the baseline, so
  // they must match the probes the host runs, or the ratio compares unequal work.
  std::vector<std::vector<std::string>> probes;
};

// Any name other than "doubao" selects the Codex report.
report reportOf(std::string_view provider) {
  if (provider == "doubao") {
    return {"doubao-status", "fake_doubao", "ZARVELO_DOUBAO_BIN", "FAKE_DOUBAO_SCENARIO", R"({"commands":{}})",
            {{"--version"}, {"auth", "status", "--verify"}, {"model", "list", "--json"}}};
  }
  return {"status", "fake_codex", "ZARVELO_CODEX_BIN", "FAKE_CODEX_SCENARIO",
          R"({"commands":{"login status":{"fixture":"login_status_api_key"}}})",
          {{"--version"}, {"login", "status"}, {"--help"}, {"exec", "--help"}, {"features", "list"}, {"debug", "models"}}};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  const auto measured = reportOf(argc > 2 ? argv[2] : "codex");
  const auto fake = sibling(measured.fake);
  auto dir = platform::TempDirectory::create("zarvelo-status-bench-");
  if (!dir) return 1;
  const auto scenario = dir->path() / "scenario.json";
  (void)platform::writeOwnerOnlyFile(scenario, measured.scenario);
  auto env = setEnvironmentValue(platform::environmentList(), measured.binVariable, fake);
  env = setEnvironmentValue(env, measured.scenarioVariable, platform::pathToUTF8(scenario));

  const json request = {{"requestId", "bench"}, {"operation", measured.operation}};
  std::vector<double> host;
  std::vector<double> plain;
  for (int i = 0; i < rounds; ++i) {
    host.push_back(serve(sibling("zarvelo_codex_bridge"), env, request));
    double all = 0;
    for (const auto& probe : measured.probes) all += run(fake, probe, env, "");
    plain.push_back(all);
  }
  constexpr double target = 1.3;
  const double ratio = median(host) / median(plain);
  std::printf("%s: host %.1f ms, %zu fake starts %.1f ms (medians of %d), ratio %.2f (target <= %.1f)\n",
              measured.operation.c_str(), median(host), measured.probes.size(), median(plain), rounds, ratio, target);
  bench::printResult(measured.operation.c_str(), ratio, target, bench::better::lower, "ratio");
}
