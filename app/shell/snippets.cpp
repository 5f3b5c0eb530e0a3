/*
 * Builds the script texts that the shell evaluates in its pages. Values pass through js_value or
 * js_string, which turn them into JSON literals; the other functions put those literals into a
 * call.
 */
#include "app/shell/snippets.h"

namespace kestov::desktop {

std::string js_value(const Json& value) {
  try {
    // Strict handling throws on invalid UTF-8, and the "null" below keeps the surrounding script
    // well-formed.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return "null";
  }
}

std::string js_string(std::string_view text) { return js_value(Json(std::string(text))); }

std::string hosts_snippet(std::string_view hosts_json) {
  // The text goes in as it is, so it must already be JSON: "[]" gives setHosts([]).
  return "typeof setHosts==='function' && setHosts(" + std::string(hosts_json) + ")";
}

std::string show_snippet(std::string_view screen, std::string_view message) {
  return "typeof show==='function' && show('" + std::string(screen) + "', " + js_string(message) + ")";
}

// Only errors at run time are caught; a syntax error in the script stops the whole text from
// parsing.
std::string guarded_snippet(std::string_view script) { return "try{" + std::string(script) + "}catch(e){}"; }

std::string alert_snippet(std::string_view text) { return "alert(" + js_string(text) + ")"; }

std::string toast_snippet(std::string_view text) {
  std::string s = js_string(text);
  return "typeof toast==='function' ? toast(" + s + ") : alert(" + s + ")";
}

std::string session_snippet(const Json& session_info) {
  return "typeof setSession==='function' && setSession(" + js_value(session_info) + ")";
}

std::string confirm_restore_snippet(std::string_view path, const Json& summary) {
  return "confirmRestore(" + js_string(path) + ", " + js_value(summary) + ")";
}

std::string update_ready_snippet(std::string_view version) {
  return "window.KestovUpdate && KestovUpdate.ready(" + js_string(version) + ")";
}

}  // namespace kestov::desktop
