// The only scripts the shell runs in a page. Each first tests that the page
// function exists (or is guarded), and every text argument is written as a
// JSON string literal, so no value can turn into script.
#pragma once

#include <string>
#include <string_view>

#include "core/util/json.h"

namespace kestov::desktop {

// The text as a JSON string literal (quotes and escapes); "null" when it
// cannot be serialised.
std::string js_string(std::string_view text);
// The value's JSON text; "null" when it cannot be serialised.
std::string js_value(const Json& value);

std::string hosts_snippet(std::string_view hosts_json);
// The screen id is one of the shell's fixed words and goes in unescaped.
std::string show_snippet(std::string_view screen, std::string_view message);
std::string guarded_snippet(std::string_view script);
std::string alert_snippet(std::string_view text);
std::string toast_snippet(std::string_view text);
std::string session_snippet(const Json& session_info);
std::string confirm_restore_snippet(std::string_view path, const Json& summary);
std::string update_ready_snippet(std::string_view version);
inline constexpr const char* UPDATE_NONE_SNIPPET = "window.KestovUpdate && KestovUpdate.none()";

}  // namespace kestov::desktop
