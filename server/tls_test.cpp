#include "server/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace kestov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Kind = SubjectAltName::Kind;

template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Free<SSL_free>>;

sys_seconds At(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return sys_days{year{y} / m / d} + hours{hh} + minutes{mm} + seconds{ss};
}

std::vector<X509Ptr> ParseCerts(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  ERR_clear_error();
  return certs;
}

X509Ptr ParseCert(std::string_view pem) {
  auto certs = ParseCerts(pem);
  return certs.empty() ? nullptr : std::move(certs.front());
}

PkeyPtr ParseKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A certificate issued by hand from `params` (subject, validity, names, CA
// flag), signed with `issuer_key` under `issuer`'s name; self-signed for
// `issuer_key` when `issuer` is null, else for a new key. Name constraints and
// key identifiers are left out: this is what another program (or an earlier
// version) could have made with the same key.
X509Ptr IssueWith(const CertificateParams& params, X509* issuer, EVP_PKEY* issuer_key) {
  PkeyPtr own(issuer ? EVP_EC_gen("P-256") : nullptr);
  EVP_PKEY* subject_key = issuer ? own.get() : issuer_key;
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : params.subject) {
    X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()),
                               -1, 0);
  }
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), params.not_before.time_since_epoch().count());
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), params.not_after.time_since_epoch().count());
  X509_set_pubkey(cert.get(), subject_key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string names;
  for (const SubjectAltName& n : params.alt_names) {
    names += (names.empty() ? "" : ",") + std::string(n.kind == Kind::kDns ? "DNS:" : "IP:") + n.value;
  }
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, params.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, params.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature"},
  };
  if (!names.empty()) exts.emplace_back(NID_subject_alt_name, names);
  if (params.server_auth) exts.emplace_back(NID_ext_key_usage, "serverAuth");
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return nullptr;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

sys_seconds Time(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return sys_seconds{seconds{timegm(&tm)}};
}

// Subject or issuer as (short name, UTF-8 value) pairs in order.
std::vector<std::pair<std::string, std::string>> NameEntries(const X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    entries.emplace_back(OBJ_nid2sn(nid), std::string(reinterpret_cast<char*>(utf8), len));
    OPENSSL_free(utf8);
  }
  return entries;
}

std::vector<SubjectAltName> AltNames(X509* cert) {
  std::vector<SubjectAltName> names;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(gens, i);
    if (gen->type == GEN_DNS) {
      names.push_back({Kind::kDns, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gen->d.dNSName)),
                                               ASN1_STRING_length(gen->d.dNSName))});
    } else if (gen->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(gen->d.iPAddress);
      if (ASN1_STRING_length(gen->d.iPAddress) != 4) {
        names.push_back({Kind::kIp, "<not IPv4>"});
        continue;
      }
      names.push_back({Kind::kIp, std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                                      std::to_string(ip[2]) + "." + std::to_string(ip[3])});
    } else {
      names.push_back({Kind::kDns, "<other name type>"});
    }
  }
  GENERAL_NAMES_free(gens);
  return names;
}

bool ExtensionCritical(X509* cert, int nid) {
  int index = X509_get_ext_by_NID(cert, nid, -1);
  return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, index)) == 1;
}

std::string KeyGroup(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t len = 0;
  EVP_PKEY_get_group_name(key, group, sizeof group, &len);
  return group;
}

// The X509 verification result of `leaf` under the single trusted `ca` at
// `when`, for a TLS server reached as `host` (a name, or an IPv4 address).
int VerifyServer(X509* leaf, X509* ca, sys_seconds when, const std::string& host) {
  StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, when.time_since_epoch().count());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    ERR_clear_error();
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  X509_verify_cert(ctx.get());
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return err;
}

