// Blocking HTTP GETs of the shell (libcurl): the host's backup copy and
// certificate authority, the update description and program file.
//
// Safe to call from any thread; each call has its own handle.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace kestov::desktop {

struct FetchOptions {
  long timeout_seconds = 30;  // whole request
  // Only https:// addresses, redirects only to https://, peer and host verified.
  bool https_only = false;
  // A certificate file trusted instead of the system's (tests).
  std::string ca_file;
  // A certificate authority (PEM) trusted alone, instead of the system's:
  // peer verified against it. With check_host_name false the name in the
  // certificate is not compared with the address (a host on the pharmacy's
  // network is known by its authority, not by an address it may change).
  std::string ca_pem;
  bool check_host_name = true;
  std::vector<std::string> headers;  // "Name: value"
  // Body bytes read at most; a longer body is cut there (not an error).
  uint64_t max_bytes = UINT64_MAX;
};

struct FetchFailure {
  // True when the answer had begun (a success status) and its body broke off
  // or could not be stored; false when the request itself failed.
  bool broken_off = false;
  std::string text;  // the client's description, or "HTTP {status}"
};

struct Fetched {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
};

// The whole answer body. An answer status of 400 or above is a failure.
Result<Fetched> fetch(const std::string& url, const FetchOptions& options, FetchFailure* failure = nullptr);

// The body streamed into `out`; the number of bytes written.
Result<uint64_t> fetch_to_file(const std::string& url, const FetchOptions& options, std::FILE* out,
                               FetchFailure* failure = nullptr);

}  // namespace kestov::desktop
