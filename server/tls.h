// The host's own certificate authority and the server certificate it issues
// itself at every start, and the TLS server context built from them.
//
// Phones install the CA certificate once (downloaded from /ca.crt); the CA key
// and certificate live in the data folder as `ca.key` and `ca.crt` and are
// reused at every start. The server certificate and its key are made anew at
// every start for the names and addresses of that moment and never touch the
// disk.
//
// prepare_tls is meant to run once per host start, before anything serves
// HTTPS; two concurrent calls on the same data folder may both make a new CA.
// The other functions have no shared state and may run on any thread.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"
#include "server/netinfo.h"

namespace kestov {

// A server certificate is valid for this many days from the day it is issued.
inline constexpr int SERVER_CERT_DAYS = 800;

// Names of the CA's files in the data folder.
inline constexpr std::string_view CA_KEY_FILE = "ca.key";
inline constexpr std::string_view CA_CERT_FILE = "ca.crt";

// Key usages a certificate can carry; bits of CertificateParams::key_usage.
enum KeyUsage : unsigned {
  kDigitalSignature = 1u << 0,
  kKeyEncipherment = 1u << 1,
  kKeyCertSign = 1u << 2,
  kCrlSign = 1u << 3,
};

// One subject alternative name: a DNS name or an IPv4 address in dotted form.
struct SubjectAltName {
  enum class Kind { kDns, kIp };
  Kind kind;
  std::string value;

  bool operator==(const SubjectAltName&) const = default;
};

// A block of IPv4 addresses, as a network address and a prefix length.
struct Ipv4Block {
  std::array<std::uint8_t, 4> network;
  int prefix;
  bool contains(const Ipv4Address& address) const;
  bool operator==(const Ipv4Block&) const = default;
};

// The only addresses the host's CA may vouch for: loopback, the private
// ranges and link-local, so a leaked CA key cannot stand in for any site on
// the internet.
inline constexpr std::array<Ipv4Block, 5> LOCAL_ADDRESS_BLOCKS = {{
    {{127, 0, 0, 0}, 8},
    {{10, 0, 0, 0}, 8},
    {{172, 16, 0, 0}, 12},
    {{192, 168, 0, 0}, 16},
    {{169, 254, 0, 0}, 16},
}};

// What goes into a certificate besides its key, issuer, serial number and key
// identifiers (which the issuing code chooses itself).
struct CertificateParams {
  // Subject attributes in order, as (short name, UTF-8 value): {"CN", ...}.
  std::vector<std::pair<std::string, std::string>> subject;
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
  bool is_ca = false;
  // Path-length limit of a CA; nullopt for none. Ignored unless is_ca.
  std::optional<int> path_length;
  unsigned key_usage = 0;     // KeyUsage bits; 0 leaves the extension out
  bool server_auth = false;   // extended key usage "TLS server authentication"
  std::vector<SubjectAltName> alt_names;  // in this order; empty leaves the extension out
  // Name constraints of a CA (critical): the DNS names and address blocks it
  // may sign for. Both empty leave the extension out.
  std::vector<std::string> permitted_dns;
  std::vector<Ipv4Block> permitted_ips;
};

// The CA certificate: subject CN "KESTOV Local CA", O "KESTOV Pharmacy (local
// network)"; valid 2024-01-01 to 2045-01-01 UTC; a CA that may only sign
// end-entity certificates (path length 0); certificate signing, CRL signing
// and digital signature; name constraints permitting DNS "localhost", the host
// name and "{host name}.local" (the two only for a non-empty plain ASCII host
// name) and the address blocks of LOCAL_ADDRESS_BLOCKS.
CertificateParams ca_certificate_params(std::string_view host_name);

// The server certificate for `host_name` reachable on `addresses`, issued at
// `now`: subject CN "KESTOV {host_name}"; valid from the UTC date of `now` at
// midnight for SERVER_CERT_DAYS days; names DNS "localhost", DNS host name,
// DNS "{host name}.local", IP 127.0.0.1, then each address in order that lies
// in LOCAL_ADDRESS_BLOCKS (the two host-name entries only when the host name is
// non-empty plain ASCII); not a
// CA; digital signature and key encipherment; TLS server authentication.
CertificateParams server_certificate_params(std::string_view host_name,
                                            std::span<const Ipv4Address> addresses,
                                            std::chrono::system_clock::time_point now);

// The TLS material of one host start.
struct TlsMaterial {
  std::string chain_pem;  // the server certificate's PEM directly followed by ca_pem
  std::string key_pem;    // the server key, PEM (PKCS#8 "PRIVATE KEY" block)
  std::string ca_pem;     // the CA certificate PEM exactly as stored in ca.crt
};

// Loads the CA from `data_dir` or makes a new one, then issues this start's
// server certificate (server_certificate_params) with a new P-256 key, signed
// by the CA with ECDSA/SHA-256.
//
// The stored CA is reused when ca.key parses as a private key and ca.crt holds
// a CA certificate for that key with the name constraints of
// ca_certificate_params(host_name). When ca.key or ca.crt is missing or
// unreadable, or ca.key does not parse, a new P-256 key and CA certificate
// replace both files. When only the certificate is wrong (unparseable, not a
// CA, or for another key), a new CA certificate for the stored key replaces
// ca.crt and ca.key stays as it is. A certificate made before the name
// constraints, or for another host name, is replaced the same way: the key
// phones trust stays, so server certificates still verify against the
// certificate they installed earlier. Each file is written to a temporary file
// in the data folder and renamed over the old one; ca.key is readable by its
// owner only (0600).
//
// On failure returns the TLS library's or the platform's error text. A failed
// write leaves both files as they were, except a failure between the two
// renames, which leaves the new ca.key beside the old ca.crt; the next call
// sees that they do not match and issues a certificate for the new key.
Result<TlsMaterial> prepare_tls(const std::filesystem::path& data_dir,
                                std::span<const Ipv4Address> addresses,
                                std::string_view host_name);
// As above, issued at `now` instead of the current time.
Result<TlsMaterial> prepare_tls(const std::filesystem::path& data_dir,
                                std::span<const Ipv4Address> addresses,
                                std::string_view host_name,
                                std::chrono::system_clock::time_point now);

// A TLS server context for the HTTPS listener: the certificates of
// `chain_pem` in order (server certificate first), the private key of
// `key_pem`, TLS 1.2 and 1.3 only, TLS 1.2 offering only ECDHE suites with
// AES-GCM or ChaCha20-Poly1305 (forward secrecy and authenticated
// encryption), no client certificates, and ALPN answering
// "http/1.1" when the client offers it (no ALPN answer otherwise).
//
// Fails with an error text when the chain holds no certificate, the key text
// no key, the key does not match the server certificate, or the TLS library
// refuses the setup. The context is shared by every HTTPS connection and is
// not changed after it is built.
Result<std::shared_ptr<boost::asio::ssl::context>> build_tls_server_context(
    std::string_view chain_pem, std::string_view key_pem);

}  // namespace kestov