class Tls : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "kestov-tls-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  TlsMaterial Prepare(std::string_view host = "PHARMA-1",
                      std::vector<Ipv4Address> addresses = {Ipv4Address{{192, 168, 1, 20}}},
                      sys_seconds now = At(2026, 12, 14, 15, 30)) {
    auto material = prepare_tls(dir_, addresses, host, now);
    EXPECT_TRUE(material.ok()) << material.error();
    return material ? std::move(*material) : TlsMaterial{};
  }

  std::string Read(std::string_view name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(std::string_view name, std::string_view text) const {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  unsigned Mode(std::string_view name) const {
    struct stat st {};
    EXPECT_EQ(stat((dir_ / name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  // The stored CA is one certificate for the stored key, and `material`
  // carries it and a server certificate it signed.
  void ExpectConsistent(const TlsMaterial& material) const {
    X509Ptr ca = ParseCert(Read(CA_CERT_FILE));
    PkeyPtr ca_key = ParseKey(Read(CA_KEY_FILE));
    ASSERT_TRUE(ca && ca_key);
    EXPECT_EQ(X509_check_private_key(ca.get(), ca_key.get()), 1);
    EXPECT_EQ(material.ca_pem, Read(CA_CERT_FILE));
    X509Ptr leaf = ParseCert(material.chain_pem);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(VerifyServer(leaf.get(), ca.get(), At(2027, 1, 1), "PHARMA-1"), X509_V_OK);
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(Tls, FirstStartStoresCaWithItsFields) {
  TlsMaterial material = Prepare();
  EXPECT_EQ(Files(), (std::set<std::string>{"ca.crt", "ca.key"}));  // no temporary files left
  EXPECT_EQ(material.ca_pem, Read(CA_CERT_FILE));

  std::string key_text = Read(CA_KEY_FILE);
  EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key_text;
  PkeyPtr key = ParseKey(key_text);
  X509Ptr ca = ParseCert(material.ca_pem);
  ASSERT_TRUE(key && ca);
  EXPECT_EQ(ParseCerts(material.ca_pem).size(), 1u);

  std::vector<std::pair<std::string, std::string>> subject = {
      {"CN", "KESTOV Local CA"}, {"O", "KESTOV Pharmacy (local network)"}};
  EXPECT_EQ(NameEntries(X509_get_subject_name(ca.get())), subject);
  EXPECT_EQ(NameEntries(X509_get_issuer_name(ca.get())), subject);
  EXPECT_EQ(Time(X509_get0_notBefore(ca.get())), At(2024, 1, 1));
  EXPECT_EQ(Time(X509_get0_notAfter(ca.get())), At(2045, 1, 1));

  EXPECT_EQ(X509_check_private_key(ca.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  EXPECT_EQ(KeyGroup(key.get()), "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(ca.get(), key.get()), 1);  // self-signed

  EXPECT_EQ(X509_get_version(ca.get()), X509_VERSION_3);
  EXPECT_TRUE(X509_get_extension_flags(ca.get()) & EXFLAG_CA);
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_TRUE(ExtensionCritical(ca.get(), NID_basic_constraints));
  EXPECT_EQ(X509_get_key_usage(ca.get()), unsigned{KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE});
  EXPECT_TRUE(ExtensionCritical(ca.get(), NID_key_usage));
  EXPECT_NE(X509_get0_subject_key_id(ca.get()), nullptr);
}

TEST_F(Tls, ServerCertificateHasItsFieldsAndIsSignedByTheCa) {
  TlsMaterial material = Prepare("PHARMA-1", {Ipv4Address{{192, 168, 1, 20}}, Ipv4Address{{10, 0, 0, 7}}});
  std::vector<X509Ptr> chain = ParseCerts(material.chain_pem);
  ASSERT_EQ(chain.size(), 2u);
  X509* leaf = chain[0].get();
  X509Ptr ca = ParseCert(material.ca_pem);
  ASSERT_TRUE(ca);
  EXPECT_EQ(material.chain_pem, CertPem(leaf) + material.ca_pem);

  EXPECT_EQ(NameEntries(X509_get_subject_name(leaf)),
            (std::vector<std::pair<std::string, std::string>>{{"CN", "KESTOV PHARMA-1"}}));
  EXPECT_EQ(NameEntries(X509_get_issuer_name(leaf)), NameEntries(X509_get_subject_name(ca.get())));
  EXPECT_EQ(AltNames(leaf), (std::vector<SubjectAltName>{{Kind::kDns, "localhost"},
                                                         {Kind::kDns, "PHARMA-1"},
                                                         {Kind::kDns, "PHARMA-1.local"},
                                                         {Kind::kIp, "127.0.0.1"},
                                                         {Kind::kIp, "192.168.1.20"},
                                                         {Kind::kIp, "10.0.0.7"}}));
  EXPECT_EQ(Time(X509_get0_notBefore(leaf)), At(2026, 12, 14));
  EXPECT_EQ(Time(X509_get0_notAfter(leaf)), At(2029, 2, 21));

  uint32_t flags = X509_get_extension_flags(leaf);
  EXPECT_TRUE(flags & EXFLAG_BCONS);
  EXPECT_FALSE(flags & EXFLAG_CA);
  EXPECT_EQ(X509_get_key_usage(leaf), unsigned{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_EQ(X509_get_extended_key_usage(leaf), unsigned{XKU_SSL_SERVER});
  EXPECT_EQ(X509_get_signature_nid(leaf), NID_ecdsa_with_SHA256);

  PkeyPtr server_key = ParseKey(material.key_pem);
  ASSERT_TRUE(server_key);
  EXPECT_TRUE(material.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(X509_check_private_key(leaf, server_key.get()), 1);
  EXPECT_EQ(KeyGroup(server_key.get()), "prime256v1");
  EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(ca.get())), 1);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(leaf), X509_get0_subject_key_id(ca.get())), 0);

  struct Check {
    sys_seconds when;
    std::string host;
    int expected;
  } checks[] = {
      {At(2026, 12, 14), "PHARMA-1.local", X509_V_OK},
      {At(2029, 2, 20, 23, 59, 59), "192.168.1.20", X509_V_OK},
      {At(2027, 6, 1), "10.0.0.7", X509_V_OK},
      {At(2027, 6, 1), "localhost", X509_V_OK},
      {At(2027, 6, 1), "127.0.0.1", X509_V_OK},
      {At(2027, 6, 1), "10.0.0.8", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {At(2027, 6, 1), "OTHER-PC", X509_V_ERR_HOSTNAME_MISMATCH},
      {At(2026, 12, 13, 23, 59, 59), "localhost", X509_V_ERR_CERT_NOT_YET_VALID},
      {At(2029, 2, 21, 0, 0, 1), "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
  };
  for (const Check& c : checks) {
    EXPECT_EQ(VerifyServer(leaf, ca.get(), c.when, c.host), c.expected) << c.host;
  }
}

TEST_F(Tls, HostNameEntriesOnlyForPlainAsciiNames) {
  struct Row {
    std::string host;
    bool host_entries;
  } rows[] = {
      {"PHARMA-1", true},
      {"صيدلية", false},  // Arabic computer name
      {"Café", false},    // one non-ASCII letter is enough
      {"", false},
  };
  for (const Row& row : rows) {
    TlsMaterial material = Prepare(row.host, {Ipv4Address{{192, 168, 0, 9}}});
    X509Ptr leaf = ParseCert(material.chain_pem);
    ASSERT_TRUE(leaf);
    std::vector<SubjectAltName> expected = {{Kind::kDns, "localhost"}};
    if (row.host_entries) {
      expected.push_back({Kind::kDns, row.host});
      expected.push_back({Kind::kDns, row.host + ".local"});
    }
    expected.push_back({Kind::kIp, "127.0.0.1"});
    expected.push_back({Kind::kIp, "192.168.0.9"});
    EXPECT_EQ(AltNames(leaf.get()), expected) << row.host;
    EXPECT_EQ(NameEntries(X509_get_subject_name(leaf.get())),
              (std::vector<std::pair<std::string, std::string>>{{"CN", "KESTOV " + row.host}}));
  }
}

TEST_F(Tls, ServerValidityRunsFromTheUtcDateForEightHundredDays) {
  struct Row {
    sys_seconds now;
    sys_seconds from, to;
  } rows[] = {
      {At(2026, 12, 14), At(2026, 12, 14), At(2029, 2, 21)},
      {At(2026, 12, 14, 23, 59, 59), At(2026, 12, 14), At(2029, 2, 21)},
      {At(2024, 2, 29, 12), At(2024, 2, 29), At(2026, 5, 9)},  // leap day, a leap year inside
  };
  for (const Row& row : rows) {
    TlsMaterial material = Prepare("PHARMA-1", {}, row.now);
    X509Ptr leaf = ParseCert(material.chain_pem);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(Time(X509_get0_notBefore(leaf.get())), row.from);
    EXPECT_EQ(Time(X509_get0_notAfter(leaf.get())), row.to);
  }
}

TEST_F(Tls, SecondStartKeepsTheCaAndIssuesANewServerKey) {
  TlsMaterial first = Prepare();
  std::string key = Read(CA_KEY_FILE);
  std::string cert = Read(CA_CERT_FILE);

  TlsMaterial second = Prepare();
  EXPECT_EQ(Read(CA_KEY_FILE), key);
  EXPECT_EQ(Read(CA_CERT_FILE), cert);
  EXPECT_EQ(second.ca_pem, cert);
  EXPECT_NE(second.key_pem, first.key_pem);

  // A phone that installed the first start's CA trusts the second start.
  X509Ptr installed = ParseCert(first.ca_pem);
  X509Ptr leaf = ParseCert(second.chain_pem);
  ASSERT_TRUE(installed && leaf);
  EXPECT_EQ(VerifyServer(leaf.get(), installed.get(), At(2027, 1, 1), "192.168.1.20"), X509_V_OK);
}

TEST_F(Tls, StoredCaTextIsServedAsItIsOnDisk) {
  Prepare();
  // The same certificate with a label line and Windows line ends, as an
  // administrator's editor might leave it.
  std::string edited = "KESTOV CA\r\n";
  for (char c : Read(CA_CERT_FILE)) edited += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Write(CA_CERT_FILE, edited);
  std::string key = Read(CA_KEY_FILE);

  TlsMaterial material = Prepare();
  EXPECT_EQ(Read(CA_CERT_FILE), edited);
  EXPECT_EQ(Read(CA_KEY_FILE), key);
  EXPECT_EQ(material.ca_pem, edited);
  EXPECT_TRUE(material.chain_pem.ends_with(edited));
}

TEST_F(Tls, DamagedCaFilesAreReplaced) {
  // Another data folder's CA, for a certificate that belongs to another key.
  fs::path other = root_ / "other";
  ASSERT_TRUE(prepare_tls(other, {}, "X", At(2026, 1, 1)).ok());
  std::ifstream other_in(other / CA_CERT_FILE);
  std::string other_cert((std::istreambuf_iterator<char>(other_in)), {});

  std::string encrypted_key;
  {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    BioPtr bio(BIO_new(BIO_s_mem()));
    char pass[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    encrypted_key.assign(data, n);
  }

  struct Row {
    const char* what;
    std::function<void()> damage;
    bool key_kept;
  } rows[] = {
      {"certificate deleted", [&] { fs::remove(dir_ / CA_CERT_FILE); }, false},
      {"key deleted", [&] { fs::remove(dir_ / CA_KEY_FILE); }, false},
      {"key garbage", [&] { Write(CA_KEY_FILE, "not a key\n"); }, false},
      {"key truncated", [&] { Write(CA_KEY_FILE, Read(CA_KEY_FILE).substr(0, 60)); }, false},
      {"key under a passphrase", [&] { Write(CA_KEY_FILE, encrypted_key); }, false},
      {"certificate garbage", [&] { Write(CA_CERT_FILE, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); }, true},
      {"certificate empty", [&] { Write(CA_CERT_FILE, ""); }, true},
      {"certificate of another key", [&] { Write(CA_CERT_FILE, other_cert); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir_);
    Prepare();
    std::string old_key = Read(CA_KEY_FILE);
    std::string old_cert = Read(CA_CERT_FILE);
    row.damage();
    std::string damaged_key = Read(CA_KEY_FILE);

    TlsMaterial material = Prepare();
    ExpectConsistent(material);
    EXPECT_NE(Read(CA_CERT_FILE), old_cert);
    if (row.key_kept) {
      EXPECT_EQ(Read(CA_KEY_FILE), old_key);
    } else {
      EXPECT_NE(Read(CA_KEY_FILE), old_key);
      EXPECT_NE(Read(CA_KEY_FILE), damaged_key);
    }
    EXPECT_EQ(Mode(CA_KEY_FILE), 0600u);
    EXPECT_EQ(Files(), (std::set<std::string>{"ca.crt", "ca.key"}));
  }
}

TEST_F(Tls, CaKeyIsReadableByItsOwnerOnly) {
  Prepare();
  EXPECT_EQ(Mode(CA_KEY_FILE), 0600u);
  EXPECT_EQ(Mode(CA_CERT_FILE), 0644u);

  // A key that was left open to everyone is replaced by a private file.
  Write(CA_KEY_FILE, "garbage");
  fs::permissions(dir_ / CA_KEY_FILE, fs::perms(0666));
  Prepare();
  EXPECT_EQ(Mode(CA_KEY_FILE), 0600u);
}

TEST_F(Tls, UnwritableDataFolderFailsAndWritesNothing) {
  std::ofstream(root_ / "file") << "x";
  dir_ = root_ / "file" / "data";  // a folder below a plain file can never exist
  auto material = prepare_tls(dir_, {}, "PHARMA-1", At(2026, 1, 1));
  ASSERT_FALSE(material.ok());
  EXPECT_NE(material.error().find("ca.key"), std::string::npos) << material.error();
  EXPECT_EQ(std::set<std::string>{"file"}, [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename().string());
    return names;
  }());
}

TEST_F(Tls, MissingParentFoldersAreCreated) {
  dir_ = root_ / "a" / "b" / "data";
  TlsMaterial material = Prepare();
  ExpectConsistent(material);
}

// A TLS client and the server context talking through an in-memory pipe.
class TlsHandshake : public Tls {
 protected:
  void SetUp() override {
    Tls::SetUp();
    auto material = prepare_tls(dir_, std::vector<Ipv4Address>{Ipv4Address{{192, 168, 1, 20}}}, "PHARMA-1");
    ASSERT_TRUE(material.ok()) << material.error();
    material_ = std::move(*material);
    auto context = build_tls_server_context(material_.chain_pem, material_.key_pem);
    ASSERT_TRUE(context.ok()) << context.error();
    server_ctx_ = std::move(*context);
  }

  struct Client {
    std::string reach_as = "PHARMA-1.local";     // host name or IP address the client checks
    std::vector<std::string> alpn = {"h2", "http/1.1"};  // offered protocols, in order
    bool trusts_ca = true;
    int max_version = TLS1_3_VERSION;
    const char* tls12_ciphers = nullptr;  // the TLS 1.2 suites offered; the library's own when null
  };

  struct Outcome {
    bool connected = false;
    std::string alpn;        // the protocol the server chose
    int peer_chain_length = 0;
    int tls_version = 0;
  };

  Outcome Connect(const Client& c) {
    SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_max_proto_version(client_ctx.get(), c.max_version);
    SSL_CTX_set_min_proto_version(client_ctx.get(), TLS1_VERSION);
    SSL_CTX_set_security_level(client_ctx.get(), 0);  // let the old-protocol client try
    if (c.tls12_ciphers) SSL_CTX_set_cipher_list(client_ctx.get(), c.tls12_ciphers);
    if (c.trusts_ca) {
      X509Ptr ca = ParseCert(material_.ca_pem);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), ca.get());
    }
    SslPtr client(SSL_new(client_ctx.get()));
    SslPtr server(SSL_new(server_ctx_->native_handle()));
    X509_VERIFY_PARAM* param = SSL_get0_param(client.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, c.reach_as.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, c.reach_as.c_str(), c.reach_as.size());
    }
    ERR_clear_error();
    std::string wire;
    for (const std::string& p : c.alpn) wire += static_cast<char>(p.size()) + p;
    if (!wire.empty()) {
      SSL_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }

    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    BIO_new_bio_pair(&client_end, 0, &server_end, 0);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    Outcome outcome;
    for (int round = 0; round < 50; ++round) {
      int rc = SSL_do_handshake(client.get());
      int rs = SSL_do_handshake(server.get());
      if (rc == 1 && rs == 1) {
        outcome.connected = true;
        break;
      }
      auto waiting = [](SSL* ssl, int r) {
        int e = SSL_get_error(ssl, r);
        return r == 1 || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
      };
      if (!waiting(client.get(), rc) || !waiting(server.get(), rs)) break;
    }
    ERR_clear_error();
    if (outcome.connected) {
      const unsigned char* chosen = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(client.get(), &chosen, &len);
      outcome.alpn.assign(reinterpret_cast<const char*>(chosen), len);
      outcome.peer_chain_length = sk_X509_num(SSL_get_peer_cert_chain(client.get()));
      outcome.tls_version = SSL_version(client.get());
    }
    return outcome;
  }

  TlsMaterial material_;
  std::shared_ptr<boost::asio::ssl::context> server_ctx_;
};

TEST_F(TlsHandshake, PhoneThatTrustsTheCaConnectsAndGetsHttp11) {
  struct Row {
    const char* what;
    Client client;
    bool connected;
    std::string alpn;
  } rows[] = {
      {"browser offering h2 first", {}, true, "http/1.1"},
      {"by IP address", {.reach_as = "192.168.1.20"}, true, "http/1.1"},
      {"by localhost", {.reach_as = "localhost", .alpn = {"http/1.1"}}, true, "http/1.1"},
      {"offering only h2", {.alpn = {"h2"}}, true, ""},
      {"offering nothing", {.alpn = {}}, true, ""},
      {"TLS 1.2 only", {.max_version = TLS1_2_VERSION}, true, "http/1.1"},
      {"TLS 1.1 only", {.max_version = TLS1_1_VERSION}, false, ""},
      {"without the CA installed", {.trusts_ca = false}, false, ""},
      {"by a name not in the certificate", {.reach_as = "OTHER-PC"}, false, ""},
  };
  for (const Row& row : rows) {
    Outcome outcome = Connect(row.client);
    EXPECT_EQ(outcome.connected, row.connected) << row.what;
    EXPECT_EQ(outcome.alpn, row.alpn) << row.what;
    if (outcome.connected) {
      EXPECT_EQ(outcome.peer_chain_length, 2) << row.what;  // server cert and CA
    }
  }
}

TEST_F(TlsHandshake, OldProtocolsAreRefusedWhereverTheLibraryWouldAllowThem) {
  // Some builds of the TLS library still accept TLS 1.0 and 1.1 by default;
  // lowering this context to allow them shows the server's own floor.
  SSL_CTX_set_security_level(server_ctx_->native_handle(), 0);
  EXPECT_FALSE(Connect({.max_version = TLS1_1_VERSION}).connected);
  EXPECT_FALSE(Connect({.max_version = TLS1_VERSION}).connected);
  Outcome tls12 = Connect({.max_version = TLS1_2_VERSION});
  EXPECT_TRUE(tls12.connected);
  EXPECT_EQ(tls12.tls_version, TLS1_2_VERSION);
}

// A TLS 1.2 client gets only ephemeral key exchange with authenticated
// encryption; a client offering nothing else does not connect.
TEST_F(TlsHandshake, Tls12OffersOnlyAeadSuitesWithForwardSecrecy) {
  SSL_CTX_set_security_level(server_ctx_->native_handle(), 0);
  struct Row {
    const char* suites;
    bool connected;
  } rows[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},     // CBC
      {"ECDHE-ECDSA-AES256-SHA384", false},  // CBC
      {"AES128-GCM-SHA256:AES256-SHA", false},  // no forward secrecy
      {"ECDHE-ECDSA-NULL-SHA", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Connect({.max_version = TLS1_2_VERSION, .tls12_ciphers = row.suites}).connected, row.connected)
        << row.suites;
  }
}

TEST_F(Tls, TheCaMayVouchOnlyForLocalNamesAndAddresses) {
  TlsMaterial material = Prepare("PHARMA-1", {Ipv4Address{{192, 168, 1, 20}}, Ipv4Address{{203, 0, 113, 7}}});
  X509Ptr ca = ParseCert(material.ca_pem);
  PkeyPtr ca_key = ParseKey(Read(CA_KEY_FILE));
  ASSERT_TRUE(ca && ca_key);
  X509Ptr leaf = ParseCert(material.chain_pem);
  ASSERT_TRUE(leaf);
  // The public address is left out of the host's own certificate.
  EXPECT_NE(VerifyServer(leaf.get(), ca.get(), At(2027, 1, 1), "203.0.113.7"), X509_V_OK);
  EXPECT_EQ(VerifyServer(leaf.get(), ca.get(), At(2027, 1, 1), "192.168.1.20"), X509_V_OK);

  // A certificate made with the CA key for other names fails the constraints.
  struct Row {
    const char* what;
    SubjectAltName name;
    std::string reach_as;
    bool trusted;
  } rows[] = {
      {"an internet site", {SubjectAltName::Kind::kDns, "bank.example"}, "bank.example", false},
      {"a public address", {SubjectAltName::Kind::kIp, "8.8.8.8"}, "8.8.8.8", false},
      {"a sub-name of the host", {SubjectAltName::Kind::kDns, "x.PHARMA-1.local"}, "x.PHARMA-1.local", true},
      {"another private address", {SubjectAltName::Kind::kIp, "10.1.2.3"}, "10.1.2.3", true},
      {"loopback", {SubjectAltName::Kind::kIp, "127.0.0.2"}, "127.0.0.2", true},
  };
  for (const Row& row : rows) {
    CertificateParams params = server_certificate_params("PHARMA-1", {}, At(2026, 12, 14, 0, 0));
    params.alt_names = {row.name};
    X509Ptr forged = IssueWith(params, ca.get(), ca_key.get());
    ASSERT_TRUE(forged) << row.what;
    EXPECT_EQ(VerifyServer(forged.get(), ca.get(), At(2027, 1, 1), row.reach_as) == X509_V_OK, row.trusted)
        << row.what;
  }
}

// A CA made before the constraints keeps its key: its certificate is
// re-issued, and a server certificate of the next start still verifies under
// the old certificate a phone installed.
TEST_F(Tls, AnUnconstrainedCaIsReissuedForTheSameKey) {
  Prepare();
  PkeyPtr key = ParseKey(Read(CA_KEY_FILE));
  ASSERT_TRUE(key);
  CertificateParams old_params = ca_certificate_params("PHARMA-1");
  old_params.permitted_dns.clear();
  old_params.permitted_ips.clear();
  X509Ptr old_ca = IssueWith(old_params, nullptr, key.get());
  ASSERT_TRUE(old_ca);
  const std::string key_text = Read(CA_KEY_FILE);
  Write(CA_CERT_FILE, CertPem(old_ca.get()));

  TlsMaterial material = Prepare();
  EXPECT_EQ(Read(CA_KEY_FILE), key_text);
  EXPECT_NE(Read(CA_CERT_FILE), CertPem(old_ca.get()));
  X509Ptr ca = ParseCert(Read(CA_CERT_FILE));
  ASSERT_TRUE(ca);
  EXPECT_GE(X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1), 0);
  X509Ptr leaf = ParseCert(material.chain_pem);
  EXPECT_EQ(VerifyServer(leaf.get(), old_ca.get(), At(2027, 1, 1), "192.168.1.20"), X509_V_OK);
  EXPECT_EQ(VerifyServer(leaf.get(), ca.get(), At(2027, 1, 1), "192.168.1.20"), X509_V_OK);

  // Nothing changes at the start after.
  const std::string constrained = Read(CA_CERT_FILE);
  Prepare();
  EXPECT_EQ(Read(CA_CERT_FILE), constrained);
}

TEST_F(TlsHandshake, BadMaterialIsRefused) {
  auto other = prepare_tls(root_ / "other", {}, "X");
  ASSERT_TRUE(other.ok());
  struct Row {
    const char* what;
    std::string chain, key;
  } rows[] = {
      {"no certificate", "", material_.key_pem},
      {"certificate text garbage", "hello", material_.key_pem},
      {"no key", material_.chain_pem, ""},
      {"key of another start", material_.chain_pem, other->key_pem},
  };
  for (const Row& row : rows) {
    auto context = build_tls_server_context(row.chain, row.key);
    EXPECT_FALSE(context.ok()) << row.what;
    if (!context.ok()) {
      EXPECT_FALSE(context.error().empty());
    }
  }
  EXPECT_EQ(ERR_peek_error(), 0u);  // refusals leave no stale library errors behind
}

}  // namespace
}  // namespace kestov
