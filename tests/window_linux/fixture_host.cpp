// TEST FIXTURE: the window host with a small bridge of its own and the test page of
// fixtures/ in place of the interface, so the browser tests can drive the host's
// mechanics (calls, rejections, events, navigation, the scheme and its policy) without
// the application service behind the real bridge. WebKitWebDriver starts it the way it
// starts the program: with --automation.
//
// Bridge methods:
//   Echo(...)          resolves with its arguments
//   Fail(text)         rejects with the text
//   Add(int, int)      resolves with the sum; other argument types are rejected
//   Emit(name, value)  resolves, then sends the event from another thread
//   Calls()            how many calls reached the bridge before this one
//   KeepOnClose(bool)  what the close-request hook answers from now on (true: the
//                      window hides and the process stays)
//   Ask(title, text)   resolves, then asks the yes/no question from another thread and
//                      records {"asked": title, "yes": answer}
// Every call that reaches the bridge, every link handed to the browser hook and every
// menu item chosen ({"menu": name}) is appended as a JSON line to $RUVO_FIXTURE_RECORD.
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "core/json.h"
#include "core/log.h"
#include "window_linux/window.h"

extern "C" void ruvo_window_fixture_register_resource(void);

namespace {

std::mutex recordMu;

void record(const ruvo::Json& line) {
  const char* path = std::getenv("RUVO_FIXTURE_RECORD");
  if (!path) return;
  std::lock_guard lock(recordMu);
  std::ofstream(path, std::ios::app) << ruvo::DumpJson(line) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false, hidden = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--automation") automation = true;
    if (a == "--background") hidden = true;
  }
  ruvo_window_fixture_register_resource();
  auto app = ruvo::window::App::Claim("gg.ruvo.vpn.fixture", automation);
  if (!app) return 0;

  std::mutex mu;
  std::optional<ruvo::window::Window> win;
  int calls = 0;
  std::vector<std::thread> emitters;  // event senders and answerers, joined at exit

  ruvo::window::Options o;
  o.resourceRoot = "/gg/ruvo/vpn/fixture";
  if (const char* d = std::getenv("RUVO_FIXTURE_DATA")) o.dataDir = d;
  o.methods = {"Echo", "Fail", "Add", "Emit", "Calls", "Ask", "KeepOnClose"};
  std::atomic<bool> keepOnClose{false};
  o.closeRequest = [&] {
    record({{"closeRequest", keepOnClose.load()}});
    return keepOnClose.load();
  };
  // A menu bar whose items record what they were asked; the keys reach them as a user's
  // would, through the X server.
  auto menuItem = [](const char* name) { return [name] { record({{"menu", name}}); }; };
  o.menu = {
      {"Connection",
       {{"Connect", "<Control>k", menuItem("connect")},
        {"Disconnect", "<Control>d", menuItem("disconnect")},
        {},
        {"Write status to log", "", menuItem("status")}}},
      {"Account", {{"Devices", "", menuItem("devices")}, {"Subscription", "", menuItem("subscription")}}},
  };
  o.automation = automation;
  o.log = ruvo::DefaultLogger();
  o.startHidden = hidden;
  o.started = [&](ruvo::window::Window w) {
    std::lock_guard lock(mu);
    win = w;
  };
  o.openExternal = [](const std::string& url) {
    record({{"open", url}});
    return true;
  };
  o.call = [&](std::string_view method, const ruvo::Json& args, std::function<void(ruvo::window::Reply)> done) {
    int before;
    {
      std::lock_guard lock(mu);
      before = calls++;
    }
    record({{"call", std::string(method)}, {"args", args}});
    ruvo::window::Reply r;
    if (method == "Echo") {
      r.value = args;
    } else if (method == "Fail") {
      r.error = args.size() == 1 && args[0].is_string() ? args[0].get<std::string>() : "Fail: ожидается текст";
    } else if (method == "Add") {
      if (args.size() != 2 || !args[0].is_number_integer() || !args[1].is_number_integer())
        r.error = "Add: ожидаются два целых числа";
      else
        r.value = args[0].get<long long>() + args[1].get<long long>();
    } else if (method == "Calls") {
      r.value = before;
    } else if (method == "KeepOnClose") {
      if (args.size() == 1 && args[0].is_boolean())
        keepOnClose = args[0].get<bool>();
      else
        r.error = "KeepOnClose: ожидается логическое значение";
    } else if (method == "Ask") {
      std::lock_guard lock(mu);
      if (args.size() == 2 && args[0].is_string() && args[1].is_string() && win) {
        emitters.emplace_back([w = *win, title = args[0].get<std::string>(), text = args[1].get<std::string>()] {
          const bool yes = w.AskYesNo(title, text);
          record({{"asked", title}, {"yes", yes}});
        });
      } else {
        r.error = "Ask: ожидаются заголовок и текст";
      }
    } else if (method == "Emit") {
      std::lock_guard lock(mu);
      if (args.size() == 2 && args[0].is_string() && win) {
        // From a thread of its own, as the program's events come.
        emitters.emplace_back([w = *win, name = args[0].get<std::string>(), payload = args[1]] {
          w.Emit(name, payload);
        });
      } else {
        r.error = "Emit: ожидаются имя и значение";
      }
    }
    // The answer comes from another thread too; Run's caller joins it.
    std::lock_guard lock(mu);
    emitters.emplace_back([done = std::move(done), r = std::move(r)] { done(r); });
  };
  const int code = app->Run(std::move(o));
  std::vector<std::thread> left;
  {
    std::lock_guard lock(mu);
    left.swap(emitters);
  }
  for (auto& t : left) t.join();
  return code;
}
