/*
 * Builds the lines that tell a person where a started host can be reached; it prints nothing
 * itself, so the caller shows them in the order given. The data folder comes first, then a notice
 * for a port that moved, the dashboard, and the desktop and phone addresses.
 */
#include "server/host_banner.h"

namespace kestov {
namespace {

std::string moved_line(const char* what, uint16_t requested, uint16_t used) {
  return std::string("  port ") + std::to_string(requested) + " was taken: " + what + " serves on " +
         std::to_string(used) + " instead";
}

}  // namespace

std::vector<std::string> host_banner(const RunningServer& running, const std::vector<Ipv4Address>& lan) {
  const ServerState& state = *running.state;
  const std::string http = std::to_string(running.http_port);
  const std::string https = std::to_string(running.https_port);
  std::vector<std::string> lines;
  lines.push_back("Kestov host " + state.config.host_name + ": data folder " + state.config.data_dir.string());
  // A requested port of 0 gives no notice. Requested 8080 and used 8081 gives "port 8080 was
  // taken: HTTP serves on 8081 instead".
  if (running.requested_http_port != 0 && running.requested_http_port != running.http_port)
    lines.push_back(moved_line("HTTP", running.requested_http_port, running.http_port));
  // Without HTTPS a moved-port line would contradict the closing "no HTTPS" line, so it also
  // depends on https_serving.
  if (state.https_serving && running.requested_https_port != 0 && running.requested_https_port != running.https_port)
    lines.push_back(moved_line("HTTPS", running.requested_https_port, running.https_port));
  lines.push_back("  dashboard: http://127.0.0.1:" + http + "/host.html");
  if (lan.empty()) {
    lines.push_back("  no private LAN address was found: other computers and phones cannot reach this host");
    lines.push_back("  until it joins the pharmacy's network; the addresses below work on this computer only");
    lines.push_back("  desktop:   http://127.0.0.1:" + http + "/");
    if (state.https_serving) lines.push_back("  phones:    https://127.0.0.1:" + https + "/mobile");
  }
  // Adds nothing for an empty list; two addresses with HTTPS serving give four lines.
  for (const auto& ip : lan) {
    lines.push_back("  desktop:   http://" + ip.to_string() + ":" + http + "/");
    if (state.https_serving) lines.push_back("  phones:    https://" + ip.to_string() + ":" + https + "/mobile");
  }
  if (!state.https_serving) lines.push_back("  phones:    no HTTPS (see the line above): phones cannot count with the camera");
  return lines;
}

}  // namespace kestov
