#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/programs.h"

namespace zcb::platform {
namespace {

using namespace std::chrono_literals;

ProcessSpec child(std::vector<std::string> steps) {
  return {
      .program = testing::siblingProgram("test_child"),
      .arguments = std::move(steps),
      .environment = environmentList(),
      .workingDirectory = {},
      .standardInput = InputSource::empty(),
      .standardOutput = OutputSink::memory(),
      .standardError = OutputSink::memory(),
  };
}

ProcessOutcome runToEnd(ProcessSpec spec, std::string* out = nullptr, std::string* err = nullptr) {
  auto process = Process::start(std::move(spec));
  EXPECT_TRUE(process.has_value());
  if (!process) return {};
  auto outcome = process->wait();
  EXPECT_TRUE(outcome.has_value());
  if (out != nullptr) *out = process->standardOutput();
  if (err != nullptr) *err = process->standardError();
  return outcome.value_or(ProcessOutcome{});
}

TEST(Process, ReportsExitStatusAndCollectsBothOutputs) {
  std::string out;
  std::string err;
  const auto outcome = runToEnd(child({"out", "hello", "err", "oops", "exit", "7"}), &out, &err);
  EXPECT_EQ(outcome.exitCode, 7);
  EXPECT_FALSE(outcome.contextEnded);
  EXPECT_FALSE(outcome.outputAbandoned);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(err, "oops");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  // Far beyond any pipe buffer in both directions at once.
  std::string input(8 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 31 + 7);
  auto spec = child({"echo"});
  spec.standardInput = InputSource::memory(input);
  std::string out;
  EXPECT_EQ(runToEnd(std::move(spec), &out).exitCode, 0);
  EXPECT_TRUE(out == input) << "echoed " << out.size() << " of " << input.size() << " bytes";
}

TEST(Process, AChildThatIgnoresItsInputStillEnds) {
  auto spec = child({"exit", "0"});
  spec.standardInput = InputSource::memory(std::string(4 << 20, 'x'));
  EXPECT_EQ(runToEnd(std::move(spec)).exitCode, 0);
}

TEST(Process, UsesTheGivenEnvironmentAndWorkingDirectory) {
  auto dir = TempDirectory::create("zcb-process-test-");
  ASSERT_TRUE(dir.has_value());
  auto spec = child({"env", "ZCB_ONLY", "env", "HOME", "cwd"});
  spec.environment = {"ZCB_ONLY=值 with space", "PATH=/usr/bin:/bin", "SystemRoot=C:\\windows"};
  spec.workingDirectory = dir->path();
  std::string out;
  EXPECT_EQ(runToEnd(std::move(spec), &out).exitCode, 0);
  const auto canonical = std::filesystem::canonical(dir->path()).string();
  EXPECT_EQ(out, "值 with space\n<unset>\n" + canonical + "\n");
}

TEST(Process, ArgumentsArriveExactlyAsGiven) {
  // On Windows these go through one quoted command line and back.
  const std::vector<std::string> arguments = {
      "plain", "two words", "", R"(say "hi")", R"(C:\dir\)", R"(C:\my dir\)", R"(a\\"b)",
      R"(\\server\share)", "\t tab", "汉字 参数", "%PATH%", "--image=C:\\图片\\猫.png", "-",
  };
  auto steps = arguments;
  steps.insert(steps.begin(), "args");
  std::string out;
  EXPECT_EQ(runToEnd(child(steps), &out).exitCode, 0);
  EXPECT_EQ(nlohmann::json::parse(out, nullptr, false), nlohmann::json(arguments)) << out;
}

TEST(Process, PassesNonASCIINamesAndValuesInTheEnvironment) {
  auto spec = child({"env", "名字", "env", "ZCB_EMPTY", "env", "ZCB_EQ"});
  spec.environment = environmentList();
  spec.environment.insert(spec.environment.end(), {"名字=值 ünïcode 😀", "ZCB_EMPTY=", "ZCB_EQ=a=b"});
  std::string out;
  EXPECT_EQ(runToEnd(std::move(spec), &out).exitCode, 0);
  EXPECT_EQ(out, "值 ünïcode 😀\n\na=b\n");
}

TEST(Process, WorksInAndWritesToChinesePaths) {
  auto dir = TempDirectory::create("zcb-进程-");
  ASSERT_TRUE(dir.has_value());
  const auto work = dir->path() / pathFromUTF8("工作 目录");
  std::filesystem::create_directories(work);
  auto spec = child({"cwd"});
  spec.workingDirectory = work;
  spec.standardOutput = OutputSink::file(work / pathFromUTF8("输出.log"), 0600, 1 << 20);
  EXPECT_EQ(runToEnd(std::move(spec)).exitCode, 0);
  auto written = readFile(work / pathFromUTF8("输出.log"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(pathFromUTF8(trimSpace(*written)), std::filesystem::canonical(work));
}

TEST(Process, ReportsItsOwnPathWithLinksResolved) {
  auto dir = TempDirectory::create("zcb-self-");
  ASSERT_TRUE(dir.has_value());
  const auto real = pathFromUTF8(testing::siblingProgram("test_child"));
  const auto link = dir->path() / pathFromUTF8(std::string("链接") + (operatingSystem == "windows" ? ".exe" : ""));
  std::error_code error;
  std::filesystem::create_symlink(real, link, error);
  if (error) GTEST_SKIP() << "this system cannot make a symbolic link here: " << error.message();
  auto spec = child({"self"});
  spec.program = pathToUTF8(link);
  std::string out;
  EXPECT_EQ(runToEnd(std::move(spec), &out).exitCode, 0);
  EXPECT_EQ(pathFromUTF8(trimSpace(out)), std::filesystem::canonical(real));
}

TEST(Process, WritesOutputToFilesAndDiscards) {
  auto dir = TempDirectory::create("zcb-process-test-");
  ASSERT_TRUE(dir.has_value());
  auto spec = child({"out", "to file", "err", "dropped"});
  spec.standardOutput = OutputSink::file(dir->path() / "out.log", 0600, 1 << 20);
  spec.standardError = OutputSink::discard();
  EXPECT_EQ(runToEnd(std::move(spec)).exitCode, 0);
  EXPECT_EQ(readFile(dir->path() / "out.log"), "to file");
}

TEST(Process, StartFailureIsAnErrorAndLeavesOtherChildrenBe) {
  // Another child still running: the failed start must not wait for it or
  // take its exit status.
  auto running = Process::start(child({"sleep", "300", "exit", "5"}));
  ASSERT_TRUE(running.has_value());
  auto spec = child({});
  spec.program = (std::filesystem::temp_directory_path() / "zcb-no-such-program").string();
  EXPECT_FALSE(Process::start(std::move(spec)).has_value());
  const auto outcome = running->wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->exitCode, 5);
}

// Windows would run a batch file through the interpreter on the host's own
// command line; a program that misses a library would wait on a dialog.
TEST(Process, NoBatchFileStartsAsAProgramAndNoChildWaitsOnADialog) {
  if (!windowsBuild) GTEST_SKIP() << "batch files and error dialogs are Windows's";
  for (const auto* name : {"codex.cmd", "CODEX.BAT"}) {
    auto spec = child({});
    spec.program = (std::filesystem::temp_directory_path() / name).string();
    const auto refused = Process::start(std::move(spec));
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_NE(refused.error().text().find("a batch file is no program"), std::string::npos) << refused.error().text();
  }
  std::string out;
  EXPECT_EQ(runToEnd(child({"errormode"}), &out).exitCode, 0);
#ifdef _WIN32
  EXPECT_NE(::GetErrorMode() & SEM_FAILCRITICALERRORS, 0u) << "the mode children inherit";
  // Wine 8 gives every process the default mode: it shows no dialog either.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    EXPECT_NE(std::stoul(out) & SEM_FAILCRITICALERRORS, 0u) << out;
  }
#endif
}

TEST(Process, CancellationStopsTheChildAndItsGrandchildrenAtOnce) {
  // Both hold the output pipe: it closes only when both are gone, so a quick
  // return without abandoned output proves the grandchild was stopped too.
  auto spec = child({"grandchild", "30000", "sleep", "30000"});
  spec.outputGrace = 20s;
  auto process = Process::start(std::move(spec));
  ASSERT_TRUE(process.has_value());
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx->cancel();
  });
  const auto start = Context::clock::now();
  auto outcome = process->wait(*ctx);
  canceller.join();
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_LT(Context::clock::now() - start, 5s);
  EXPECT_TRUE((*outcome)->contextEnded);
  EXPECT_FALSE((*outcome)->outputAbandoned);
  EXPECT_NE((*outcome)->exitCode, 0);
}

