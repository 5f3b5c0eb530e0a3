// Self-update: version order, the update description, verification with a
// publisher key made here, the check and download against an HTTPS endpoint
// on loopback, and installing over a program file owned by a plain user.
#include "app/shell/update.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/shell/digest.h"
#include "server/netinfo.h"
#include "server/tls.h"

namespace kestov::desktop {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

// An Ed25519 publisher key pair made for the test.
class Publisher {
 public:
  // Generation results are not checked here. key_ starts as nullptr, which tells EVP_PKEY_keygen
  // to allocate a new key, and the destructor frees it.
  Publisher() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Publisher() { EVP_PKEY_free(key_); }
  // The 32 raw bytes become 64 lower-case hexadecimal digits, the form UpdateSource::publisher_key
  // takes.
  std::string public_hex() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return lower_hex(raw, len);
  }
  // Ed25519 hashes the message itself, so no digest is named and the whole statement goes through
  // the one-shot EVP_DigestSign instead of piecewise updates. The 64-byte signature comes back as
  // 128 hexadecimal digits.
  std::string sign(const Manifest& m) const {
    std::string msg = signed_statement(m);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return lower_hex(sig, len);
  }
  // The description of `content` as version `version`, signed.
  Manifest manifest(const std::string& version, const std::string& content) const {
    // file, date and notes keep their defaults. The signature is filled in last because sign reads
    // the other fields, so a test that edits a signed field afterwards must call sign again or it
    // holds a manifest that no longer verifies.
    Manifest m;
    m.version = version;
    m.size = content.size();
    m.sha256 = sha256_hex(content);
    m.signature = sign(m);
    return m;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

TEST(UpdateVersions, ComparedByThreeNumbers) {
  struct Case {
    const char* published;
    bool newer;  // than 3.1.0
  } cases[] = {
      {"3.1.0", false}, {"3.1.0.5", false}, {"3.0.9", false}, {"3.1.1", true},
      {"v3.2", true},   {"4", true},        {" 3.2.0-beta.7 ", true}, {"3.x", false},
      {"3.1.0+9", false}, {"99999999999999999999.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.published, "3.1.0"), c.newer) << c.published;
  EXPECT_EQ(parse_version("3.2.0-beta.7"), (Version{3, 2, 0}));
}

TEST(UpdateManifest, RequiredFieldsAndStrictForm) {
  // An unknown key is skipped, even with an array as its value, and the absent file and notes keep
  // the defaults of the struct. The invalid texts below show where this tolerance ends.
  auto m = parse_manifest(R"({"version":"3.2.0","size":10,"sha256":"AB","extra":[1]})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->file, "kestov");
  EXPECT_EQ(m->notes, "");
  const char* invalid[] = {
      R"({"version":"3.2.0","sha256":"ab"})",                      // no size
      R"({"version":"3.2.0","size":10})",                          // no sha256
      R"({"version":"3.2.0","size":10.5,"sha256":"ab"})",          // size not whole
      R"({"version":"3.2.0","size":10,"sha256":"ab","size":11})",  // key twice
      R"({"version":3,"size":10,"sha256":"ab"})",                  // wrong type
      R"({"version":"3.2.0","size":10,"sha256":"ab"} [])",         // something after it
  };
  for (const char* text : invalid) EXPECT_FALSE(parse_manifest(text)) << text;
  // Rendering and reading back must keep every field, since the defaulted operator== compares them
  // all. The description stored beside a download depends on this.
  Manifest back = *parse_manifest(render_manifest(*m));
  EXPECT_EQ(back, *m);
}

// Gives each test an empty folder, a fresh publisher key and a source that trusts it. The "app"
// folder below root_ plays the application data; source_.program stays empty until a test sets it.
class UpdateFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder. Tests
    // within one process reuse the same path, which is why it is emptied first.
    root_ = fs::temp_directory_path() / ("kestov-update-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    source_.publisher_key = publisher_.public_hex();
    source_.running_version = "3.1.0";
    // The default is true, which would end each check with SYSTEM_PACKAGES_TEXT before any fetch.
    source_.for_all_users = false;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }
  // A missing file reads as an empty string, not as a failure; the relaunch test polls for its
  // output on that basis.
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A verified download waiting in the update folder.
  void Stage(const std::string& version, const std::string& content) {
    // Writes the pair of files a finished download leaves, without going through the check.
    // Nothing is recorded as the newest signed version this way.
    Manifest m = publisher_.manifest(version, content);
    fs::path dir = update_dir(root_ / "app");
    Write(dir / ("KESTOV-" + version + ".bin"), content);
    Write(dir / ("KESTOV-" + version + ".json"), render_manifest(m));
  }

  fs::path root_;
  Publisher publisher_;
  UpdateSource source_;
};

TEST_F(UpdateFiles, VerificationNeedsSizeDigestAndSignature) {
  const std::string content = "new program bytes";
  fs::path file = Write(root_ / "f.bin", content);
  Publisher stranger;
  const std::string bad = "بصمة ملف التحديث غير مطابقة — الملف تالف أو غير أصلي";
  Manifest good = publisher_.manifest("3.2.0", content);
  Manifest upper = good;
  // The signature was made over the lower-case digest, so for this case to pass both the digest
  // comparison and the signature check have to disregard letter case.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Manifest foreign = stranger.manifest("3.2.0", content);
  Manifest relabelled = good;  // the signature of 3.2.0 on a description that says 9.0.0
  relabelled.version = "9.0.0";
  Manifest longer = good;
  // The content is 17 bytes and the manifest now claims 20. Changing the size also spoils the
  // signature, yet the size text is expected, so the length has to be judged before the signature.
  longer.size = content.size() + 3;
  Manifest unsigned_one = good;
  unsigned_one.signature.clear();
  struct Case {
    const char* what;
    Manifest m;
    std::optional<std::string> error;
  } cases[] = {
      {"signed by the publisher", good, std::nullopt},
      {"digest in upper case", upper, std::nullopt},
      {"signed by another key", foreign, bad},
      {"version changed after signing", relabelled, bad},
      {"no signature", unsigned_one, bad},
      {"wrong size", longer, "حجم ملف التحديث غير صحيح (17 بدلاً من 20)"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_update_file(file, c.m, source_.publisher_key), c.error) << c.what;
  EXPECT_TRUE(verify_update_file(file, good, "").has_value()) << "no publisher key: nothing verifies";
}

// Versions are offered only when above the running 3.1.0, so the staged 3.1.0 is passed over
// although its file and signature are valid.
TEST_F(UpdateFiles, PendingUpdateIsTheNewestVerifiedOne) {
  EXPECT_FALSE(find_pending_update(root_ / "app", source_));
  Stage("3.2.0", "three two");
  Stage("3.1.0", "same as running");
  ASSERT_TRUE(find_pending_update(root_ / "app", source_));
  EXPECT_EQ(find_pending_update(root_ / "app", source_)->manifest.version, "3.2.0");
  // A newer description whose program file is missing is ignored.
  fs::path dir = update_dir(root_ / "app");
  Write(dir / "other.json", render_manifest(publisher_.manifest("3.5.0", "absent")));
  EXPECT_EQ(find_pending_update(root_ / "app", source_)->manifest.version, "3.2.0");
  // The newest fails its check: nothing is installed, not even an older one.
  Stage("3.3.0", "three three");
  // Both "three three" and "tampered!!!" are 11 bytes long, so the size check passes and the
  // digest has to catch the change.
  Write(dir / "KESTOV-3.3.0.bin", "tampered!!!");
  EXPECT_FALSE(find_pending_update(root_ / "app", source_));
}

// Runs `fn` as the unprivileged user "nobody" in a child process that works
// in `owned` (handed to that user first): the child reaches its files by
// relative paths, so a temporary folder under a folder only root may enter
// does not stop it. Its result is the child's exit status.
int as_plain_user(const fs::path& owned, const std::function<int()>& fn) {
  const uid_t nobody = 65534;
  // The contents and then the folder itself change owner while this process is still root. This
  // also makes everything the test wrote earlier the plain user's own, which the install tests
  // rely on.
  for (const auto& e : fs::recursive_directory_iterator(owned)) (void)::chown(e.path().c_str(), nobody, nobody);
  (void)::chown(owned.c_str(), nobody, nobody);
  // The child works on a copy of the test's memory, so its changes to variables and its gtest
  // failures never reach the parent. This is why fn reports by a number and the parent looks at
  // the files afterwards.
  pid_t child = ::fork();
  if (child == 0) {
    // The order matters: the folder may be reachable only by root, so it is entered first, and the
    // group must change before the user because a plain user may no longer change it. Leaving by
    // _exit keeps the child from running the fixture's TearDown, which would delete the folder
    // under the parent.
    if (::chdir(owned.c_str()) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 98 stands for a child that was ended by a signal, and 99 above for one that could not change
  // user, so fn should return neither.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// The same on a thread of this process, for work that needs the process's
// other threads (an endpoint serving it): only that thread takes the plain
// user's credentials and a working folder of its own.
int as_plain_user_thread(const fs::path& owned, const std::function<int()>& fn) {
  // A long, because syscall takes its arguments without converting them to the kernel's types.
  const long nobody = 65534;
  for (const auto& e : fs::recursive_directory_iterator(owned)) (void)::chown(e.path().c_str(), nobody, nobody);
  (void)::chown(owned.c_str(), nobody, nobody);
  // Stays 99 when a step of the setup fails and the thread returns before calling fn.
  int rc = 99;
  std::thread([&] {
    // The system calls themselves change the calling thread alone.
    if (::unshare(CLONE_FS) != 0 || ::chdir(owned.c_str()) != 0 || ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, nobody, nobody, nobody) != 0 || ::syscall(SYS_setresuid, nobody, nobody, nobody) != 0)
      return;
    // Written by the thread and read only after join, so it needs no lock. The changed credentials
    // end with the thread.
    rc = fn();
  }).join();
  return rc;
}

// A macro, not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and the test would go on.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user"

TEST_F(UpdateFiles, InstallSetsTheProgramAsideAndCleanupTidiesLater) {
  SKIP_UNLESS_ROOT();
  fs::path program = Write(root_ / "bin" / "kestov", "old program");
  Write(root_ / "bin" / "kestov.old", "in use by an older copy");
  Write(root_ / "bin" / "other.old", "another program's");
  // The digits after "kestov.old-" make this a set-aside program file that cleanup must delete.
  // "kestov.old-notes.txt" shares the prefix but has no such stamp and must survive.
  Write(root_ / "bin" / "kestov.old-20260101120000", "set aside by an earlier update");
  Write(root_ / "bin" / "kestov.old-notes.txt", "the user's own file");
  Stage("3.2.0", "new program");
  Write(update_dir(root_ / "app") / "last.log", "up to date (3.1.0)");

  // Root's own install is never replaced by the program itself.
  source_.program = program;
  // for_all_users is false in source_, so the refusal cannot come from that flag: it has to come
  // from looking at the program file, which root still owns at this point.
  auto refused = apply_update(*find_pending_update(root_ / "app", source_), source_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("تعذر تحديث البرنامج في هذا المجلد"), std::string::npos);

  // as_plain_user hands the whole tree to the plain user, so the program file that was refused a
  // moment ago is now that user's own and can be replaced.
  int rc = as_plain_user(root_, [&] {
    UpdateSource mine = source_;
    // Relative to the child's working folder, and apply_update is expected to return the path in
    // this same form.
    mine.program = "bin/kestov";
    auto pending = find_pending_update("app", mine);
    if (!pending) return 1;
    auto installed = apply_update(*pending, mine);
    if (!installed || *installed != mine.program) return 2;
    // "kestov.old" held other text before, so finding "old program" there shows that the earlier
    // set-aside file gave way to the new one.
    if (Read("bin/kestov") != "new program" || Read("bin/kestov.old") != "old program") return 3;
    // The staged .bin is written as an ordinary data file without execute rights, so the bit found
    // here must have been added by the installation.
    struct stat st {};
    if (::stat("bin/kestov", &st) != 0 || !(st.st_mode & S_IXUSR)) return 4;
    // The new version's first start.
    mine.running_version = "3.2.0";
    // With 3.2.0 as the running version the staged 3.2.0 files are no longer newer, so they go
    // along with the set-aside programs.
    cleanup_update_files("app", mine);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(root_ / "bin" / "kestov.old"));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "kestov.old-20260101120000"));
  EXPECT_TRUE(fs::exists(root_ / "bin" / "other.old"));
  EXPECT_TRUE(fs::exists(root_ / "bin" / "kestov.old-notes.txt"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(update_dir(root_ / "app"))) left.push_back(e.path().filename().string());
  // The .bin and .json of 3.2.0 are gone, while the log, which belongs to no version, is kept.
  EXPECT_EQ(left, (std::vector<std::string>{"last.log"}));
}

TEST_F(UpdateFiles, AnInstallForEveryUserIsTheOneThisUserCannotReplace) {
  SKIP_UNLESS_ROOT();
  Write(root_ / "mine" / "kestov", "x");
  Write(root_ / "locked" / "kestov", "x");
  Write(root_ / "readonly" / "kestov", "x");
  int rc = as_plain_user(root_, [&] {
    ::chmod("locked", 0555);
    ::chmod("readonly/kestov", 0444);
    struct Case {
      const char* program;
      bool for_all;
    } cases[] = {
        {"mine/kestov", false},     // this user's own copy
        {"locked/kestov", true},    // its folder cannot take the set-aside file
        {"readonly/kestov", true},  // the file itself is not writable
        {"absent/kestov", true},    // cannot be examined
        {"", true},                 // the system could not tell
    };
    // Starting at 10 keeps a failing row apart from success and from 98 and 99. A result of 12,
    // for example, means row 2, "readonly/kestov".
    int n = 10;
    for (const auto& c : cases) {
      if (installed_for_all_users(c.program) != c.for_all) return n;
      ++n;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0) << "case " << rc - 10 << " of the table";
  // A copy owned by root, even as root: the system's packages own it.
  EXPECT_TRUE(installed_for_all_users(Write(root_ / "roots" / "kestov", "x")));
}

// An HTTPS update endpoint on loopback with a certificate of its own.
class Endpoint {
 public:
  // What the endpoint answers on one path. SIZE_MAX in declared means the true length of the body
  // is sent.
  struct Reply {
    int status = 200;
    std::string body;
    size_t declared = SIZE_MAX;  // Content-Length sent; less body means a broken-off answer
  };

  // The thread starts last because serve uses everything set up before it. The socket already
  // listens by then, so a client may connect as soon as the constructor returns, and its
  // connection waits until it is accepted.
  explicit Endpoint(const fs::path& dir) : ctx_(asio::ssl::context::tls_server) {
    const Ipv4Address loopback[] = {IPV4_LOOPBACK};
    auto tls = prepare_tls(dir, loopback, "updates");
    // No thread runs yet, so leaving the constructor by an exception leaves nothing to join.
    if (!tls) throw std::runtime_error(tls.error());
    ca_file_ = (dir / "ca.crt").string();
    ctx_.use_certificate_chain(asio::buffer(tls->chain_pem));
    ctx_.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free one; base reads the chosen number back from the acceptor.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // accept blocks until someone connects, so the destructor sets stop_ and then connects once
  // itself. In the opposite order serve could take that connection, find stop_ still false and
  // block again, and join would never return.
  ~Endpoint() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  const std::string& ca_file() const { return ca_file_; }
  // Takes effect from the next request. The lock is needed because serve reads the routes on its
  // own thread.
  void set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path never asked for is added with a count of 0, which is why the method is not const.
    return hits_[path];
  }

 private:
  // Handles one connection at a time and one request on each. An error in accepting, in the
  // handshake or in reading drops that connection and the loop goes on with the next.
  void serve() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) continue;
      asio::ssl::stream<tcp::socket> tls(std::move(s), ctx_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      // A client that rejects the certificate ends here, before its path is read, so it adds
      // nothing to hits_.
      if (ec) continue;
      asio::streambuf buf;
      asio::read_until(tls, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::istream head(&buf);
      std::string method, path;
      // Of "GET /kestov HTTP/1.1" this takes "GET" and "/kestov"; the headers are not looked at.
      head >> method >> path;
      Reply r{404, "missing"};
      {
        // The count goes up even for a path without a route, which is then answered with 404. The
        // reply is copied so that the lock is not held while writing to the network.
        std::lock_guard lock(mu_);
        ++hits_[path];
        if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
      }
      // With the body "prog" and 13 declared, the client is promised 13 bytes, gets 4 and then
      // sees the connection close.
      size_t length = r.declared == SIZE_MAX ? r.body.size() : r.declared;
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " + std::to_string(length) +
                        "\r\nConnection: close\r\n\r\n" + r.body;
      asio::write(tls, asio::buffer(out), ec);
      tls.shutdown(ec);
    }
  }

  // Members are destroyed in reverse order, so io_ has to stand before the acceptor that uses it.
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_{io_};
  std::string ca_file_;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UpdateCheck : public UpdateFiles {
 protected:
  void SetUp() override {
    // Must come first: it deletes and recreates root_, where the endpoint then puts its
    // certificates.
    UpdateFiles::SetUp();
    endpoint_ = std::make_unique<Endpoint>(root_ / "tls");
    source_.base_url = endpoint_->base();
    source_.ca_file = endpoint_->ca_file();
  }
  // The manifest and the served bytes are independent, so a test can publish content that does not
  // match its description. Setting the routes again also clears a declared length left by an
  // earlier case.
  void Publish(const Manifest& m, const std::string& content) {
    endpoint_->set("/version.json", {200, render_manifest(m)});
    endpoint_->set("/" + m.file, {200, content});
  }
  CheckOutcome Check() { return check_and_download_update(root_ / "app", source_); }
  static std::string ErrorOf(const CheckOutcome& o) {
    auto* e = std::get_if<std::string>(&o);
    // The placeholder lets a comparison fail with a readable text when the outcome holds no error.
    return e ? *e : std::string("(no error)");
  }

  std::unique_ptr<Endpoint> endpoint_;
};

TEST_F(UpdateCheck, VerifiedDownloadIsReadyAndNotFetchedTwice) {
  Manifest m = publisher_.manifest("3.2.0", "program 3.2.0");
  m.notes = "إصلاحات";
  // The notes are part of the signed statement, so the signature made before they were set no
  // longer fits.
  m.signature = publisher_.sign(m);
  Publish(m, "program 3.2.0");
  auto first = Check();
  ASSERT_TRUE(std::holds_alternative<UpdateReadyFile>(first)) << ErrorOf(first);
  fs::path dir = update_dir(root_ / "app");
  EXPECT_EQ(Read(dir / "KESTOV-3.2.0.bin"), "program 3.2.0");
  EXPECT_EQ(*parse_manifest(Read(dir / "KESTOV-3.2.0.json")), m);
  // A damaged description is written again, so the update is not stuck.
  Write(dir / "KESTOV-3.2.0.json", "{");
  auto second = Check();
  ASSERT_TRUE(std::holds_alternative<UpdateReadyFile>(second)) << ErrorOf(second);
  // The second check found the program file already in place and verified, so it rewrote only the
  // description; a second hit would mean a needless download.
  EXPECT_EQ(endpoint_->hits("/kestov"), 1);
  EXPECT_EQ(*parse_manifest(Read(dir / "KESTOV-3.2.0.json")), m);
}

TEST_F(UpdateCheck, EachFaultEndsTheCheckWithItsText) {
  const std::string content = "program 3.2.0";
  Manifest good = publisher_.manifest("3.2.0", content);
  Manifest with_folder = good;
  // Keeps the signature made for the name "kestov"; the case still expects the text about the
  // name, not the one about the signature.
  with_folder.file = "../kestov";
  Manifest older = publisher_.manifest("3.0.9", content);
  struct Case {
    const char* what;
    std::function<void()> publish;
    std::string want_prefix;  // empty: nothing newer
  } cases[] = {
      {"nothing newer", [&] { Publish(older, content); }, ""},
      {"a folder in the file name", [&] { Publish(with_folder, content); }, "اسم ملف التحديث غير صالح"},
      {"description not JSON", [&] { endpoint_->set("/version.json", {200, "<html>"}); }, "بيانات التحديث غير صالحة: "},
      {"description missing", [&] { endpoint_->set("/version.json", {404, ""}); }, "تعذر الاتصال بصفحة التحديث: "},
      {"program file missing",
       [&] {
         endpoint_->set("/version.json", {200, render_manifest(good)});
         endpoint_->set("/kestov", {404, ""});
       },
       "تعذر تنزيل التحديث: "},
      {"one byte more", [&] { Publish(good, content + "!"); }, "حجم ملف التحديث غير صحيح (14 بدلاً من 13)"},
      {"other bytes", [&] { Publish(good, "PROGRAM 3.2.0"); }, "بصمة ملف التحديث غير مطابقة"},
      {"answer broke off", [&] {
         endpoint_->set("/version.json", {200, render_manifest(good)});
         endpoint_->set("/kestov", {200, "prog", 13});
       },
       "انقطع تنزيل التحديث: "},
  };
  // The cases share one update folder, so whatever a check leaves there is seen by the next; keep
  // this in mind when adding or reordering them.
  for (const auto& c : cases) {
    c.publish();
    auto outcome = Check();
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(std::holds_alternative<NothingNewer>(outcome)) << c.what << ": " << ErrorOf(outcome);
    } else {
      // rfind from position 0 can match only at the start, so this tests for a prefix and leaves
      // the variable detail after it open.
      EXPECT_EQ(ErrorOf(outcome).rfind(c.want_prefix, 0), 0u) << c.what << ": " << ErrorOf(outcome);
    }
    EXPECT_FALSE(fs::exists(update_dir(root_ / "app") / "KESTOV-3.2.0.bin")) << c.what;
  }
  // The broken-off download stays as its part file; the next good check replaces it.
  EXPECT_TRUE(fs::exists(update_dir(root_ / "app") / "KESTOV-3.2.0.part"));
  // The manifest is the same one the faulty cases used, so this also shows that a failed download
  // does not bar the version from a later try.
  Publish(good, content);
  EXPECT_TRUE(std::holds_alternative<UpdateReadyFile>(Check()));
  EXPECT_FALSE(fs::exists(update_dir(root_ / "app") / "KESTOV-3.2.0.part"));
}

TEST_F(UpdateCheck, AnInstallForEveryUserAsksNothingOfTheEndpoint) {
  Publish(publisher_.manifest("3.2.0", "x"), "x");
  source_.for_all_users = true;
  EXPECT_EQ(ErrorOf(Check()), SYSTEM_PACKAGES_TEXT);
  // The tray's check says so in its box, and that is all.
  auto queue = std::make_shared<EventQueue>([] {});
  // Called directly on the test's thread, so its events are already in the queue when drain runs.
  manual_update_check_thread(root_ / "app", queue, source_);
  std::vector<UserEvent> posted;
  queue->drain([&](UserEvent& e) { posted.push_back(e); });
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ev::Message>(posted[0]));
  EXPECT_EQ(std::get<ev::Message>(posted[0]).text, SYSTEM_PACKAGES_TEXT);
  // No request and no update folder: the refusal must come before either is made.
  EXPECT_EQ(endpoint_->hits("/version.json"), 0);
  EXPECT_FALSE(fs::exists(update_dir(root_ / "app")));
}

TEST_F(UpdateCheck, NotesAndReleasesOlderThanTheNewestSignedAreRefused) {
  const std::string bad = "بصمة ملف التحديث غير مطابقة — الملف تالف أو غير أصلي";
  // The notes are changed without signing again, so the text shown to the user would not be the
  // publisher's.
  Manifest retold = publisher_.manifest("3.2.0", "program 3.2.0");
  retold.notes = "ثبّت البرنامج ده من الرابط ده";  // added after signing
  Publish(retold, "program 3.2.0");
  EXPECT_EQ(ErrorOf(Check()), bad);
  Manifest unsigned_one = publisher_.manifest("3.2.0", "program 3.2.0");
  unsigned_one.signature.clear();
  Publish(unsigned_one, "program 3.2.0");
  EXPECT_EQ(ErrorOf(Check()), bad);
  EXPECT_EQ(endpoint_->hits("/kestov"), 0) << "a description that is not the publisher's fetches nothing";

  Manifest newest = publisher_.manifest("3.3.0", "program 3.3.0");
  newest.notes = "إصلاحات";
  newest.signature = publisher_.sign(newest);
  Publish(newest, "program 3.3.0");
  ASSERT_TRUE(std::holds_alternative<UpdateReadyFile>(Check()));
  // An older release, signed in its day, served again in place of the newest.
  Publish(publisher_.manifest("3.2.0", "program 3.2.0"), "program 3.2.0");
  // This 3.2.0 is correctly signed and newer than the running 3.1.0, so only the remembered 3.3.0
  // can turn it away. The single hit below is the download of 3.3.0.
  EXPECT_EQ(ErrorOf(Check()), "الإصدار المنشور 3.2.0 أقدم من الإصدار 3.3.0 اللي اتنشر قبل كده — التحديث اترفض.");
  EXPECT_EQ(endpoint_->hits("/kestov"), 1);
  EXPECT_FALSE(fs::exists(update_dir(root_ / "app") / "KESTOV-3.2.0.bin"));
}

TEST_F(UpdateCheck, HeadlessRunInstallsWhatItDownloadedAndSaysSo) {
  SKIP_UNLESS_ROOT();
  Write(root_ / "bin" / "kestov", "old program");
  Publish(publisher_.manifest("3.2.0", "program 3.2.0"), "program 3.2.0");
  int rc = as_plain_user_thread(root_, [&] {
    UpdateSource mine = source_;
    mine.program = "bin/kestov";
    // Relative like the other paths, since the thread works in root_ and may be unable to enter
    // the folders above it.
    mine.ca_file = "tls/ca.crt";
    std::string line = headless_update("app", mine);
    if (line != "updated 3.1.0 -> 3.2.0 (bin/kestov)") return 1;
    // The log has to hold exactly the returned line, without a line break at its end.
    if (Read("app/update/last.log") != line) return 2;
    if (Read("bin/kestov") != "program 3.2.0" || Read("bin/kestov.old") != "old program") return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(UpdateFiles, InstallingRelaunchesTheNewProgramInTheSameRole) {
  SKIP_UNLESS_ROOT();
  // The new program notes the arguments it was started with.
  const std::string new_program = "#!/bin/sh\necho \"$@\" > launched.txt\n";
  struct Case {
    const char* what;
    std::string host_url;
    std::string arguments;
  } cases[] = {
      {"showing a main device", "http://10.0.0.5:8000/", "--restarted --auto-client\n"},
      {"on the start page", "", "--restarted\n"},
  };
  for (const auto& c : cases) {
    // Without this the second case could read the arguments left by the first.
    fs::remove(root_ / "launched.txt");
    Write(root_ / "bin" / "kestov", "old program");
    Stage("3.2.0", new_program);
    int rc = as_plain_user(root_, [&] {
      UpdateSource mine = source_;
      mine.program = "bin/kestov";
      DesktopState state("app", AppConfig{});
      // The address decides the role: a set one leads to "--auto-client", an empty one to no role
      // argument.
      state.host_url.set(c.host_url);
      (void)install_update_and_relaunch(state, mine);
      return 1;  // it returned: the installation failed
    });
    ASSERT_EQ(rc, 0) << c.what;
    EXPECT_EQ(Read(root_ / "bin" / "kestov"), new_program) << c.what;
    // The new program runs on its own after the child has ended, so its output may come late. The
    // loop waits up to 200 times 50 ms, or 10 seconds.
    for (int i = 0; i < 200 && Read(root_ / "launched.txt").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Read(root_ / "launched.txt"), c.arguments) << c.what;
  }
  // Nothing waiting: the text for the user, and the program keeps running.
  DesktopState state(root_ / "empty", AppConfig{});
  // This runs in the test process itself, which goes on only because a failed installation returns
  // its text instead of ending the process.
  EXPECT_EQ(install_update_and_relaunch(state, source_), "ملف التحديث غير موجود أو تالف — هيتنزل تاني تلقائياً.");
}

TEST_F(UpdateCheck, OnlyHttpsAndOnlyWithAKey) {
  UpdateSource plain = source_;
  plain.base_url = "http://127.0.0.1:1";
  EXPECT_EQ(ErrorOf(check_and_download_update(root_ / "app", plain)).rfind("تعذر الاتصال بصفحة التحديث: ", 0), 0u);
  UpdateSource untrusted = source_;
  untrusted.ca_file.clear();  // the endpoint's own authority is not trusted by the system
  Publish(publisher_.manifest("3.2.0", "x"), "x");
  // The certificate is rejected during the handshake, so this gives the same connection text as
  // the plain http address above.
  EXPECT_EQ(ErrorOf(check_and_download_update(root_ / "app", untrusted)).rfind("تعذر الاتصال بصفحة التحديث: ", 0), 0u);
  UpdateSource keyless = source_;
  keyless.publisher_key.clear();
  // Only the presence of an error is checked, not its wording, so the text may change without
  // breaking this test.
  EXPECT_NE(ErrorOf(check_and_download_update(root_ / "app", keyless)), "(no error)");
  EXPECT_EQ(endpoint_->hits("/kestov"), 0);
}

}  // namespace
}  // namespace kestov::desktop
