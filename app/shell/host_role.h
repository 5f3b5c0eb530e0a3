// The host role inside the desktop program: the same server as the headless
// host, run on a thread of its own, reporting to the window through events.
#pragma once

#include "app/shell/desktop_state.h"
#include "app/shell/events.h"

namespace kestov::desktop {

inline constexpr const char* HOST_STARTING_TEXT = "جاري تشغيل قاعدة البيانات والخادم المحلي…";

// Starts the host role at most once while a start runs or a server serves,
// and returns at once. Sets discovery_stop, posts the wait screen and starts
// the host thread with a copy of the settings. Once serving, the server is in
// state->server, "http://127.0.0.1:{port}" in local_url, and the main web
// view is sent to the host dashboard; a failed start clears host_started and
// posts the error screen with its text. `loopback_only` keeps the listeners
// on 127.0.0.1 (tests).
void start_host(const SharedState& state, const EventProxy& proxy, bool loopback_only = false);

}  // namespace kestov::desktop
