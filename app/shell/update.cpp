/*
 * Finds, downloads, verifies and installs new versions of the program. check_and_download_update
 * fetches version.json, accepts only a newer and signed version, and leaves a .bin with a .json
 * description in the update folder. find_pending_update picks that pair up again later, and
 * apply_update swaps it into the program's place. The thread functions report a check's outcome as
 * events, while install_update_and_relaunch and headless_update go on to install.
 * cleanup_update_files removes the leftovers once the new version runs.
 */
#include "app/shell/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/shell/digest.h"
#include "app/shell/display_text.h"
#include "app/shell/flags.h"
#include "app/shell/http_fetch.h"
#include "app/shell/platform.h"
#include "app/shell/strict_json.h"
#include "app/shell/version.h"
#include "core/util/ids_clock.h"
#include "core/util/text.h"
#include "server/backup/backups.h"

namespace kestov::desktop {

namespace fs = std::filesystem;

namespace {

// One text serves both a wrong SHA-256 and a signature that does not verify.
constexpr const char* BAD_FILE_TEXT = "بصمة ملف التحديث غير مطابقة — الملف تالف أو غير أصلي";
constexpr const char* BAD_NAME_TEXT = "اسم ملف التحديث غير صالح";
// Bytes read at a time while hashing and copying.
constexpr size_t CHUNK = 1 << 16;

// Taken with try_to_lock, so a second check gets an answer at once instead of waiting for a
// download. It is held for the whole check because checks write the same files in the update
// folder.
std::mutex g_check_mu;

// The version becomes part of file names in the update folder, so it must not hold a path
// separator: "1.4.0" passes, "../1.4.0" does not.
bool unsafe_version(std::string_view v) { return v.find_first_of("/\\:") != std::string_view::npos || v.empty(); }

// The name is appended to the base URL as its last component, so it must be one plain name.
bool valid_file_name(std::string_view f) {
  return !f.empty() && f != "." && f != ".." && f.find_first_of("/\\") == std::string_view::npos;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
  // Two digits make one byte: "0aff" gives 10 and 255. An odd length leaves half a byte and is
  // refused; an empty text gives an empty list, which the caller has to catch by its length.
  if (hex.size() % 2) return std::nullopt;
  std::vector<unsigned char> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // from_chars reports no error for "0g", it just stops after the 0; only the end position shows
    // that a character was left over.
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

}  // namespace

bool manifest_signed(const Manifest& m, std::string_view publisher_key) {
  auto key = from_hex(publisher_key);
  auto sig = from_hex(m.signature);
  // A raw Ed25519 public key has 32 bytes and a signature 64, so an empty signature already fails
  // here.
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string msg = signed_statement(m);
  // Ed25519 does its own hashing, so no digest is named and the message is passed in one piece.
  // Both free calls below accept null, so a failed context needs no branch of its own.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

namespace {

// Verifies the open file `fd` from its start; leaves the offset anywhere.
std::optional<std::string> verify_fd(int fd, const Manifest& m, std::string_view publisher_key) {
  // Nothing as the result means the file passed; a string is the reason to refuse it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Comparing sizes first spares hashing a file that was cut short.
  if (size != m.size)
    return "حجم ملف التحديث غير صحيح (" + std::to_string(size) + " بدلاً من " + std::to_string(m.size) + ")";
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::string(std::strerror(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(CHUNK);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      EVP_MD_CTX_free(ctx);
      return std::string(std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  // Both sides are compared in lower case, so the manifest may write its hash in either case.
  if (lower_hex(digest, len) != ascii_lower(m.sha256)) return std::string(BAD_FILE_TEXT);
  // The hash ties the bytes to the manifest, and the signature ties the manifest to the publisher;
  // neither is enough alone.
  if (!manifest_signed(m, publisher_key)) return std::string(BAD_FILE_TEXT);
  return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& p) {
  // A file that cannot be opened gives nothing, while an empty one gives an empty string.
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // Buffered text may reach the disk only at close, so the stream is tested after it; a full disk
  // then counts as a failure.
  out.close();
  return static_cast<bool>(out);
}

fs::path ready_path(const fs::path& dir, const std::string& version) {
  return dir / (UPDATE_FILE_PREFIX + version + ".bin");
}

// The newest version seen signed by the publisher; empty before the first.
std::string newest_signed(const fs::path& dir) {
  auto text = read_file(dir / NEWEST_SIGNED_FILE);
  return text ? std::string(trim_ws(*text)) : std::string();
}

}  // namespace

// True means that this process must leave the program alone. A path that is empty or cannot be
// examined also gives true, so in doubt nothing is replaced.
bool installed_for_all_users(const fs::path& program) {
  struct stat st {};
  if (program.empty() || ::stat(program.c_str(), &st) != 0) return true;
  if (st.st_uid == 0 || st.st_uid != ::geteuid()) return true;
  // apply_update renames the program and creates a new file beside it, so the folder must be
  // writable too. A bare file name has no parent, hence ".".
  fs::path folder = program.parent_path().empty() ? fs::path(".") : program.parent_path();
  return ::access(program.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK) != 0;
}

namespace {

}  // namespace

UpdateSource default_update_source() {
  auto program = program_path();
  // An unknown program becomes an empty path, which installed_for_all_users answers with true, and
  // a check then ends before it downloads anything.
  fs::path file = program ? *program : fs::path();
  return {std::string(update_base_url()), std::string(update_publisher_key()), "", std::string(APP_VERSION), file,
          installed_for_all_users(file)};
}

Version parse_version(std::string_view text) {
  std::string_view s = trim_ws(text);
  while (s.starts_with('v')) s.remove_prefix(1);
  uint64_t parts[3] = {0, 0, 0};
  size_t index = 0;
  size_t start = 0;
  // i runs one past the last character so that the end closes a part as well. "v1.2-beta" is read
  // as "1", "2" and "beta" and gives 1, 2, 0. Missing parts stay 0, so "1.2" equals "1.2.0", and
  // whatever follows the third part is ignored.
  for (size_t i = 0; i <= s.size() && index < 3; ++i) {
    if (i < s.size() && s[i] != '.' && s[i] != '-' && s[i] != '+') continue;
    std::string_view c = s.substr(start, i - start);
    if (c.starts_with('+')) c.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
    // A part counts only when all of it is digits and it fits 64 bits: "3rc1" gives 0, not 3.
    parts[index++] = (!c.empty() && ec == std::errc() && p == c.data() + c.size()) ? v : 0;
    start = i + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

// Equal versions are not newer. "1.2.0-beta" and "1.2.0" both parse to 1, 2, 0, so neither
// replaces the other.
bool is_newer_version(std::string_view a, std::string_view b) { return parse_version(a) > parse_version(b); }

Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_object()) return Error{"invalid type: expected struct Manifest"};
  Manifest m;
  bool has_version = false, has_size = false, has_sha = false;
  // Unknown keys are skipped, so a manifest may gain fields. A known text key that holds another
  // type is an error even where the key itself is optional.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    std::string* text_field = k == "version" ? &m.version
                              : k == "file"  ? &m.file
                              : k == "sha256" ? &m.sha256
                              : k == "date"  ? &m.date
                              : k == "notes" ? &m.notes
                              : k == "signature" ? &m.signature
                                                 : nullptr;
    if (text_field) {
      if (!v.is_string()) return Error{"invalid type for " + k};
      *text_field = v.get<std::string>();
      has_version |= k == "version";
      has_sha |= k == "sha256";
    } else if (k == "size") {
      auto n = strict_unsigned(v, UINT64_MAX);
      if (!n) return Error{"invalid value for size"};
      m.size = *n;
      has_size = true;
    }
  }
  // Only these three are required here; a manifest without a usable signature is turned down later
  // by manifest_signed.
  if (!has_version) return Error{"missing field `version`"};
  if (!has_size) return Error{"missing field `size`"};
  if (!has_sha) return Error{"missing field `sha256`"};
  return m;
}

std::string render_manifest(const Manifest& m) {
  Json j;
  j["version"] = m.version;
  j["file"] = m.file;
  j["size"] = m.size;
  j["sha256"] = m.sha256;
  j["date"] = m.date;
  j["notes"] = m.notes;
  j["signature"] = m.signature;
  // dump throws on text that is not valid UTF-8. The empty result would fail to parse when read
  // back as a description.
  try {
    return j.dump(2);
  } catch (const Json::exception&) {
    return "";
  }
}

std::string signed_statement(const Manifest& m) {
  // A JSON array: each field stands apart from the next whatever it holds
  // (notes may carry line breaks).
  Json fields = Json::array({"KESTOV update", m.version, m.file, m.size, ascii_lower(m.sha256), m.date, m.notes});
  // The signature covers exactly these bytes, so a change to the field order, the leading text or
  // the compact form makes existing signatures fail. The hash goes in as lower case, so its case
  // in the manifest does not matter.
  return fields.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> verify_update_file(const fs::path& path, const Manifest& m, std::string_view key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  auto r = verify_fd(fd, m, key);
  ::close(fd);
  return r;
}

fs::path update_dir(const fs::path& app_data) { return app_data / UPDATE_FOLDER; }

CheckOutcome check_and_download_update(const fs::path& app_data, const UpdateSource& source) {
  // These refusals come before the lock and the network are touched.
  if (source.publisher_key.empty() || source.base_url.empty())
    return std::string("التحديث التلقائي غير مفعّل في هذه النسخة من البرنامج");
  if (source.for_all_users) return std::string(SYSTEM_PACKAGES_TEXT);
  std::unique_lock one_at_a_time(g_check_mu, std::try_to_lock);
  if (!one_at_a_time.owns_lock()) return std::string("جاري التحقق من التحديثات بالفعل، حاول بعد قليل");

  FetchOptions manifest_options;
  manifest_options.timeout_seconds = MANIFEST_TIMEOUT_S;
  manifest_options.https_only = true;
  manifest_options.ca_file = source.ca_file;
  manifest_options.headers = {"Cache-Control: no-cache"};
  manifest_options.max_bytes = MANIFEST_MAX_BYTES;
  auto answer = fetch(source.base_url + "/version.json", manifest_options);
  if (!answer) return "تعذر الاتصال بصفحة التحديث: " + answer.error();
  auto parsed = parse_manifest(answer->body);
  if (!parsed) return "بيانات التحديث غير صالحة: " + parsed.error();
  Manifest m = *parsed;
  // A version that is not newer ends the check before its signature is looked at, since nothing of
  // it will be used.
  if (!is_newer_version(m.version, source.running_version)) return NothingNewer{};
  if (!valid_file_name(m.file) || unsafe_version(m.version)) return std::string(BAD_NAME_TEXT);
  // The description itself must be the publisher's before anything of it is used.
  if (!manifest_signed(m, source.publisher_key)) return std::string(BAD_FILE_TEXT);

  fs::path dir = update_dir(app_data);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  // An older version is refused even when it is signed and newer than the running one. With 1.3.0
  // running and 1.5.0 remembered, a published 1.4.0 ends in an error.
  const std::string newest = newest_signed(dir);
  if (!newest.empty() && is_newer_version(newest, m.version))
    return "الإصدار المنشور " + m.version + " أقدم من الإصدار " + newest +
           " اللي اتنشر قبل كده — التحديث اترفض.";
  // Written before the download, so the version is remembered even when the download then fails.
  if (newest.empty() || is_newer_version(m.version, newest)) (void)write_file(dir / NEWEST_SIGNED_FILE, m.version);
  fs::path target = ready_path(dir, m.version);
  fs::path description = dir / (UPDATE_FILE_PREFIX + m.version + ".json");
  const std::string described = render_manifest(m);

  // verify_update_file returns a reason on failure, so the negation means that the waiting file is
  // good and need not be fetched again.
  if (fs::exists(target, ec) && !verify_update_file(target, m, source.publisher_key)) {
    // Downloaded before; a missing or different description is written again,
    // so the waiting update is found at the next start.
    auto current = read_file(description);
    if ((!current || *current != described) && !write_file(description, described))
      return std::string("تعذر كتابة وصف التحديث: ") + description.string();
    return UpdateReadyFile{m, target};
  }

  // find_pending_update does not look at .part files, so an unfinished download is not taken for
  // an update. Opening with "w" empties whatever an earlier attempt left.
  fs::path part = target;
  part.replace_extension("part");
  std::FILE* out = std::fopen(part.c_str(), "wbe");
  if (!out) return std::string(std::strerror(errno));
  FetchOptions file_options;
  file_options.timeout_seconds = DOWNLOAD_TIMEOUT_S;
  file_options.https_only = true;
  file_options.ca_file = source.ca_file;
  // The limit is one byte above the signed size; at the largest value the addition would wrap to
  // 0.
  file_options.max_bytes = m.size == UINT64_MAX ? m.size : m.size + 1;
  FetchFailure failure;
  auto got = fetch_to_file(source.base_url + "/" + m.file, file_options, out, &failure);
  // fclose writes out the last buffered bytes, so it must come before the file is verified by
  // path, and its result counts as part of the download.
  bool closed = std::fclose(out) == 0;
  if (!got) {
    if (failure.broken_off) return "انقطع تنزيل التحديث: " + failure.text;
    fs::remove(part, ec);
    return "تعذر تنزيل التحديث: " + failure.text;
  }
  if (!closed) return std::string("انقطع تنزيل التحديث: ") + std::strerror(errno);
  if (auto bad = verify_update_file(part, m, source.publisher_key)) {
    fs::remove(part, ec);
    return *bad;
  }
  fs::remove(target, ec);
  fs::rename(part, target, ec);
  if (ec) return ec.message();
  // The description comes last: find_pending_update starts from the .json, so by then the .bin is
  // in place.
  if (!write_file(description, described)) return std::string("تعذر كتابة وصف التحديث: ") + description.string();
  return UpdateReadyFile{m, target};
}

std::optional<UpdateReadyFile> find_pending_update(const fs::path& app_data, const UpdateSource& source) {
  fs::path dir = update_dir(app_data);
  std::error_code ec;
  std::optional<UpdateReadyFile> held;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json" || p.stem().empty()) continue;
    auto text = read_file(p);
    if (!text) continue;
    auto m = parse_manifest(*text);
    // The version inside the description, not the name of the .json, decides which .bin belongs to
    // it.
    if (!m || unsafe_version(m->version) || !is_newer_version(m->version, source.running_version)) continue;
    fs::path candidate = ready_path(dir, m->version);
    std::error_code exists_ec;
    if (!fs::exists(candidate, exists_ec)) continue;
    if (!held || is_newer_version(m->version, held->manifest.version)) held = UpdateReadyFile{*m, candidate};
  }
  // Only the newest candidate is hashed. With 1.4.0 and 1.5.0 waiting, a damaged 1.5.0 gives
  // nothing; 1.4.0 is not tried in its place.
  if (!held || verify_update_file(held->path, held->manifest, source.publisher_key)) return std::nullopt;
  return held;
}

Result<fs::path> apply_update(const UpdateReadyFile& pending, const UpdateSource& source) {
  const fs::path& program = source.program;
  auto refuse = [&](const std::string& why) {
    return Error{"تعذر تحديث البرنامج في هذا المجلد (" + shown_path(program) + "): " + why +
                 "\nنزّل الإصدار الجديد يدوياً من " + ltr_isolated(source.base_url)};
  };
  if (program.empty()) return Error{"the program file cannot be found"};
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return Error{std::strerror(errno)};
  // Examined again instead of relying on source.for_all_users, since the file's owner or write
  // rights may have changed in between.
  if (installed_for_all_users(program)) return refuse(SYSTEM_PACKAGES_TEXT);

  // What is verified is what is copied: one descriptor for both.
  int in = ::open(pending.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error{std::strerror(errno)};
  if (auto bad = verify_fd(in, pending.manifest, source.publisher_key)) {
    ::close(in);
    return Error{*bad};
  }

  std::string name = program.filename().string();
  fs::path aside = program.parent_path() / (name + ".old");
  std::error_code ec;
  // An old copy that cannot be removed does not block the update: a name with the time is used
  // instead, and cleanup_update_files knows both forms.
  if (fs::exists(aside, ec) && !fs::remove(aside, ec))
    aside = program.parent_path() / (name + ".old-" + local_time_text("%Y%m%d%H%M%S"));
  // Linux refuses to open a running program's file for writing but lets it be renamed. This
  // process goes on running from the renamed file while a new one is created under the old name.
  fs::rename(program, aside, ec);
  if (ec) {
    ::close(in);
    return refuse(ltr_isolated(ec.message()));
  }
  // Undoes the swap: the partial new file goes and the old program gets its name back. It closes
  // `in` but not `out`, so callers close `out` first.
  auto fail_copy = [&](const std::string& why) {
    std::error_code back;
    fs::remove(program, back);
    fs::rename(aside, program, back);
    ::close(in);
    return Error{"تعذر نسخ الإصدار الجديد: " + why};
  };
  // The umask may take bits from this mode; the fchmod after the copy sets them exactly.
  int out = ::open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) return fail_copy(std::strerror(errno));
  std::vector<char> buf(CHUNK);
  // verify_fd has read to the end, so without the rewind the copy would be empty.
  if (::lseek(in, 0, SEEK_SET) < 0) {
    ::close(out);
    return fail_copy(std::strerror(errno));
  }
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    // A write shorter than asked counts as a failure and is not continued.
    if (n < 0 || ::write(out, buf.data(), static_cast<size_t>(n)) != n) {
      ::close(out);
      return fail_copy(std::strerror(errno));
    }
  }
  ::fchmod(out, 0755);
  // Some write errors show only at close, and the old program can still be put back here.
  if (::close(out) != 0) return fail_copy(std::strerror(errno));
  ::close(in);
  // The path is the same as before but now holds the new version.
  return program;
}

void cleanup_update_files(const fs::path& app_data, const UpdateSource& source) {
  const fs::path& program = source.program;
  std::error_code ec;
  if (!program.empty()) {
    // "{name}.old" and "{name}.old-{14 digits}", nothing else of the folder.
    std::string prefix = program.filename().string() + ".old";
    auto set_aside = [&](std::string_view n) {
      if (n == prefix) return true;
      // The 15 extra characters are the dash and 14 digits. For a program "app" the prefix
      // "app.old" has 7, so "app.old-12345678901234" with 22 matches and "app.old-copy" stays.
      if (!n.starts_with(prefix + "-") || n.size() != prefix.size() + 15) return false;
      return n.substr(prefix.size() + 1).find_first_not_of("0123456789") == std::string_view::npos;
    };
    for (fs::directory_iterator it(program.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (set_aside(n)) {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }
  }
  ec.clear();
  for (fs::directory_iterator it(update_dir(app_data), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.rfind(UPDATE_FILE_PREFIX, 0) != 0) continue;
    // With the prefix and endings removed only the version remains. v points into n, so n must
    // stay unchanged while v is in use.
    std::string_view v = n;
    while (v.starts_with(UPDATE_FILE_PREFIX)) v.remove_prefix(std::string_view(UPDATE_FILE_PREFIX).size());
    for (std::string_view ext : {".bin", ".json", ".part"}) {
      while (v.ends_with(ext)) v.remove_suffix(ext.size());
    }
    // With 1.4.0 running, the files of 1.4.0 and older go and those of 1.5.0 stay. A name without
    // a readable version parses as zeros and is removed too.
    if (!is_newer_version(v, source.running_version)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

void startup_update_check_thread(fs::path app_data, EventProxy proxy, UpdateSource source) {
  // The system's packages update an install for every user; nothing to check.
  if (source.for_all_users) return;
  std::this_thread::sleep_for(STARTUP_CHECK_DELAY);
  // A later check finds the same waiting file again, so the last announced version is kept to post
  // each one once. Errors and NothingNewer are dropped silently here.
  std::string announced;
  for (;;) {
    auto outcome = check_and_download_update(app_data, source);
    if (auto* ready = std::get_if<UpdateReadyFile>(&outcome); ready && ready->manifest.version != announced) {
      announced = ready->manifest.version;
      post(proxy, ev::UpdateReady{ready->manifest.version, ready->manifest.notes});
    }
    std::this_thread::sleep_for(STARTUP_CHECK_INTERVAL);
  }
}

void manual_update_check_thread(fs::path app_data, EventProxy proxy, UpdateSource source) {
  // Each outcome posts one event, unlike in the startup check.
  auto outcome = check_and_download_update(app_data, source);
  if (std::holds_alternative<NothingNewer>(outcome)) {
    post(proxy, ev::Message{"البرنامج محدّث — الإصدار " + source.running_version + " هو الأحدث."});
  } else if (auto* error = std::get_if<std::string>(&outcome)) {
    post(proxy, ev::Message{*error});
  } else {
    auto& r = std::get<UpdateReadyFile>(outcome);
    post(proxy, ev::UpdateReady{r.manifest.version, r.manifest.notes});
  }
}

void page_update_check_thread(fs::path app_data, EventProxy proxy, UpdateSource source) {
  auto outcome = check_and_download_update(app_data, source);
  if (std::holds_alternative<NothingNewer>(outcome)) {
    // With nothing newer the page is told by a script instead of a message; in a page without
    // KestovUpdate the script does nothing.
    post(proxy, ev::Eval{"window.KestovUpdate && KestovUpdate.none()"});
  } else if (auto* error = std::get_if<std::string>(&outcome)) {
    post(proxy, ev::Message{*error});
  } else {
    auto& r = std::get<UpdateReadyFile>(outcome);
    post(proxy, ev::UpdateReady{r.manifest.version, r.manifest.notes});
  }
}

// Returns only on failure, with the text to show; on success the process ends inside this
// function.
std::string install_update_and_relaunch(DesktopState& state, const UpdateSource& source) {
  auto pending = find_pending_update(state.app_data, source);
  if (!pending) return "ملف التحديث غير موجود أو تالف — هيتنزل تاني تلقائياً.";
  std::string role_flag;
  // The new copy is to start in the same role: as host when a server runs here, as client when a
  // host address is set, otherwise without a role flag. The backup is attempted here, before the
  // program is replaced.
  state.server.with([&](std::shared_ptr<ServerState>& server) {
    if (server) {
      (void)create_backup(server->db_path, server->config.data_dir);
      role_flag = FLAG_AUTO_HOST;
    } else if (!state.host_url.get().empty()) {
      role_flag = FLAG_AUTO_CLIENT;
    }
  });
  auto installed = apply_update(*pending, source);
  if (!installed) return installed.error();
  std::vector<std::string> args{FLAG_RESTARTED};
  if (!role_flag.empty()) args.push_back(role_flag);
  (void)spawn_detached(*installed, args);
  // _Exit runs no destructors and no atexit handlers, so whatever must be finished has to be done
  // before this line.
  std::_Exit(0);
}

// Checks and installs in one call, without events or a relaunch. The same line goes to last.log,
// to standard output and to the caller.
std::string headless_update(const fs::path& app_data, const UpdateSource& source) {
  std::string line;
  auto outcome = check_and_download_update(app_data, source);
  if (std::holds_alternative<NothingNewer>(outcome)) {
    line = "up to date (" + source.running_version + ")";
  } else if (auto* error = std::get_if<std::string>(&outcome)) {
    line = "error: " + *error;
  } else {
    auto& ready = std::get<UpdateReadyFile>(outcome);
    auto installed = apply_update(ready, source);
    line = installed ? "updated " + source.running_version + " -> " + ready.manifest.version + " (" +
                           installed->string() + ")"
                     : "error: " + installed.error();
  }
  std::error_code ec;
  // The check can return before it creates the folder, for instance when no base URL is set, so
  // the log needs it made here.
  fs::create_directories(update_dir(app_data), ec);
  (void)write_file(update_dir(app_data) / "last.log", line);
  std::cout << line << "\n";
  return line;
}

}  // namespace kestov::desktop
