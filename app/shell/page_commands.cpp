/*
 * Turns a message posted by a page into a shell command, or refuses it. page_kind sorts the page's
 * address into a kind, and accept_command then parses the message and checks its name, web view
 * and kind against RULES. The accepted message travels on in ParsedCommand, where text_arg reads
 * its arguments. typed_host_address stands apart and normalises an address typed by the user.
 */
#include "app/shell/page_commands.h"

#include "app/shell/strict_json.h"
#include "core/util/text.h"

namespace kestov::desktop {

namespace {

// One bit per kind, so a rule can accept several: START is 1, OWN 2 and HOST 4, together 7.
// PageKind::Other would be bit 8, which no rule contains.
constexpr unsigned START = 1u << static_cast<unsigned>(PageKind::Start);
constexpr unsigned OWN = 1u << static_cast<unsigned>(PageKind::Own);
constexpr unsigned HOST = 1u << static_cast<unsigned>(PageKind::Host);
// "Any page" means the pages the shell trusts: its start page, its own
// server's pages and those of the main device it connected to; a page the
// web view was led to elsewhere asks for nothing.
constexpr unsigned ANY_TRUSTED = START | OWN | HOST;

// One accepted command name; the web view and the page kind must both fit. The first row with a
// matching name decides, so names must be unique in the table.
struct Rule {
  const char* name;
  PageCommand command;
  bool from_main;
  bool from_panel;
  unsigned kinds;
};

constexpr Rule RULES[] = {
    {"ready", PageCommand::Ready, true, false, START},
    {"host", PageCommand::Host, true, false, START},
    {"host_new", PageCommand::HostNew, true, false, START},
    {"retry", PageCommand::Retry, true, false, START},
    {"reset", PageCommand::Reset, true, false, START},
    {"connect", PageCommand::Connect, true, false, START},
    {"manual", PageCommand::Manual, true, false, START},
    {"reconnect", PageCommand::Reconnect, true, false, START},
    {"pick_restore", PageCommand::PickRestore, true, false, START},
    {"inspect_restore", PageCommand::InspectRestore, true, false, START},
    {"restore", PageCommand::Restore, true, false, START},
    {"save_backup", PageCommand::SaveBackup, true, false, START},
    {"pick_extra_dir", PageCommand::PickExtraDir, true, false, START},
    {"clear_extra_dir", PageCommand::ClearExtraDir, true, false, START},
    {"open_main", PageCommand::OpenMain, true, true, OWN},
    {"stores_done", PageCommand::StoresDone, true, false, OWN},
    {"open_panel", PageCommand::OpenPanel, true, false, ANY_TRUSTED},
    {"check_update", PageCommand::CheckUpdate, true, true, ANY_TRUSTED},
    {"install_update", PageCommand::InstallUpdate, true, true, ANY_TRUSTED},
    // The connected main device's pages tell the identity they registered
    // with, which the backup pulls then use.
    {"device_identity", PageCommand::DeviceIdentity, true, false, HOST},
};

// True when `url` is `base` or goes on from it with a path, query or fragment.
bool starts_with_base(std::string_view url, std::string_view base) {
  // Every text starts with an empty base, so without this test an unset local or host address
  // would match any page.
  if (base.empty() || !url.starts_with(base)) return false;
  if (url.size() == base.size() || base.back() == '/') return true;
  char next = url[base.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

PageKind page_kind(std::string_view url, std::string_view local_url, std::string_view host_url) {
  // The start page must match exactly; even an added query makes it Other. An address that fits
  // both bases below counts as Own, since that is tested first.
  if (url == START_PAGE_URL) return PageKind::Start;
  if (starts_with_base(url, local_url)) return PageKind::Own;
  if (starts_with_base(url, host_url)) return PageKind::Host;
  return PageKind::Other;
}

std::optional<ParsedCommand> accept_command(std::string_view body, WebViewKind view, PageKind kind) {
  auto parsed = parse_strict_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return std::nullopt;
  // Refers into the parsed message, so it must not be used after the move in the return below.
  const std::string& name = cmd->get_ref<const std::string&>();
  for (const auto& r : RULES) {
    if (name != r.name) continue;
    bool window_ok = view == WebViewKind::Main ? r.from_main : r.from_panel;
    // A known name from the wrong place ends the search here. For example, "open_main" passes from
    // the panel on an Own page, but not on a Host page.
    if (!window_ok || !(r.kinds & (1u << static_cast<unsigned>(kind)))) return std::nullopt;
    return ParsedCommand{r.command, std::move(*parsed)};
  }
  return std::nullopt;
}

std::string text_arg(const Json& body, const char* key) {
  // A number or boolean is not converted; the caller sees it as empty, just like a missing key.
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> typed_host_address(std::string_view typed) {
  std::string_view s = trim_ws(typed);
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (s.starts_with(scheme)) {
        s.remove_prefix(scheme.size());
        stripped = true;
      }
    }
  }
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  if (s.find(':') != std::string_view::npos) return "http://" + std::string(s) + "/";
  return "http://" + std::string(s) + ":8000/";
}

}  // namespace kestov::desktop
