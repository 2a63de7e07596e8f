/*
 * BuildMenuBar turns Submenu data into a GTK menu bar. Each item keeps a heap copy of its
 * std::function as object data, which the destroy notify frees with the widget, and one shared
 * activate handler fetches and calls it.
 */
#include "window_linux/menu.h"

#include <gtk/gtk.h>

namespace ruvo::window {

namespace {

void onActivate(GtkMenuItem* item, gpointer) {
  auto* fn = static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(item), "ruvo-action"));
  // An item with an empty function does nothing.
  if (fn && *fn) (*fn)();
}

GtkWidget* buildItem(const MenuItem& m, GtkAccelGroup* accels) {
  // A separator gets no action and no shortcut.
  if (m.label.empty()) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(m.label.c_str());
  if (!m.accel.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(m.accel.c_str(), &key, &mods);
    // gtk_accelerator_parse leaves key 0 for text it cannot parse, so no accelerator is added.
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
  }
  // The widget owns the copy, so the caller's MenuItem may go away after the build.
  g_object_set_data_full(G_OBJECT(item), "ruvo-action", new std::function<void()>(m.activate),
                         +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_signal_connect(item, "activate", G_CALLBACK(onActivate), nullptr);
  return item;
}

}  // namespace

GtkWidget* BuildMenuBar(const std::vector<Submenu>& menu, GtkAccelGroup* accels) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* drop = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(drop), accels);
    for (const auto& m : sub.items) gtk_menu_shell_append(GTK_MENU_SHELL(drop), buildItem(m, accels));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), drop);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace ruvo::window
