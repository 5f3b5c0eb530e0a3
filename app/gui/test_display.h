// For the window tests: the virtual display they run on gets a window
// manager, as a user's desktop has, so minimising, raising and focus behave
// as they do there. No tray host runs, as on a stock desktop without one.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace kestov::desktop::testing_display {

// Starts openbox on the display once; true when a window manager runs on it
// (one started here or one that was there).
inline bool ensure_window_manager() {
  static bool running = false;
  if (running) return true;
  GdkScreen* screen = gdk_screen_get_default();
  auto managed = [&] {
    return screen && GDK_IS_X11_SCREEN(screen) &&
           std::strcmp(gdk_x11_screen_get_window_manager_name(screen), "unknown") != 0;
  };
  if (!managed()) {
    gchar* openbox = g_find_program_in_path("openbox");
    if (!openbox) return false;
    gchar* argv[] = {openbox, const_cast<gchar*>("--sm-disable"), nullptr};
    GPid pid = 0;
    bool spawned = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, &pid, nullptr);
    g_free(openbox);
    if (!spawned) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!managed() && std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(20000);
    }
  }
  running = managed();
  return running;
}

}  // namespace kestov::desktop::testing_display
