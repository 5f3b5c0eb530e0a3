#include "server/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/util/ids_clock.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;
using ExtKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Free<GENERAL_NAME_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID_free>>;
using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, Free<NAME_CONSTRAINTS_free>>;
using GeneralSubtreePtr = std::unique_ptr<GENERAL_SUBTREE, Free<GENERAL_SUBTREE_free>>;

constexpr std::string_view CA_COMMON_NAME = "KESTOV Local CA";
constexpr std::string_view CA_ORGANISATION = "KESTOV Pharmacy (local network)";
constexpr std::string_view SERVER_ALPN = "http/1.1";

// "{what}: {first queued TLS library error}", draining the library's error
// queue so that a later failure does not report this one.
std::string tls_error(std::string_view what) {
  std::string detail;
  while (unsigned long code = ERR_get_error()) {
    if (detail.empty()) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      detail = buf;
    }
  }
  std::string text(what);
  if (!detail.empty()) text += ": " + detail;
  return text;
}

std::string platform_error(int err, const fs::path& path) {
  return std::error_code(err, std::system_category()).message() + " (" + path.string() + ")";
}

// Keys in the data folder are never encrypted; refusing any passphrase keeps
// the TLS library from prompting on a terminal for one.
int no_passphrase(char*, int, int, void*) { return -1; }

BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

PkeyPtr parse_private_key(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

X509Ptr parse_certificate(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

template <class Write>
Result<std::string> to_pem(std::string_view what, Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return Error{tls_error(what)};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> private_key_pem(EVP_PKEY* key) {
  // PEM_write_bio_PrivateKey writes the PKCS#8 "PRIVATE KEY" block.
  return to_pem("private key PEM", [key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

Result<std::string> certificate_pem(X509* cert) {
  return to_pem("certificate PEM", [cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

Result<PkeyPtr> generate_p256_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Error{tls_error("P-256 key generation")};
  return key;
}

bool set_time(ASN1_TIME* t, sys_seconds when) {
  sys_days day = floor<days>(when);
  year_month_day ymd{day};
  hh_mm_ss hms{when - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  // Turns into UTCTime for 1950-2049, as certificates require.
  return ASN1_TIME_set_string_X509(t, text) == 1;
}

bool set_random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);  // positive, full length
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool add_extension(X509* cert, int nid, void* value, bool critical) {
  return X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE) == 1;
}

OctetStringPtr public_key_id(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_pubkey_digest(cert, EVP_sha1(), md, &len) != 1) return nullptr;
  OctetStringPtr id(ASN1_OCTET_STRING_new());
  if (!id || ASN1_OCTET_STRING_set(id.get(), md, static_cast<int>(len)) != 1) return nullptr;
  return id;
}

bool add_basic_constraints(X509* cert, const CertificateParams& params) {
  BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return false;
  bc->ca = params.is_ca ? 0xff : 0;
  if (params.is_ca && params.path_length) {
    bc->pathlen = ASN1_INTEGER_new();
    if (!bc->pathlen || ASN1_INTEGER_set(bc->pathlen, *params.path_length) != 1) return false;
  }
  return add_extension(cert, NID_basic_constraints, bc.get(), true);
}

bool add_key_usage(X509* cert, unsigned usage) {
  if (usage == 0) return true;
  // Bit numbers of the KeyUsage BIT STRING.
  static constexpr std::pair<unsigned, int> BITS[] = {
      {kDigitalSignature, 0}, {kKeyEncipherment, 2}, {kKeyCertSign, 5}, {kCrlSign, 6}};
  BitStringPtr bits(ASN1_BIT_STRING_new());
  if (!bits) return false;
  for (auto [flag, bit] : BITS) {
    if ((usage & flag) && ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) != 1) return false;
  }
  return add_extension(cert, NID_key_usage, bits.get(), true);
}

bool add_server_auth(X509* cert) {
  ExtKeyUsagePtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0) return false;
  return add_extension(cert, NID_ext_key_usage, eku.get(), false);
}

bool add_alt_names(X509* cert, const std::vector<SubjectAltName>& names) {
  if (names.empty()) return true;
  GeneralNamesPtr list(sk_GENERAL_NAME_new_null());
  if (!list) return false;
  for (const SubjectAltName& name : names) {
    GeneralNamePtr entry(GENERAL_NAME_new());
    if (!entry) return false;
    if (name.kind == SubjectAltName::Kind::kDns) {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns) return false;
      if (ASN1_STRING_set(dns, name.value.data(), static_cast<int>(name.value.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        return false;
      }
      GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns);
    } else {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.value.c_str());
      if (!ip) return false;
      GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, ip);
    }
    if (sk_GENERAL_NAME_push(list.get(), entry.get()) <= 0) return false;
    entry.release();  // now owned by the list
  }
  return add_extension(cert, NID_subject_alt_name, list.get(), false);
}

// The name constraints of `params`, or null when it has none (or on failure,
// which `failed` tells apart).
NameConstraintsPtr make_name_constraints(const CertificateParams& params, bool& failed) {
  failed = false;
  if (params.permitted_dns.empty() && params.permitted_ips.empty()) return nullptr;
  failed = true;
  NameConstraintsPtr nc(NAME_CONSTRAINTS_new());
  if (!nc) return nullptr;
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  if (!nc->permittedSubtrees) return nullptr;
  auto push = [&](int type, ASN1_STRING* value) {
    GeneralSubtreePtr subtree(GENERAL_SUBTREE_new());
    if (!subtree || !value) {
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(subtree->base, type, value);
    if (sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree.get()) <= 0) return false;
    subtree.release();
    return true;
  };
  for (const std::string& dns : params.permitted_dns) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text && ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(text);
      text = nullptr;
    }
    if (!push(GEN_DNS, text)) return nullptr;
  }
  for (const Ipv4Block& block : params.permitted_ips) {
    // An address constraint is the network's four bytes followed by its mask.
    unsigned char bytes[8];
    const uint32_t mask = block.prefix == 0 ? 0 : ~uint32_t{0} << (32 - block.prefix);
    for (int i = 0; i < 4; ++i) {
      bytes[i] = block.network[static_cast<std::size_t>(i)];
      bytes[4 + i] = static_cast<unsigned char>(mask >> (24 - 8 * i));
    }
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (ip && ASN1_OCTET_STRING_set(ip, bytes, sizeof bytes) != 1) {
      ASN1_OCTET_STRING_free(ip);
      ip = nullptr;
    }
    if (!push(GEN_IPADD, ip)) return nullptr;
  }
  failed = false;
  return nc;
}

