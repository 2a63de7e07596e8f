#include "shell/entry.h"

#include <sstream>

#include <gtest/gtest.h>

#include "core/context.h"
#include "shell/process_state.h"
#include "tunnel/fake.h"

namespace ruvo::shell {
namespace {

using Args = std::vector<std::string>;

// Service actions that record which one ran and fail with `fail` when it is set.
struct RecordingActions {
  bool underManager = false;
  std::optional<Error> fail;
  std::string ran;

  ServiceActions Get() {
    auto act = [this](const char* name) {
      return [this, name]() -> Status {
        ran = name;
        if (fail) return Fail(*fail);
        return Ok();
      };
    };
    return ServiceActions{
        .underServiceManager = [this] { return underManager; },
        .runService = act("service"),
        .removeFilters = act("remove-filters"),
        .installService = act("install"),
        .uninstallService = act("uninstall"),
    };
  }
};

TEST(ServiceCommands, Dispatch) {
  struct Case {
    Args args;
    bool underManager;
    std::optional<int> code;
    const char* ran;
  };
  const Case cases[] = {
      {{"--service"}, true, 0, "service"},
      {{"--remove-filters"}, false, 0, "remove-filters"},
      {{"--install-service"}, false, 0, "install"},
      {{"--uninstall-service"}, false, 0, "uninstall"},
      // Anything but exactly one of the four arguments is left to option parsing.
      {{}, false, std::nullopt, ""},
      {{"--service", "--x"}, true, std::nullopt, ""},
      {{"--install-service", "--install-service"}, false, std::nullopt, ""},
      {{"-service"}, true, std::nullopt, ""},
      {{"-install-service"}, false, std::nullopt, ""},
      {{"--service=1"}, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RecordingActions rec;
    rec.underManager = c.underManager;
    std::ostringstream err;
    EXPECT_EQ(HandleServiceCommand(c.args, rec.Get(), err), c.code);
    EXPECT_EQ(rec.ran, c.ran);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(ServiceCommands, ServiceOutsideManagerExits2WithoutRunning) {
  RecordingActions rec;
  std::ostringstream err;
  EXPECT_EQ(HandleServiceCommand(Args{"--service"}, rec.Get(), err), 2);
  EXPECT_EQ(err.str(), "--service запускает только диспетчер служб Windows\n");
  EXPECT_EQ(rec.ran, "");
}

TEST(ServiceCommands, FailurePrintsArgumentAndError) {
  for (const char* arg : {"--service", "--remove-filters", "--install-service", "--uninstall-service"}) {
    RecordingActions rec;
    rec.underManager = true;
    rec.fail = Error::New("доступ запрещён");
    std::ostringstream err;
    EXPECT_EQ(HandleServiceCommand(Args{arg}, rec.Get(), err), 1);
    EXPECT_EQ(err.str(), std::string(arg) + ": доступ запрещён\n");
  }
}

// Start steps that record what ran, in order.
struct RecordingSteps {
  std::vector<std::string> calls;
  std::shared_ptr<tunnel::Opener> chosen = std::make_shared<tunnel::FakeOpener>(7);
  std::shared_ptr<tunnel::Opener> given;  // what buildService received
  std::optional<Error> buildFail;
  Options windowOptions;

  StartSteps Get() {
    return StartSteps{
        .startLogger = [this] { calls.push_back("logger"); },
        .chooseOpener =
            [this] {
              calls.push_back("opener");
              return chosen;
            },
        .setupCrashTrace = [this] { calls.push_back("crash"); },
        .buildService = [this](std::shared_ptr<tunnel::Opener> o) -> Status {
          calls.push_back("service");
          given = std::move(o);
          if (buildFail) return Fail(*buildFail);
          return Ok();
        },
        .diagnostics =
            [this] {
              calls.push_back("diagnostics");
              return 0;
            },
        .endurance =
            [this](const std::string& mode, std::int64_t n) {
              calls.push_back("endurance " + mode + " " + std::to_string(n));
              return 2;
            },
        .selftest =
            [this](const std::string& countries) {
              calls.push_back("selftest " + countries);
              return 1;
            },
        .window =
            [this](const Options& o) {
              calls.push_back("window");
              windowOptions = o;
              return 0;
            },
    };
  }
};

struct RunResult {
  int code;
  std::string out, err;
};

RunResult run(Args args, const StartSteps& steps) {
  args.insert(args.begin(), "ruvo-vpn");
  RecordingActions actions;
  std::ostringstream out, err;
  int code = Main(args, actions.Get(), steps, out, err);
  return {code, out.str(), err.str()};
}

TEST(Entry, ModeSelectionAndStepOrder) {
  struct Case {
    Args args;
    int code;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> start = {"logger", "opener", "crash", "service"};
  auto with = [&](std::string last) {
    auto v = start;
    v.push_back(std::move(last));
    return v;
  };
  const Case cases[] = {
      {{}, 0, with("window")},
      {{"-Embedding"}, 0, with("window")},
      {{"-diagnostics", "-endurance=list", "-selftest=GB"}, 0, with("diagnostics")},
      {{"-endurance=list", "-selftest=GB"}, 2, with("endurance list 100")},
      {{"-endurance", "reconnect", "-endurance-n=7"}, 2, with("endurance reconnect 7")},
      {{"-selftest=GB,AT"}, 1, with("selftest GB,AT")},
      {{"-print-plan=false"}, 0, with("window")},
      // The printing modes and bad command lines start nothing.
      {{"-ne-probe", "-print-plan", "-diagnostics"}, 2, {}},
      {{"-print-plan", "-diagnostics"}, 0, {}},
      {{"-diagnostics", "-nope"}, 2, {}},
      {{"-diagnostics", "-h"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RecordingSteps rec;
    RunResult r = run(c.args, rec.Get());
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(rec.calls, c.calls);
  }
}

TEST(Entry, BackgroundFlags) {
  struct Case {
    Args args;
    bool background;
  };
  for (const Case& c : {Case{{}, false}, Case{{"-background"}, true}, Case{{"-after-update"}, true},
                        Case{{"-background", "-Embedding"}, true}, Case{{"--Embedding", "-after-update"}, true},
                        Case{{"-after-update", "-background=false"}, true}}) {
    RecordingSteps rec;
    EXPECT_EQ(run(c.args, rec.Get()).code, 0);
    EXPECT_EQ(rec.windowOptions.background, c.background) << ::testing::PrintToString(c.args);
  }
}

TEST(Entry, ServiceGetsChosenOpenerOrFakeOne) {
  RecordingSteps plain;
  run({}, plain.Get());
  EXPECT_EQ(plain.given, plain.chosen);

  // -fake-tunnel still runs the opener choice, then connects through a fresh fake opener
  // whose first device is index 901.
  RecordingSteps fake;
  run({"-fake-tunnel"}, fake.Get());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"logger", "opener", "crash", "service", "window"}));
  ASSERT_TRUE(fake.given);
  EXPECT_NE(fake.given, fake.chosen);
  EXPECT_EQ(fake.given->Kind(), "fake");
  tunnel::Config cfg{.NameHint = "ruvo0", .Addresses = {*ParsePrefix("10.64.3.7/32")}};
  auto dev = fake.given->Open(Background(), cfg);
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  EXPECT_EQ((*dev)->Identity().InterfaceIndex, 901);
  EXPECT_EQ((*dev)->Identity().InterfaceName, "fake901");
}

TEST(Entry, ServiceBuildFailureEndsBeforeTheMode) {
  RecordingSteps rec;
  rec.buildFail = Error::New("хранилище секретов недоступно");
  RunResult r = run({"-diagnostics"}, rec.Get());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "запуск не удался: хранилище секретов недоступно\n");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"logger", "opener", "crash", "service"}));
}

TEST(Entry, SelftestHoldIsStoredForTheSelftest) {
  selftestHold.store(Duration::zero());
  RecordingSteps rec;
  StartSteps steps = rec.Get();
  Duration seen{-1};
  steps.selftest = [&](const std::string&) {
    seen = selftestHold.load();
    return 0;
  };
  EXPECT_EQ(run({"-selftest=GB", "-selftest-hold=30s"}, steps).code, 0);
  EXPECT_EQ(seen, std::chrono::seconds(30));
}

TEST(Entry, MissingStepsAreReportedNotSkipped) {
  RecordingSteps rec;
  StartSteps steps = rec.Get();
  steps.selftest = nullptr;
  RunResult r = run({"-selftest=GB"}, steps);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "-selftest: режим ещё не собран в этой сборке (нет: самопроверка)\n");
  EXPECT_TRUE(rec.calls.empty());  // nothing half-started

  // Other modes of the same build still run.
  EXPECT_EQ(run({"-diagnostics"}, steps).code, 0);
}

}  // namespace
}  // namespace ruvo::shell
