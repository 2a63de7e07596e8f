/*
 * Builds the window's three submenus as closures over the service and the UI bridge. The service
 * is held shared, so its actions always reach it. The bridge is held weakly and locked on each
 * click, so once the UI is gone its items do nothing.
 */
#include "shell_linux/window_menu.h"

#include "desktop_linux/tray_texts.h"
#include "shell/process_state.h"

namespace ruvo::shell {

std::vector<window::Submenu> BuildWindowMenu(std::shared_ptr<app::Service> svc, std::weak_ptr<ui::UI> bridge,
                                             bool russian, Logger log) {
  // Chooses between the Russian and English label by the flag captured when the menu is built.
  auto t = [russian](const char* ru, const char* en) { return std::string(russian ? ru : en); };
  // Returns an action that locks the weak bridge at click time and emits the navigation only if
  // the UI still exists.
  auto nav = [bridge](const char* screen) {
    return [bridge, screen] {
      if (auto u = bridge.lock()) u->EmitNav(screen);
    };
  };
  window::Submenu connection{
      t("Соединение", "Connection"),
      {
          {t("Подключиться", "Connect"), "<Control>k",
           [svc, bridge] {
             // When the current state is one in which the toggle means disconnect, a connect
             // request is ignored rather than started a second time.
             if (desktop::ToggleDisconnects(svc->Status().State)) return;  // already under way
             if (auto u = bridge.lock()) u->StartVPN(true);
           }},
          {t("Отключиться", "Disconnect"), "<Control>d",
           [svc] {
             ++connectGen;
             svc->Cancel();
           }},
          {},
          {t("Состояние в журнал", "Write status to log"), "",
           [svc, log] {
             // One snapshot is taken so that every logged field comes from the same status.
             const engine::Snapshot s = svc->Status();
             log.Info(kStatusOnRequest, {{"state", s.State.str()},
                                         {"reason", s.Reason.str()},
                                         {"nodeId", s.NodeID},
                                         {"country", s.Country},
                                         {"protocol", s.Protocol},
                                         {"attempt", s.Attempt},
                                         {"reconnects", s.Reconnects},
                                         {"interfaceIndex", s.InterfaceIndex}});
           }},
      }};
  window::Submenu account{t("Аккаунт", "Account"),
                          {
                              {t("Устройства", "Devices"), "", nav("devices")},
                              {t("Подписка", "Subscription"), "", nav("subscription")},
                              {},
                              {t("Выйти из аккаунта", "Sign out"), "",
                               [bridge] {
                                 // The bridge's own sign-out, on one of its workers.
                                 if (auto u = bridge.lock()) u->Call("Logout", Json::array(), [](ui::Reply) {});
                               }},
                          }};
  window::Submenu help{t("Помощь", "Help"),
                       {
                           {t("Диагностика", "Diagnostics"), "", nav("diagnostics")},
                           {t("Проверить обновления", "Check for updates"), "", nav("update")},
                       }};
  return {std::move(connection), std::move(account), std::move(help)};
}

}  // namespace ruvo::shell
