// The setup tool's entry: the command line in, the report on standard output,
// a usage error (no command at all included) on standard error with status 2.
#include <cstdio>
#include <string>
#include <vector>

#include "core/world.h"
#include "platform/system.h"
#include "setup/policies.h"
#include "setup/setup.h"

int main(int argc, char** argv) {
  using namespace zcb::setup;
  const auto all = zcb::platform::commandLineArguments(argc, argv);
  const std::vector<std::string> arguments(all.begin() + (all.empty() ? 0 : 1), all.end());
  const auto parsed = parseArguments(arguments);
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().c_str(), std::string(usage).c_str());
    return 2;
  }
  const printer say = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  if (arguments.empty()) {
    std::fputs(std::string(usage).c_str(), stderr);
    return 2;
  }
  const auto world = zcb::worldOfThisProcess();
  const std::filesystem::path root = "/";
  const auto policies = systemPolicies(root);
  const machine system{root, *policies};
  switch (parsed->what) {
    case command::install: return install(*parsed, world, system, say);
    case command::uninstall: return uninstall(*parsed, world, system, say);
    case command::doctor: return doctor(*parsed, world, system, say);
    case command::help: break;
  }
  std::fputs(std::string(usage).c_str(), stdout);
  return 0;
}
