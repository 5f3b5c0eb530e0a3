// Which page may ask the shell for what. A page posts {"cmd": name, ...};
// the command runs only when the name is known exactly and the posting web
// view, judged by the address it shows when the command is handled, is of a
// kind accepted for it. One table decides this for every command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"

namespace kestov::desktop {

enum class PageCommand {
  Ready, Host, HostNew, Retry, Reset, Connect, Manual, Reconnect, PickRestore, InspectRestore, Restore,
  SaveBackup, PickExtraDir, ClearExtraDir, OpenMain, StoresDone, OpenPanel, CheckUpdate, InstallUpdate,
  DeviceIdentity,
};

enum class WebViewKind { Main, Panel };

enum class PageKind {
  Start,  // the built-in start page
  Own,    // a page of this device's own server
  Host,   // a page of the main device this secondary device is connected to
  Other,  // anything else
};

// The address of the built-in start page, served by the shell itself.
inline constexpr std::string_view START_PAGE_URL = "kestov://start/";

// The kind of the page at `url`. `local_url` is "http://127.0.0.1:{port}" (or
// empty), `host_url` the connected main device's "http://{addr}:{port}/" (or
// empty). A prefix counts only when the address goes on with a path, query
// or fragment, so port 8000 never matches port 80001.
PageKind page_kind(std::string_view url, std::string_view local_url, std::string_view host_url);

// The command `body` asks for when it may run from `view` showing a page of
// `kind`; nothing for a body that is not a JSON object with a known text
// `cmd`, or a command not accepted from there.
struct ParsedCommand {
  PageCommand command;
  Json body;  // the parsed message, for the argument keys
};
std::optional<ParsedCommand> accept_command(std::string_view body, WebViewKind view, PageKind kind);

// A message key's text; empty when missing or not a text.
std::string text_arg(const Json& body, const char* key);

// The main device address a typed entry names: trimmed, leading "http://" and
// "https://" and trailing "/" removed, port 8000 assumed when none is typed;
// "http://{host}:{port}/". Nothing for an entry that is empty.
std::optional<std::string> typed_host_address(std::string_view typed);

}  // namespace kestov::desktop