bool add_name_constraints(X509* cert, const CertificateParams& params) {
  bool failed = false;
  NameConstraintsPtr nc = make_name_constraints(params, failed);
  if (failed) return false;
  return !nc || add_extension(cert, NID_name_constraints, nc.get(), true);
}

// The DER form of a certificate's name constraints, or empty when it has none.
std::string name_constraints_der(NAME_CONSTRAINTS* nc) {
  if (!nc) return "";
  unsigned char* out = nullptr;
  const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(nc), &out, ASN1_ITEM_rptr(NAME_CONSTRAINTS));
  if (len <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

bool add_key_identifiers(X509* cert, X509* issuer) {
  OctetStringPtr subject_id = public_key_id(cert);
  if (!subject_id || !add_extension(cert, NID_subject_key_identifier, subject_id.get(), false)) {
    return false;
  }
  if (issuer == nullptr) return true;  // self-signed: the subject key id says it all
  AuthorityKeyIdPtr aki(AUTHORITY_KEYID_new());
  if (!aki) return false;
  // Point at the issuer's own key id when it states one, so chains built by
  // key id find it even if it was made another way.
  const ASN1_OCTET_STRING* stated = X509_get0_subject_key_id(issuer);
  aki->keyid = stated ? ASN1_OCTET_STRING_dup(stated) : public_key_id(issuer).release();
  if (!aki->keyid) return false;
  return add_extension(cert, NID_authority_key_identifier, aki.get(), false);
}

// Issues a certificate for `subject_key` from `params`, signed by
// `issuer_key` with SHA-256; `issuer` null makes it self-signed.
Result<X509Ptr> issue_certificate(const CertificateParams& params, EVP_PKEY* subject_key,
                                  X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  if (!cert) return Error{tls_error("certificate allocation")};
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_random_serial(cert.get())) {
    return Error{tls_error("certificate serial number")};
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : params.subject) {
    if (X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      return Error{tls_error("certificate subject")};
    }
  }
  X509_NAME* issuer_name = issuer ? X509_get_subject_name(issuer) : subject;
  if (X509_set_issuer_name(cert.get(), issuer_name) != 1) {
    return Error{tls_error("certificate issuer")};
  }
  if (!set_time(X509_getm_notBefore(cert.get()), params.not_before) ||
      !set_time(X509_getm_notAfter(cert.get()), params.not_after)) {
    return Error{tls_error("certificate validity")};
  }
  if (X509_set_pubkey(cert.get(), subject_key) != 1) {
    return Error{tls_error("certificate public key")};
  }
  if (!add_basic_constraints(cert.get(), params) || !add_key_usage(cert.get(), params.key_usage) ||
      (params.server_auth && !add_server_auth(cert.get())) ||
      !add_alt_names(cert.get(), params.alt_names) || !add_name_constraints(cert.get(), params) ||
      !add_key_identifiers(cert.get(), issuer)) {
    return Error{tls_error("certificate extensions")};
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) {
    return Error{tls_error("certificate signature")};
  }
  return cert;
}

