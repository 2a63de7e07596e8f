// The window's menu bar: Connection (connect, disconnect, write the status to the log),
// Account (devices, subscription, sign out) and Help (diagnostics, updates), in the
// interface language, with Ctrl+K and Ctrl+D for connect and disconnect.
//
//   wo.menu = BuildWindowMenu(svc, bridge, shell::russianUI(), log);
//
// The actions run on the window's main loop and only queue work: a connect goes through
// the bridge's StartVPN, sign-out through its Logout call on a worker.
#pragma once

#include <memory>
#include <vector>

#include "app/service.h"
#include "core/log.h"
#include "ui/ui.h"
#include "window_linux/menu.h"

namespace ruvo::shell {

inline constexpr std::string_view kStatusOnRequest = "состояние по запросу пользователя";

std::vector<window::Submenu> BuildWindowMenu(std::shared_ptr<app::Service> svc, std::weak_ptr<ui::UI> bridge,
                                             bool russian, Logger log);

}  // namespace ruvo::shell
