// The window's menu bar as data: submenus of items with an optional keyboard shortcut
// and an action. The window builds a GtkMenuBar from it above the web view.
//
//   window::Options o;
//   o.menu = {{"Connection", {{"Connect", "<Control>k", connect}, {}, {"Write status to log", "", log}}}};
//
// Actions run on the main loop, so they must return quickly (queue the work).
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace ruvo::window {

struct MenuItem {
  // Empty: a separator.
  std::string label;
  // A GTK accelerator ("<Control>k"); empty: none.
  std::string accel;
  std::function<void()> activate;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// The menu bar for `menu`, its shortcuts added to `accels` (the window's accelerator
// group). Main loop only. A shortcut GTK cannot parse is left out of the item.
GtkWidget* BuildMenuBar(const std::vector<Submenu>& menu, GtkAccelGroup* accels);

}  // namespace ruvo::window