// The stored certificate can serve as this CA: a CA certificate for `key`
// with the name constraints of `params`.
bool usable_ca_certificate(X509* cert, EVP_PKEY* key, const CertificateParams& params) {
  bool usable = cert && X509_check_private_key(cert, key) == 1 && X509_check_ca(cert) != 0;
  if (usable) {
    bool failed = false;
    NameConstraintsPtr wanted = make_name_constraints(params, failed);
    NameConstraintsPtr stored(
        static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, nullptr, nullptr)));
    usable = !failed && name_constraints_der(wanted.get()) == name_constraints_der(stored.get());
  }
  ERR_clear_error();
  return usable;
}

// The whole content of a file, or nullopt when it is missing or unreadable.
std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A file written in full to a temporary name in the target's folder; commit
// renames it over the target, so readers see the old file or the new one,
// never a part. An uncommitted file is removed on destruction.
class StagedFile {
 public:
  static Result<StagedFile> write(const fs::path& target, std::string_view contents, mode_t mode) {
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-XXXXXX";
    std::string temp = (target.parent_path() / name).string();
    // mkstemp creates the file readable by its owner only; nobody else can
    // open it while it holds a private key.
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return Error{platform_error(errno, target)};
    StagedFile staged(temp, target);
    int err = 0;
    if (::fchmod(fd, mode) != 0) err = errno;
    for (std::size_t done = 0; err == 0 && done < contents.size();) {
      ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      else done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return Error{platform_error(err, target)};
    return staged;
  }

  StagedFile(StagedFile&& other) noexcept
      : temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
    other.temp_.clear();
  }
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  Status commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return Error{platform_error(errno, target_)};
    temp_.clear();
    return {};
  }

 private:
  StagedFile(std::string temp, fs::path target) : temp_(std::move(temp)), target_(std::move(target)) {}

  std::string temp_;
  fs::path target_;
};

// Makes the renames of the folder's entries durable; a failure only loses
// durability, never content, so it is not reported.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes the new CA files: both are staged before either replaces its old
// file, so a failed write leaves the folder as it was.
Status write_ca_files(const fs::path& dir, const std::string* key_pem, const std::string& cert_pem) {
  std::optional<StagedFile> key_file;
  if (key_pem) {
    auto staged = StagedFile::write(dir / CA_KEY_FILE, *key_pem, 0600);
    if (!staged) return std::move(staged).take_error();
    key_file.emplace(std::move(*staged));
  }
  auto cert_file = StagedFile::write(dir / CA_CERT_FILE, cert_pem, 0644);
  if (!cert_file) return std::move(cert_file).take_error();
  // A key renamed in place beside a certificate that then fails to follow
  // is caught at the next start: the old certificate does not match it.
  if (key_file) {
    if (Status s = key_file->commit(); !s) return s;
  }
  Status s = cert_file->commit();
  sync_folder(dir);
  return s;
}