TEST(Process, TimeLimitStopsTheChild) {
  auto process = Process::start(child({"sleep", "30000"}));
  ASSERT_TRUE(process.has_value());
  auto limited = Context::withTimeout(Context::background(), 100ms);
  auto outcome = process->wait(*limited);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_TRUE((*outcome)->contextEnded);
  EXPECT_EQ(limited->reason(), EndReason::deadlineExceeded);
}

TEST(Process, GraceBoundsAGrandchildHoldingTheOutput) {
  auto spec = child({"out", "partial", "grandchild", "3000", "exit", "0"});
  spec.outputGrace = 200ms;
  auto process = Process::start(std::move(spec));
  ASSERT_TRUE(process.has_value());
  const auto start = Context::clock::now();
  auto outcome = process->wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_LT(Context::clock::now() - start, 2500ms);
  EXPECT_EQ(outcome->exitCode, 0);
  EXPECT_TRUE(outcome->outputAbandoned);
  EXPECT_TRUE(process->standardOutput().starts_with("partial")) << process->standardOutput();
}

// However the run ends, nothing it started is left running: on an exit with
// the output drained, and after the grace for output held open.
TEST(Process, NothingTheChildStartedOutlivesTheRun) {
  auto dir = TempDirectory::create("zcb-process-test-");
  ASSERT_TRUE(dir.has_value());
  struct ending {
    const char* name;
    std::vector<std::string> steps;
    bool abandoned;
  };
  const auto marks = pathToUTF8(dir->path() / "marks");
  const ending endings[] = {
      {"exit", {"marker", marks, "30000", "await", marks, "exit", "0"}, false},
      {"grace", {"marker", marks, "30000", "grandchild", "30000", "await", marks, "exit", "0"}, true},
  };
  for (const auto& e : endings) {
    std::filesystem::remove(pathFromUTF8(marks));
    auto spec = child(e.steps);
    spec.outputGrace = 200ms;
    auto process = Process::start(std::move(spec));
    ASSERT_TRUE(process.has_value()) << e.name;
    const auto outcome = process->wait();
    ASSERT_TRUE(outcome.has_value()) << e.name;
    EXPECT_EQ(outcome->outputAbandoned, e.abandoned) << e.name;
    EXPECT_EQ(outcome->exitCode, 0) << e.name;
    std::this_thread::sleep_for(100ms);
    const auto settled = readFile(pathFromUTF8(marks)).value_or("").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(settled, 0u) << e.name << ": the helper never ran";
    EXPECT_EQ(readFile(pathFromUTF8(marks)).value_or("").size(), settled) << e.name << ": the helper still runs";
  }
}

