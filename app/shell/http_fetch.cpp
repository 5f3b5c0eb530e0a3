/*
 * Fetches a URL with libcurl into memory or into an open file. Both entry points set up a Sink and
 * pass it to perform, which configures one curl handle, runs the transfer and turns curl's result
 * into a status or an error. While it runs, on_body and on_header fill the Sink, and perform reads
 * its counters afterwards to tell a body cut at the size limit from a real failure.
 */
#include "app/shell/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kestov::desktop {

namespace {

void global_init() {
  static std::once_flag once;
  // Threads may fetch at the same time, so curl's process-wide setup runs under call_once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where one transfer's output goes: into text if set, else into file. written never exceeds limit.
struct Sink {
  std::string* text = nullptr;
  std::FILE* file = nullptr;
  uint64_t limit = UINT64_MAX;
  uint64_t written = 0;
  bool write_failed = false;
  std::vector<std::pair<std::string, std::string>>* headers = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // With limit 10, 8 bytes written and 5 offered, room is 2: two bytes are kept and 2 is returned,
  // which curl reports as a write error.
  uint64_t room = sink->limit - sink->written;
  size_t take = static_cast<size_t>(std::min<uint64_t>(n, room));
  if (sink->text) {
    sink->text->append(data, take);
  } else if (take > 0 && std::fwrite(data, 1, take, sink->file) != take) {
    sink->write_failed = true;
    return 0;
  }
  sink->written += take;
  // Reading stops at the limit: returning less than offered ends the transfer.
  return take < n ? take : n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string line(data, size * count);
  // "Content-Type: text/html" is stored as "content-type" and "text/html"; the status line has no
  // colon and is skipped. After redirects the list holds the headers of each response in turn.
  auto colon = line.find(':');
  if (sink->headers && colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    sink->headers->emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

Result<long> perform(const std::string& url, const FetchOptions& o, Sink& sink, FetchFailure* failure) {
  global_init();
  auto fail = [&](bool broken, std::string text) -> Result<long> {
    if (failure) *failure = FetchFailure{broken, text};
    return Error{std::move(text)};
  };
  if (o.https_only && url.rfind("https://", 0) != 0) return fail(false, "only https:// addresses are allowed");
  CURL* curl = curl_easy_init();
  if (!curl) return fail(false, "the HTTP client could not start");
  curl_slist* headers = nullptr;
  for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  // Curl writes here during the transfer, so the buffer has to outlive the handle.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for timeouts, which would affect the whole process and its other
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An error status ends the request before any of its body is taken.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, o.timeout_seconds);
  // Connecting gets at most 15 seconds of the total: a timeout of 60 gives 15, one of 5 gives 5.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::min(o.timeout_seconds, 15L));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (o.https_only) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  }
  if (!o.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(o.ca_pem.data()), o.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    // Leaves the default certificate directory out, so the given PEM decides which issuers count.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, o.check_host_name ? 2L : 0L);
  }
  // Proxies of the environment do not apply on the pharmacy's own network.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status has to be read before the cleanup below frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Reaching the limit counts as success, and the caller gets the first max_bytes bytes.
  bool cut_at_limit = rc == CURLE_WRITE_ERROR && !sink.write_failed && sink.written == sink.limit;
  if (rc != CURLE_OK && !cut_at_limit) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (sink.write_failed) text = "the file could not be written";
    // True when a good answer had started and then broke off: a connection lost during a 200 body
    // gives true, a refused connection (status 0) or a 404 gives false.
    bool began = status > 0 && status < 400;
    return fail(began, text);
  }
  if (status >= 400) return fail(false, "HTTP " + std::to_string(status));
  return status;
}

}  // namespace

Result<Fetched> fetch(const std::string& url, const FetchOptions& options, FetchFailure* failure) {
  Fetched out;
  Sink sink;
  // perform fills body and headers through these pointers; on failure the partial result is
  // dropped with out.
  sink.text = &out.body;
  sink.limit = options.max_bytes;
  sink.headers = &out.headers;
  auto status = perform(url, options, sink, failure);
  if (!status) return std::move(status).take_error();
  out.status = *status;
  return out;
}

// The caller keeps ownership of out, which is neither flushed nor closed here. After a failure it
// may already hold part of the body, and a result equal to max_bytes can mean the body was cut.
Result<uint64_t> fetch_to_file(const std::string& url, const FetchOptions& options, std::FILE* out,
                               FetchFailure* failure) {
  Sink sink;
  sink.file = out;
  sink.limit = options.max_bytes;
  auto status = perform(url, options, sink, failure);
  if (!status) return std::move(status).take_error();
  return sink.written;
}

}  // namespace kestov::desktop