struct LoadedCa {
  PkeyPtr key;
  X509Ptr cert;
  std::string pem;
};

// Loads the CA of the data folder, making and storing what is missing.
Result<LoadedCa> load_or_create_ca(const fs::path& dir, std::string_view host_name) {
  const CertificateParams params = ca_certificate_params(host_name);
  std::optional<std::string> key_text = read_whole_file(dir / CA_KEY_FILE);
  std::optional<std::string> cert_text = read_whole_file(dir / CA_CERT_FILE);
  PkeyPtr key = key_text ? parse_private_key(*key_text) : nullptr;

  if (key && cert_text) {
    X509Ptr cert = parse_certificate(*cert_text);
    if (usable_ca_certificate(cert.get(), key.get(), params)) {
      return LoadedCa{std::move(key), std::move(cert), std::move(*cert_text)};
    }
  }

  // A missing file or an unusable key means a new CA altogether; a key that
  // is fine only gets a new certificate, so it stays what phones trust.
  bool new_key = !key || !cert_text;
  if (new_key) {
    auto generated = generate_p256_key();
    if (!generated) return std::move(generated).take_error();
    key = std::move(*generated);
  }
  auto cert = issue_certificate(params, key.get(), nullptr, key.get());
  if (!cert) return std::move(cert).take_error();
  auto cert_pem = certificate_pem(cert->get());
  if (!cert_pem) return std::move(cert_pem).take_error();

  std::error_code ignored;
  fs::create_directories(dir, ignored);  // the writes below report a folder that is not there
  if (new_key) {
    auto key_pem = private_key_pem(key.get());
    if (!key_pem) return std::move(key_pem).take_error();
    if (Status s = write_ca_files(dir, &*key_pem, *cert_pem); !s) return std::move(s).take_error();
  } else {
    if (Status s = write_ca_files(dir, nullptr, *cert_pem); !s) return std::move(s).take_error();
  }
  // Issue from the certificate as stored, so the issuer read back is exactly
  // the one phones download.
  X509Ptr stored = parse_certificate(*cert_pem);
  if (!stored) return Error{tls_error("CA certificate")};
  return LoadedCa{std::move(key), std::move(stored), std::move(*cert_pem)};
}

constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";

