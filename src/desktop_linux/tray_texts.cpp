/*
 * Supplies the tray menu's fixed strings in Russian or English and turns an engine snapshot into
 * the title of the state item. TrayTextsFor hands out references to function-local statics, so
 * callers may keep them for the life of the program. ToggleDisconnects picks the toggle's label.
 * StateTitle uses the engine's own Russian description and maps each state to English by hand.
 */
#include "desktop_linux/tray_texts.h"

#include <fmt/format.h>

namespace ruvo::desktop {

const TrayTexts& TrayTextsFor(bool russian) {
  // Function-local statics are built once, on the first call, and C++11 makes that initialisation
  // thread-safe.
  static const TrayTexts ru{
      .Tooltip = "Ruvo VPN",
      .Connect = "Подключиться",
      .Disconnect = "Отключиться",
      .ToggleTip = "Поднять или погасить туннель",
      .ShowWindow = "Показать окно",
      .Quit = "Выйти",
      .QuitTip = "Погасить туннель и закрыть приложение",
      .QuitTipKeeps = "Закрыть Ruvo — подключённый VPN продолжит работать",
  };
  static const TrayTexts en{
      .Tooltip = "Ruvo VPN",
      .Connect = "Connect",
      .Disconnect = "Disconnect",
      .ToggleTip = "Turn the VPN on or off",
      .ShowWindow = "Show window",
      .Quit = "Quit",
      .QuitTip = "Turn off the VPN and quit",
      .QuitTipKeeps = "Close Ruvo — the connected VPN keeps working",
  };
  return russian ? ru : en;
}

// These are the states where a tunnel is up or is being brought up, including failover and
// reconnect attempts; in any other state, such as error, blocked or disconnecting, the toggle
// connects.
bool ToggleDisconnects(const engine::State& s) {
  return s == engine::StateConnected || s == engine::StateFailover || s == engine::StatePreparing ||
         s == engine::StateConnecting || s == engine::StateReconnecting;
}

std::string StateTitle(const engine::Snapshot& s, bool russian) {
  if (russian) return engine::Describe(s);
  const auto& st = s.State;
  if (st == engine::StateError) return "Connection error";
  if (st == engine::StateBlocked) return "Connection not possible";
  if (st == engine::StateFailover) return "Switching to a backup server…";
  if (st == engine::StateConnected) {
    // For example, City "Oslo" and Country "Norway" give "Connected — Oslo, Norway"; a city with
    // no country falls through, so a lone city is never shown.
    if (!s.City.empty() && !s.Country.empty()) return fmt::format("Connected — {}, {}", s.City, s.Country);
    if (!s.Country.empty()) return "Connected — " + s.Country;
    return "Connected";
  }
  // Preparing has two meanings: the engine's Russian "reconnecting" message means the server was
  // lost, and any other message means the first route lookup.
  if (st == engine::StatePreparing)
    return s.Message == "Переподключаемся" ? "No connection to the server" : "Getting a route…";
  if (st == engine::StateConnecting) return "Connecting…";
  if (st == engine::StateReconnecting)
    return fmt::format("Restoring the connection ({} of {})…", s.Attempt, s.MaxAttempts);
  if (st == engine::StateDisconnecting) return "Disconnecting…";
  return "Disconnected";
}

}  // namespace ruvo::desktop