// Without a tree of its own (on Windows: when no Job Object could hold it),
// the stop action comes first, with the child still alive for it to walk
// from, and the child itself only after the action.
TEST(Process, WithoutATreeOfItsOwnTheStopActionFindsTheChildAlive) {
  auto dir = TempDirectory::create("zcb-process-test-");
  ASSERT_TRUE(dir.has_value());
  const auto marks = dir->path() / "marks";
  const auto grows = [&] {
    const auto before = readFile(marks).value_or("").size();
    std::this_thread::sleep_for(200ms);
    return readFile(marks).value_or("").size() > before;
  };
  std::atomic<bool> aliveForTheAction = false;
  auto spec = child({"mark", pathToUTF8(marks), "30000"});
  spec.ownProcessGroup = false;
  spec.stopAction = [&](std::int64_t) { aliveForTheAction = grows(); };
  auto process = Process::start(std::move(spec));
  ASSERT_TRUE(process.has_value());
  auto ctx = Context::withTimeout(Context::background(), 300ms);
  const auto outcome = process->wait(*ctx);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_TRUE((*outcome)->contextEnded);
  EXPECT_TRUE(aliveForTheAction);
  EXPECT_FALSE(grows()) << "the child outlived the stop";
}

// A child that writes without end is stopped at its sink's limit, keeping
// what fitted, whether the output goes to memory or to a file.
TEST(Process, AnOutputPastItsLimitStopsTheChild) {
  auto dir = TempDirectory::create("zcb-process-test-");
  ASSERT_TRUE(dir.has_value());
  constexpr std::size_t limit = 300000;
  const auto log = dir->path() / "flood.log";
  for (const auto& sink : {OutputSink::memory(limit), OutputSink::file(log, 0600, limit)}) {
    auto spec = child({"flood"});
    spec.standardOutput = sink;
    auto process = Process::start(std::move(spec));
    ASSERT_TRUE(process.has_value());
    const auto started = Context::clock::now();
    const auto outcome = process->wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_LT(Context::clock::now() - started, 5s);
    EXPECT_TRUE(outcome->outputLimitExceeded);
    EXPECT_FALSE(outcome->contextEnded);
    if (sink.kind == OutputSink::Kind::memory) {
      EXPECT_EQ(process->standardOutput(), std::string(limit, 'x'));
    } else {
      EXPECT_GT(readFile(log).value_or("").size(), limit);
    }
  }
  // Up to the limit is no fault.
  auto spec = child({"out", std::string(1000, 'y')});
  spec.standardOutput = OutputSink::memory(1000);
  const auto exact = runToEnd(std::move(spec));
  EXPECT_FALSE(exact.outputLimitExceeded);
  EXPECT_EQ(exact.exitCode, 0);
}

