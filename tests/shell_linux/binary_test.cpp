// Runs the real ruvo-vpn executable with argument lists and checks exit code and output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

using Args = std::vector<std::string>;

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs the binary with `args`, in the test's environment minus INVOCATION_ID and
// RUVO_SERVICE_SUPERVISED (so the process never looks started by a service manager,
// whatever runs the tests) plus `extraEnv`.
Outcome runBinary(const Args& args, const std::vector<std::string>& extraEnv = {}) {
  ruvo::testing::TempDir dir;
  const std::string outPath = dir / "out", errPath = dir / "err";
  int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(outFd, 0);
  EXPECT_GE(errFd, 0);

  std::vector<std::string> argStore{RUVO_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("INVOCATION_ID=") &&
        !std::string_view(*e).starts_with("RUVO_SERVICE_SUPERVISED="))
      envStore.emplace_back(*e);
  // Each run gets a home of its own, so no run sees the files of another or the user's.
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    envStore.push_back(std::string(var) + "=" + (dir / "home"));
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  Outcome o;
  EXPECT_EQ(rc, 0) << "spawn " << argv[0];
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(outFd);
  close(errFd);
  o.out = ruvo::testing::readText(outPath);
  o.err = ruvo::testing::readText(errPath);
  return o;
}

const std::string kPlan =
    "149 ₽ за устройство на 30 дней\n"
    "до 10 Мбит/с\n"
    "Безлимит / Честный объём: 500 ГБ за период\n"
    "После 500 ГБ скорость снижается до 3 Мбит/с до конца периода. Интернет не отключается и доплачивать не "
    "нужно.\n"
    "одна одновременная сессия\n"
    "Каждое устройство оплачивается отдельно и имеет свой срок: окончание одного не отключает остальные.\n";

const std::string kUsageHead = std::string("Usage of ") + RUVO_BINARY + ":\n  -background\n";
const std::string kWindowAsRoot = "окно Ruvo VPN не запускается от имени root";

TEST(Binary, Table) {
  struct Case {
    Args args;
    std::vector<std::string> env;
    int code;
    std::optional<std::string> out;  // exact stdout when set
    std::vector<std::string> err;    // substrings of stderr, in order
  };
  const Case cases[] = {
      {{"--service"}, {}, 2, "", {"--service запускает только диспетчер служб Windows\n"}},
      // A supervised start runs the service host; its data directory cannot be made here
      // (under a character device), so it fails at its first step and leaves nothing.
      {{"--service"}, {"INVOCATION_ID=0123abcd", "RUVO_SERVICE_DATA_DIR=/dev/null/ruvo"}, 1, "", {"--service: "}},
      {{"--service", "--x"}, {}, 2, "", {"flag provided but not defined: -service\n", kUsageHead}},
      {{"--service", "-Embedding"}, {}, 2, "", {"flag provided but not defined: -service\n", kUsageHead}},
      {{"--service"}, {"RUVO_SERVICE_SUPERVISED=1", "RUVO_SERVICE_DATA_DIR=/dev/null/ruvo"}, 1, "", {"--service: "}},
      // "--install-service" and "--uninstall-service" change the system: they run in
      // namespaces of their own in remove_filters_netns_test.cpp.
      {{"--install-service", "x"}, {}, 2, "", {"flag provided but not defined: -install-service\n"}},
      {{"-nope"}, {}, 2, "", {"flag provided but not defined: -nope\n", kUsageHead, "-ne-probe\n"}},
      {{"-h"}, {}, 0, "", {kUsageHead, "(default 100)", "-ne-probe\n"}},
      {{"-help"}, {}, 0, "", {kUsageHead}},
      {{"--help"}, {}, 0, "", {kUsageHead}},
      {{"-print-plan"}, {}, 0, kPlan, {}},
      {{"--print-plan=true", "-Embedding"}, {}, 0, kPlan, {}},
      {{"-ne-probe"}, {}, 2, "ne-probe: только для сборки Mac App Store (системное расширение)\n", {}},
      {{"-ne-probe", "-print-plan"}, {}, 2, "ne-probe: только для сборки Mac App Store (системное расширение)\n", {}},
      {{"-selftest-hold=bad"}, {}, 2, "", {"invalid value \"bad\" for flag -selftest-hold: parse error\n", kUsageHead}},
      {{"-background=maybe"}, {}, 2, "", {"invalid boolean value \"maybe\" for -background: parse error\n"}},
      {{"-selftest"}, {}, 2, "", {"flag needs an argument: -selftest\n", kUsageHead}},
      // The window process is the desktop user's: as root (these tests) it refuses to
      // start; tests/window_linux runs it as a user.
      {{}, {}, 1, "", {kWindowAsRoot}},
      {{"-Embedding"}, {}, 1, "", {kWindowAsRoot}},
      {{"-print-plan=false"}, {}, 1, "", {kWindowAsRoot}},
      // "false" is positional: parsing stops there and -print-plan is never seen.
      {{"-background", "false", "-print-plan"}, {}, 1, "", {kWindowAsRoot}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    Outcome o = runBinary(c.args, c.env);
    EXPECT_EQ(o.code, c.code) << o.err;
    if (c.out) {
      EXPECT_EQ(o.out, *c.out);
    }
    size_t at = 0;
    for (const std::string& part : c.err) {
      size_t found = o.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing " << part << " in:\n" << o.err;
      if (found != std::string::npos) at = found + part.size();
    }
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "");
    }
  }
}

// The modes over the application service, signed out and with an API nobody answers.
TEST(Binary, ServiceModesSignedOut) {
  const std::string api = "RUVO_API_URL=https://127.0.0.1:" + std::to_string(ruvo::testing::ClosedLoopbackPort());
  Outcome diag = runBinary({"-diagnostics"}, {api});
  EXPECT_EQ(diag.code, 0) << diag.err;
  EXPECT_TRUE(diag.out.starts_with("Ruvo VPN — диагностика\n")) << diag.out;
  for (const char* line : {"\nВход выполнен: false\n", "\nУстройство зарегистрировано: false\n",
                           "\nСостояние: idle (", "\n! Control Plane недоступен: "})
    EXPECT_NE(diag.out.find(line), std::string::npos) << line << " in:\n" << diag.out;

  struct Case {
    Args args;
    int code;
    std::string out, err;  // substrings
  };
  const Case cases[] = {
      {{"-selftest", "GB,AT", "-selftest-hold=30s"}, 1, "", "selftest: нет сессии\n"},
      {{"-endurance=list"}, 1, "", "endurance: нет сессии\n"},
      {{"-logout"}, 0, "Выход из аккаунта выполнен\n", ""},
      {{"-login", "user@example.com"}, 1, "", "вход не выполнен: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = runBinary(c.args, {api});
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
}

TEST(Binary, HelpIsExactlyTheUsage) {
  Outcome help = runBinary({"-h"});
  Outcome bad = runBinary({"-nope"});
  EXPECT_EQ(bad.err, "flag provided but not defined: -nope\n" + help.err);
}

TEST(Binary, EmbeddingAloneIsLikeNoArguments) {
  Outcome none = runBinary({});
  Outcome embedding = runBinary({"-Embedding"});
  Outcome both = runBinary({"--Embedding", "-Embedding"});
  EXPECT_EQ(embedding.code, none.code);
  EXPECT_EQ(embedding.out, none.out);
  EXPECT_EQ(embedding.err, none.err);
  EXPECT_EQ(both.err, none.err);
}

}  // namespace
