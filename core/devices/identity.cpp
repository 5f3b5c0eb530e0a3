/*
 * Ties a device id to a secret: issuing stores the SHA-256 of a fresh random secret in
 * device_secrets, and checking hashes what the caller sent and compares the two. The gate builds
 * on that: prove_device_id asks identify_device, which needs a devices row and, except for the
 * main device, a matching secret. Another device's id is thus proven only once both a row and a
 * secret are stored for it.
 */
#include "core/devices/identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/devices/lookup.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

// 32 random bytes: far beyond guessing, so one SHA-256 is a sound store.
constexpr std::size_t SECRET_BYTES = 32;

constexpr const char* SELECT_SECRET_HASH = "SELECT secret_hash FROM device_secrets WHERE device_id = ?";
// One row per id: issuing again overwrites the hash, and the earlier secret stops matching at
// once.
constexpr const char* STORE_SECRET_HASH =
    "INSERT INTO device_secrets (device_id, secret_hash) VALUES (?, ?) "
    "ON CONFLICT(device_id) DO UPDATE SET secret_hash = excluded.secret_hash";
constexpr const char* DELETE_SECRET = "DELETE FROM device_secrets WHERE device_id = ?";

// High digit first, lower case: 0x3F gives "3f".
std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(DIGITS[bytes[i] >> 4]);
    out.push_back(DIGITS[bytes[i] & 0xF]);
  }
  return out;
}

// Gives the empty text when hashing fails, which check_device_secret counts as a mismatch.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return to_hex(digest, len);
}

}  // namespace

Result<SecretState> check_device_secret(Db& db, std::string_view device_id, std::string_view secret) {
  auto row = sql_query_one(db, SELECT_SECRET_HASH, {std::string(device_id)});
  if (!row) return std::move(row).take_error();
  if (!row->has_value()) return SecretState::None;
  const std::string stored = field_as_string(**row, "secret_hash");
  // Checked before hashing, so an overlong value costs no hash work.
  if (secret.empty() || secret.size() > DEVICE_SECRET_MAX_CHARS) return SecretState::Mismatch;
  const std::string given = sha256_hex(secret);
  // The sizes must agree first, because CRYPTO_memcmp reads given.size() bytes from both. It takes
  // the same time wherever the texts differ.
  if (given.empty() || given.size() != stored.size() ||
      CRYPTO_memcmp(given.data(), stored.data(), given.size()) != 0)
    return SecretState::Mismatch;
  return SecretState::Matches;
}

Result<DeviceCaller> identify_device(Db& db, std::string_view device_id, std::string_view secret,
                                     bool is_main_device) {
  DeviceCaller caller;
  caller.main_device = is_main_device;
  caller.device_id = std::string(device_id);
  if (device_id.empty()) return caller;
  auto row = device_by_id(db, device_id);
  if (!row) return std::move(row).take_error();
  if (!row->has_value()) return caller;
  if (!is_main_device) {
    auto state = check_device_secret(db, device_id, secret);
    if (!state) return std::move(state).take_error();
    // device_id stays as sent here, so callers must use acting_id() or look at registered.
    if (*state != SecretState::Matches) return caller;
  }
  caller.registered = true;
  const Json& kind = field_or_null(**row, "kind");
  // kind refers into the row, so it is copied before the row is moved away.
  caller.kind = kind.is_null() ? std::string() : value_as_string(kind);
  caller.row = std::move(**row);
  return caller;
}

Status prove_device_id(Db& db, std::string& device_id, std::string_view secret, bool is_main_device) {
  if (is_main_device || device_id.empty()) return Status::Ok();
  auto caller = identify_device(db, device_id, secret, false);
  if (!caller) return std::move(caller).take_error();
  if (!caller->registered) device_id.clear();
  return Status::Ok();
}

Result<std::string> issue_device_secret(Db& db, std::string_view device_id) {
  unsigned char bytes[SECRET_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"تعذر إنشاء مفتاح الجهاز"};
  std::string secret = to_hex(bytes, sizeof bytes);
  // Wipes the raw bytes; the hex text must live on to be returned.
  OPENSSL_cleanse(bytes, sizeof bytes);
  auto st = sql_execute(db, STORE_SECRET_HASH, {std::string(device_id), sha256_hex(secret)});
  if (!st) return std::move(st).take_error();
  return secret;
}

Status forget_device_secret(Db& db, std::string_view device_id) {
  auto st = sql_execute(db, DELETE_SECRET, {std::string(device_id)});
  if (!st) return std::move(st).take_error();
  return Status::Ok();
}

}  // namespace kestov
