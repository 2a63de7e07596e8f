// The tray's texts in both interface languages, and the state title a snapshot gives.
#pragma once

#include <string>

#include "engine/state.h"

namespace ruvo::desktop {

struct TrayTexts {
  std::string Tooltip;       // "Ruvo VPN"
  std::string Connect;       // the toggle item while nothing runs
  std::string Disconnect;    // the toggle item while a connection runs
  std::string ToggleTip;
  std::string ShowWindow;
  std::string Quit;
  std::string QuitTip;         // the tunnel goes down with the program
  std::string QuitTipKeeps;    // the privileged service keeps the tunnel
};

const TrayTexts& TrayTextsFor(bool russian);

// The states in which the toggle disconnects.
bool ToggleDisconnects(const engine::State& s);

// The state item's title: in Russian the snapshot's own description, in English by state.
std::string StateTitle(const engine::Snapshot& s, bool russian);

}  // namespace ruvo::desktop
