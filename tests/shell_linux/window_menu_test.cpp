// The window menu's actions over the real bridge and application service: a connect is
// queued only while nothing runs, a disconnect always starts a new connect generation,
// and the navigation items emit the screen to the page.
#include "shell_linux/window_menu.h"

#include <gtest/gtest.h>

#include "engine/harness.h"
#include "secure/secure.h"
#include "shell/process_state.h"
#include "support/loopback.h"
#include "support/tempdir.h"
#include "tunnel/fake.h"

namespace ruvo::shell {
namespace {

class Events : public ui::EventSink {
 public:
  void Emit(std::string_view event, const Json& payload) override {
    std::lock_guard lk(mu);
    if (event == "navigate") navs.push_back(payload.get<std::string>());
  }
  std::vector<std::string> Navs() {
    std::lock_guard lk(mu);
    return navs;
  }
  std::mutex mu;
  std::vector<std::string> navs;
};

const window::MenuItem& item(const std::vector<window::Submenu>& menu, std::string_view label) {
  for (const auto& sub : menu)
    for (const auto& it : sub.items)
      if (it.label == label) return it;
  throw std::runtime_error("no item " + std::string(label));
}

TEST(WindowMenu, ConnectOnlyWhileNothingRunsDisconnectAlwaysAndNavigation) {
  ruvo::testing::TempDir dir;
  auto store = secure::OpenFile(dir.path());
  ASSERT_TRUE(store);
  const std::string api = "https://127.0.0.1:" + std::to_string(ruvo::testing::ClosedLoopbackPort());
  ruvo::testing::EnvVar apiURL("RUVO_API_URL", api.c_str());
  app::Platform plat;
  plat.OpenStore = [&](const std::string&) -> Result<std::shared_ptr<secure::Store>> { return *store; };
  auto dialer = std::make_shared<engine::testing::ScriptedDialer>();
  plat.NewDialer = [dialer](std::function<Result<std::string>()>, Logger) { return dialer; };
  plat.Interfaces = [] { return Result<std::vector<netguard::Iface>>(std::vector<netguard::Iface>{}); };
  auto mem = std::make_shared<MemoryHandler>();
  auto svc = app::Service::New(std::make_shared<tunnel::FakeOpener>(900), std::move(plat),
                               {.DataDir = dir.path(), .LogDir = dir.path(), .Log = Logger(mem)});
  ASSERT_TRUE(svc) << svc.error().Message();
  auto events = std::make_shared<Events>();
  auto u = std::make_shared<ui::UI>(ui::UIOptions{.Service = *svc, .Events = events, .StartHidden = true});
  u->Startup();
  const auto menu = BuildWindowMenu(*svc, u, false, Logger(mem));
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(item(menu, "Connect").accel, "<Control>k");
  EXPECT_EQ(item(menu, "Disconnect").accel, "<Control>d");

  // While a connection is under way, Connect does nothing (a new generation would end
  // the running one's queue); Disconnect starts a new one.
  for (const engine::State& s : {engine::StateConnected, engine::StateFailover, engine::StatePreparing,
                                 engine::StateConnecting, engine::StateReconnecting}) {
    (*svc)->Engine().Fail(s, engine::ReasonTimeout, "");
    const auto before = connectGen.load();
    item(menu, "Connect").activate();
    EXPECT_EQ(connectGen.load(), before) << s.str();
  }

  const engine::Snapshot now = (*svc)->Status();
  item(menu, "Write status to log").activate();
  bool logged = false;
  for (const Record& r : mem->Records())
    if (r.msg == kStatusOnRequest) {
      logged = true;
      Json attrs = Json::object();
      for (const Attr& a : r.attrs) attrs[a.key] = a.value;
      EXPECT_EQ(attrs["state"], now.State.str());
      EXPECT_EQ(attrs["reason"], now.Reason.str());
      for (const char* k : {"nodeId", "country", "protocol", "attempt", "reconnects", "interfaceIndex"})
        EXPECT_TRUE(attrs.contains(k)) << k;
    }
  EXPECT_TRUE(logged);

  for (const char* label : {"Devices", "Subscription", "Diagnostics", "Check for updates"}) item(menu, label).activate();
  EXPECT_EQ(events->Navs(), (std::vector<std::string>{"devices", "subscription", "diagnostics", "update"}));

  auto gen = connectGen.load();
  item(menu, "Disconnect").activate();
  EXPECT_EQ(connectGen.load(), gen + 1);

  // Nothing running: Connect queues one.
  (*svc)->Engine().Fail(engine::StateError, engine::ReasonTimeout, "");
  const auto before = connectGen.load();
  item(menu, "Connect").activate();
  EXPECT_EQ(connectGen.load(), before + 1);
  u->Shutdown();
}

}  // namespace
}  // namespace ruvo::shell
