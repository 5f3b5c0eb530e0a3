/*
 * Runs a real server inside the test process and talks to it over loopback with libcurl. The
 * constructor picks a folder and ports, starts the server and then gives its io_context four
 * threads; stop undoes this in reverse and the destructor clears up. The get and post helpers only
 * fill an HttpAsk for request, which blocks until the exchange ends. Two callbacks collect the
 * body and headers into the HttpReply.
 */
#include "tests/support/host_fixture.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "server/http/listener.h"

namespace kestov::testing_support {

namespace fs = std::filesystem;

// The lookup is case-sensitive and works because write_header stores names in lower case. For a
// repeated header it gives just one value; the others are in headers.
std::optional<std::string> HttpReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Json HttpReply::json() const { return Json::parse(body, nullptr, false); }

TestHost::TestHost(bool backups, fs::path data_dir, bool loopback_only) {
  // Process id and counter together keep folders apart, both between test processes running at
  // once and between hosts within one.
  static std::atomic<int> counter{0};
  own_folder_ = data_dir.empty();
  data_dir_ = own_folder_ ? fs::temp_directory_path() /
                                ("kestov-host-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))
                          : std::move(data_dir);
  // An earlier process with the same id may have left a folder behind. A folder passed by the
  // caller is kept as it is.
  if (own_folder_) fs::remove_all(data_dir_);
  rt_ = std::make_unique<Runtime>();
  ServerConfig config;
  config.data_dir = data_dir_;
  config.host_name = "TESTHOST";
  // Start the port search well away from the defaults a developer's own host uses.
  config.http_port = static_cast<uint16_t>(20000 + (::getpid() * 7 + counter * 131) % 20000);
  // For process 1000 and its first own folder the counter is already 1, so the pair is 27131 and
  // 27132. These are only starting points; requests use the ports in running_.
  config.https_port = static_cast<uint16_t>(config.http_port + 1);
  config.start_beacon = false;
  config.start_backups = backups;
  config.loopback_only = loopback_only;
  auto started = start_server(config, *rt_);
  if (!started) throw std::runtime_error(started.error());
  running_ = std::move(*started);
  // Threads start only after the server did, so the throw above leaves none to join.
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { rt_->io.run(); });
}

// Repeated calls do nothing. The io_context must stop before the joins, since that is what makes
// run return. Call it from outside those threads, as a thread cannot join itself.
void TestHost::stop() {
  if (stopped_) return;
  stopped_ = true;
  running_.server->stop();
  rt_->io.stop();
  for (auto& t : threads_) t.join();
  rt_->join_pools();
}

TestHost::~TestHost() {
  stop();
  // The server's objects are released while the runtime still exists and before their folder is
  // deleted. The error code keeps a failed deletion from throwing out of the destructor.
  running_ = RunningServer{};
  std::error_code ec;
  if (own_folder_) fs::remove_all(data_dir_, ec);
}

namespace {

// curl may deliver a body in several pieces, so each is appended. Returning any other count would
// abort the transfer.
size_t write_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Gets one header line per call. The status line and the closing blank line hold no colon and are
// skipped.
size_t write_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<std::multimap<std::string, std::string>*>(out)->emplace(name, value);
  }
  return size * n;
}

}  // namespace

HttpReply TestHost::request(const HttpAsk& ask) const {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  std::string url = (ask.https ? "https://127.0.0.1:" + std::to_string(https_port())
                               : "http://127.0.0.1:" + std::to_string(http_port())) +
                    ask.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, ask.method.c_str());
  // Changing the method's name alone would leave curl waiting for a body that a HEAD answer never
  // has.
  if (ask.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!ask.body.empty() || ask.method == "POST") {
    // curl keeps this pointer without copying, so the body must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ask.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ask.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : ask.headers) headers = curl_slist_append(headers, h.c_str());
  if (!ask.body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty Expect stops curl from asking for a 100 Continue before it sends a large body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (ask.gzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (ask.https) {
    std::string ca = (data_dir_ / "ca.crt").string();
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // The certificate names this host's addresses; the test talks to 127.0.0.1.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, ask.timeout_seconds);
  CURLcode rc = curl_easy_perform(curl);
  // When the transfer fails the status stays 0 and the body carries curl's error text.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  else reply.body = curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

HttpReply TestHost::get(const std::string& path, std::vector<std::string> headers) const {
  HttpAsk ask;
  ask.path = path;
  ask.headers = std::move(headers);
  return request(ask);
}

HttpReply TestHost::post(const std::string& path, const Json& body, std::vector<std::string> headers) const {
  HttpAsk ask;
  ask.method = "POST";
  ask.path = path;
  ask.body = body.dump();
  ask.headers = std::move(headers);
  return request(ask);
}

}  // namespace kestov::testing_support