bool plain_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Selects "http/1.1" from the client's ALPN list (length-prefixed names);
// without it the handshake goes on with no protocol chosen.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i++];
    if (len > inlen - i) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i), len) == SERVER_ALPN) {
      *out = in + i;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

bool Ipv4Block::contains(const Ipv4Address& address) const {
  auto as_number = [](const std::array<std::uint8_t, 4>& o) {
    return (uint32_t{o[0]} << 24) | (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | uint32_t{o[3]};
  };
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (as_number(address.octets) & mask) == (as_number(network) & mask);
}

CertificateParams ca_certificate_params(std::string_view host_name) {
  CertificateParams params;
  params.subject = {{"CN", std::string(CA_COMMON_NAME)}, {"O", std::string(CA_ORGANISATION)}};
  params.not_before = sys_days{year{2024} / January / 1};
  params.not_after = sys_days{year{2045} / January / 1};
  params.is_ca = true;
  // The CA signs only the host's server certificates, never another CA.
  params.path_length = 0;
  params.key_usage = kKeyCertSign | kCrlSign | kDigitalSignature;
  params.permitted_dns.push_back("localhost");
  if (!host_name.empty() && plain_ascii(host_name)) {
    params.permitted_dns.emplace_back(host_name);
    params.permitted_dns.push_back(std::string(host_name) + ".local");
  }
  params.permitted_ips.assign(LOCAL_ADDRESS_BLOCKS.begin(), LOCAL_ADDRESS_BLOCKS.end());
  return params;
}

CertificateParams server_certificate_params(std::string_view host_name,
                                            std::span<const Ipv4Address> addresses,
                                            system_clock::time_point now) {
  CertificateParams params;
  params.subject = {{"CN", "KESTOV " + std::string(host_name)}};
  sys_days today = floor<days>(now);
  params.not_before = today;
  params.not_after = today + days{SERVER_CERT_DAYS};
  params.is_ca = false;
  params.key_usage = kDigitalSignature | kKeyEncipherment;
  params.server_auth = true;

  using Kind = SubjectAltName::Kind;
  params.alt_names.push_back({Kind::kDns, "localhost"});
  if (!host_name.empty() && plain_ascii(host_name)) {
    params.alt_names.push_back({Kind::kDns, std::string(host_name)});
    params.alt_names.push_back({Kind::kDns, std::string(host_name) + ".local"});
  }
  params.alt_names.push_back({Kind::kIp, "127.0.0.1"});
  // The CA may vouch only for local addresses; a public one would make the
  // whole certificate fail its name constraints.
  for (const auto& address : addresses) {
    const bool local = std::any_of(LOCAL_ADDRESS_BLOCKS.begin(), LOCAL_ADDRESS_BLOCKS.end(),
                                   [&](const Ipv4Block& block) { return block.contains(address); });
    if (local) params.alt_names.push_back({Kind::kIp, address.to_string()});
  }
  return params;
}

Result<TlsMaterial> prepare_tls(const fs::path& data_dir,
                                std::span<const Ipv4Address> addresses,
                                std::string_view host_name) {
  return prepare_tls(data_dir, addresses, host_name, wall_clock_now());
}

Result<TlsMaterial> prepare_tls(const fs::path& data_dir,
                                std::span<const Ipv4Address> addresses,
                                std::string_view host_name, system_clock::time_point now) {
  auto ca = load_or_create_ca(data_dir, host_name);
  if (!ca) return std::move(ca).take_error();

  auto server_key = generate_p256_key();
  if (!server_key) return std::move(server_key).take_error();
  auto server_cert = issue_certificate(server_certificate_params(host_name, addresses, now),
                                       server_key->get(), ca->cert.get(), ca->key.get());
  if (!server_cert) return std::move(server_cert).take_error();

  auto cert_pem = certificate_pem(server_cert->get());
  if (!cert_pem) return std::move(cert_pem).take_error();
  auto key_pem = private_key_pem(server_key->get());
  if (!key_pem) return std::move(key_pem).take_error();

  TlsMaterial material;
  material.chain_pem = *cert_pem + ca->pem;
  material.key_pem = std::move(*key_pem);
  material.ca_pem = std::move(ca->pem);
  return material;
}

Result<std::shared_ptr<boost::asio::ssl::context>> build_tls_server_context(
    std::string_view chain_pem, std::string_view key_pem) {
  namespace ssl = boost::asio::ssl;
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const boost::system::system_error& e) {
    ERR_clear_error();
    return Error{std::string("TLS context: ") + e.what()};
  }
  SSL_CTX* ctx = context->native_handle();

  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2 offers only ephemeral key exchange with authenticated encryption
  // (the key is ECDSA); TLS 1.3's suites are all of that kind already.
  if (SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) != 1) return Error{tls_error("TLS cipher list")};
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Error{tls_error("TLS protocol versions")};
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  // The first certificate block is the server's own; the rest go out with it
  // as its chain.
  BioPtr chain = memory_bio(chain_pem);
  if (!chain) return Error{tls_error("certificate chain")};
  int count = 0;
  while (X509Ptr cert{PEM_read_bio_X509(chain.get(), nullptr, no_passphrase, nullptr)}) {
    int ok = count == 0 ? SSL_CTX_use_certificate(ctx, cert.get())
                        : SSL_CTX_add1_chain_cert(ctx, cert.get());
    if (ok != 1) return Error{tls_error("certificate chain")};
    ++count;
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  if (count == 0) return Error{"certificate chain: no certificate found"};

  PkeyPtr key = parse_private_key(key_pem);
  if (!key) return Error{"private key: no key found"};
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error{"private key: does not match the server certificate"};
  }

  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return context;
}

}  // namespace kestov
