// Who is calling: the main device (a loopback peer), or another device that
// proves the id it sends in X-Device-Id with the secret that hello gave it
// once. identify_device decides it, and nothing else: the API entry asks it
// (through prove_device_id) before every call, so the dispatcher, its device
// lock and every device-scoped route only ever see a proven id; the backup
// routes ask it too.
//
// Secrets are random, returned once by hello and stored only as their SHA-256
// (table device_secrets, apart from the device rows), so no device row, list,
// event or log ever carries one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db/query.h"
#include "core/util/result.h"

namespace kestov {

// The request header in which a page sends its device secret beside X-Device-Id.
inline constexpr std::string_view DEVICE_SECRET_HEADER = "X-Device-Secret";
// Longest secret read from the header; a longer value counts as none.
inline constexpr std::size_t DEVICE_SECRET_MAX_CHARS = 128;

struct DeviceCaller {
  bool main_device = false;  // the call came from the main device
  // A devices row exists for the id and, for another device, the secret matched.
  bool registered = false;
  std::string device_id;     // as sent; empty when none was sent
  std::string kind;          // the row's kind ("mobile", "pc", ...), empty when not registered
  std::optional<JsonRow> row;  // the device row when registered

  // The main device, or a registered device that proved its id.
  bool allowed() const { return main_device || registered; }
  // The id the caller may act as: the id as sent for the main device, the
  // proven id for another device, otherwise the empty text (which names no
  // device).
  std::string acting_id() const { return main_device || registered ? device_id : std::string(); }
};

// Reads the device row of `device_id` and checks `secret` against the stored
// hash (not for the main device, which needs none). An unknown id, a missing
// or wrong secret give registered false. Error: the database text.
Result<DeviceCaller> identify_device(Db& db, std::string_view device_id, std::string_view secret,
                                     bool is_main_device);

// The entry's gate: leaves `device_id` as it is for the main device and for a
// registered device whose secret matches, and clears it otherwise, so that an
// unproven id counts as no id at all. Error: the database text.
Status prove_device_id(Db& db, std::string& device_id, std::string_view secret, bool is_main_device);

enum class SecretState {
  None,       // no secret stored for the id
  Matches,    // the given secret is the stored one
  Mismatch,   // a secret is stored and the given one is another (or missing)
};
Result<SecretState> check_device_secret(Db& db, std::string_view device_id, std::string_view secret);

// Makes a new random secret for the id, stores its hash (replacing any
// earlier one) and returns the secret itself, which is never stored.
Result<std::string> issue_device_secret(Db& db, std::string_view device_id);

// Deletes the stored secret of the id; an unknown id is no error.
Status forget_device_secret(Db& db, std::string_view device_id);

}  // namespace kestov
