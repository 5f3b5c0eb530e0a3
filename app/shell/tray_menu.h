// The tray menu: eleven entries and two separators, built once at start-up
// and never changed. What an entry does depends on the role at the moment of
// the click (the event handler decides).
#pragma once

#include <string>
#include <vector>

namespace kestov::desktop {

struct TrayEntry {
  std::string id;    // empty for a separator
  std::string text;
};

std::vector<TrayEntry> tray_menu_entries();

// "KESTOV {version} — الجرد ومطابقة الفواتير".
std::string tray_tooltip();

inline constexpr const char* WINDOW_TITLE = "KESTOV — الجرد ومطابقة الفواتير";
inline constexpr const char* PANEL_TITLE = "KESTOV — الأجهزة والربط";

}  // namespace kestov::desktop