// The setup tool's watchdog stops a host from its own thread while the main
// thread waits for it.
TEST(Process, StopFromAnotherThreadEndsAWait) {
  auto process = Process::start(child({"grandchild", "30000", "sleep", "30000"}));
  ASSERT_TRUE(process.has_value());
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    process->stop();
  });
  const auto started = Context::clock::now();
  const auto outcome = process->wait();
  stopper.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_LT(Context::clock::now() - started, 5s);
  EXPECT_NE(outcome->exitCode, 0);
  EXPECT_FALSE(outcome->outputAbandoned) << "the grandchild holding the output was stopped too";
}

TEST(Process, WaitReturnsAtTheGivenTimeAndCanResume) {
  auto process = Process::start(child({"sleep", "300", "out", "done"}));
  ASSERT_TRUE(process.has_value());
  auto ctx = Context::withCancel(Context::background());
  int ticks = 0;
  while (true) {
    auto outcome = process->wait(*ctx, Context::clock::now() + 50ms);
    ASSERT_TRUE(outcome.has_value());
    if (*outcome) break;
    ++ticks;
  }
  EXPECT_GE(ticks, 2);
  EXPECT_EQ(process->standardOutput(), "done");
}

TEST(Process, StreamsInputAndOutputThroughPipes) {
  auto spec = child({"echo"});
  spec.standardInput = InputSource::stream();
  spec.standardOutput = OutputSink::stream();
  auto process = Process::start(std::move(spec));
  ASSERT_TRUE(process.has_value());
  ASSERT_TRUE(process->input().write(std::string_view("ping")).has_value());
  char buffer[4];
  auto got = readFull(process->outputStream(), buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string_view(buffer, *got), "ping");
  process->closeInput();
  char rest[1];
  EXPECT_EQ(process->outputStream().read(rest), 0u);
  EXPECT_EQ(process->wait()->exitCode, 0);
}

}  // namespace
}  // namespace zcb::platform
