// The route blocks of device coordination: hello, me and the devices list,
// the store workflow (claim, join request, finish, approve, reject, release),
// rename and forget, and the store review report.
//
// The id of the X-Device-Id header reaches these blocks only when the caller
// proved it with its secret (the entry's prove_device_id); an unproven id
// arrives empty and names no device. The main device needs no secret.
#include "core/api/blocks.h"
#include "core/api/routes.h"
#include "core/devices/backup_access.h"
#include "core/devices/identity.h"
#include "core/devices/registry.h"
#include "core/devices/review.h"
#include "core/devices/store_flow.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// Carries a device through registration, work on a store and backup rights. Routes a device calls
// for itself take its id from call.req.device_id, while those that act on a named device read it
// from the body through target_device; hello reads the body too and compares it with the proven
// id. The store services return a variant whose FlowRefused alternative becomes an ApiError before
// any event is recorded. After a successful change the specific event, if there is one, goes out
// first and devices_changed follows.
constexpr const char* NOT_ALLOWED = "غير مسموح";

Json message_body(bool success, std::string_view message) {
  Json body = Json::object();
  body["success"] = success;
  body["message"] = std::string(message);
  return body;
}

ApiOutcome success_only() {
  Json body = Json::object();
  body["success"] = true;
  return ApiAnswer{200, std::move(body)};
}

// The base of the device events; callers add the store or name to the object they get back.
Json device_payload(std::string_view device_id) {
  Json p = Json::object();
  p["device_id"] = std::string(device_id);
  return p;
}

// Sent after a change to a device so that lists reload. It carries the id alone, and a page has to
// fetch the new state itself.
void devices_changed(RouteCall& call, std::string_view device_id) {
  call.device_event("devices_changed", device_payload(device_id));
}

// A copy of the key, null when the row lacks it.
Json copy_of(const JsonRow& row, std::string_view key) { return field_or_null(row, key); }

// The device named by the body (the main device's routes and rename): as text, untrimmed.
std::string target_device(const RouteCall& call) { return value_as_string(field_or_null(call.body, "device_id")); }

}  // namespace

ApiOutcome route_devices_list(RouteCall& call) {
  // Turned away before the list is read, since the list covers other devices as well.
  if (!call.req.is_admin) return ApiError{"لوحة الأجهزة متاحة من الجهاز الرئيسي فقط", ErrorKind::Forbidden};
  auto answer = list_devices(call.ctx.conn);
  if (!answer) return ApiError{answer.failure()};
  return ApiAnswer{200, std::move(*answer)};
}

ApiOutcome route_devices_me(RouteCall& call) {
  // An unproven caller arrives with an empty id, which is passed on as it is; device_me decides
  // what to answer.
  auto answer = device_me(call.ctx.conn, call.req.device_id);
  if (!answer) return ApiError{answer.failure()};
  return ApiAnswer{200, std::move(*answer)};
}

ApiOutcome route_stock_review(RouteCall& call) {
  const std::string store(trim_ws(query_param(call.req.query, "store_no")));
  auto answer = store_review(call.ctx.conn, store);
  if (!answer) return ApiError{answer.failure()};
  return ApiAnswer{200, std::move(*answer)};
}

// Registers the id of the body. A new id (or one registered before devices
// had secrets) gets its secret in `device_secret`, once; refreshing an id
// that has a secret takes that id proven in X-Device-Id, except from the
// main device.
ApiOutcome route_devices_hello(RouteCall& call) {
  // Taken from the body because a device that has no secret yet cannot prove an id in the header.
  const std::string id = json_field_text(call.body, "device_id");
  if (id.empty()) return ApiError{"device_id مطلوب"};
  Db& db = call.ctx.conn;
  // The empty secret asks whether this id has one at all. The answer is compared with None alone,
  // so the other states mean "has a secret" and not "has proved it".
  auto secret_state = check_device_secret(db, id, "");
  if (!secret_state) return ApiError{secret_state.failure()};
  // With a secret on file for "d1", a caller proven as "d1" passes and one proven as "d2", or not
  // proven, is refused. An id without a secret skips this test, as does the main device.
  if (*secret_state != SecretState::None && !call.req.is_admin && call.req.device_id != id)
    return ApiError{NOT_ALLOWED, ErrorKind::Forbidden};
  // The limit on new devices concerns unknown ids from other machines. A registered device that
  // refreshes itself is not held up by it.
  if (!call.req.is_admin) {
    auto known = device_by_id(db, id);
    if (!known) return ApiError{known.error()};
    if (!known->has_value()) {
      auto refusal = new_device_refusal(db, call.req.peer_ip);
      // Two levels are tested: a failed check is an error, while a check that worked may still
      // hold a refusal text, sent as TooSoon.
      if (!refusal) return ApiError{refusal.error()};
      if (*refusal) return ApiError{std::move(**refusal), ErrorKind::TooSoon};
    }
  }

  // Comes before the secret is issued, because a new id is not in the registry until this call has
  // run.
  auto answer = register_device(db, id, value_as_string(field_or_null(call.body, "name")),
                                value_as_string(field_or_null(call.body, "kind")), call.req.peer_ip);
  if (!answer) return ApiError{answer.failure()};
  (*answer)["is_host"] = call.req.is_admin;
  // Uses the state read before registration, so it still describes the id as it was when the
  // request came in. A device that already had a secret gets no new one, and its answer has no
  // device_secret.
  if (*secret_state == SecretState::None) {
    auto secret = issue_device_secret(db, id);
    if (!secret) return ApiError{secret.failure()};
    (*answer)["device_secret"] = std::move(*secret);
  }
  // The event holds the id alone; the secret goes to the caller and not to other pages.
  devices_changed(call, id);
  return ApiAnswer{200, std::move(*answer)};
}

// Tries to take a store for the calling device. The result is one of three: refused, busy with
// other devices, or assigned.
ApiOutcome route_devices_claim(RouteCall& call) {
  const std::string& id = call.req.device_id;
  const std::string store = json_field_text(call.body, "store_no");
  auto result = claim_store(call.ctx.conn, id, store);
  if (!result) return ApiError{result.failure()};
  if (auto* refused = std::get_if<FlowRefused>(&*result)) return ApiError{refused->message};
  // A busy store is told apart from a refusal by its own body: "busy" and the holders let the page
  // offer a join request instead of a plain error.
  if (auto* busy = std::get_if<ClaimBusy>(&*result)) {
    Json body = Json::object();
    body["success"] = false;
    body["busy"] = true;
    body["holders"] = busy->holders;
    body["message"] = "الستور ده شغال عليه: " + busy->holders + ". تقدر تطلب من الجهاز الرئيسي إنك تدخله معاه.";
    return failed(ErrorKind::Conflict, std::move(body));
  }
  // The other two alternatives have returned by now. One more alternative in the variant would
  // make this get throw, so it needs a branch above.
  auto& assigned = std::get<ClaimAssigned>(*result);
  Json payload = device_payload(id);
  payload["store_no"] = store;
  // Copied here because the whole store row is moved into the answer further down.
  payload["store_name"] = copy_of(assigned.store, "store_name");
  call.device_event("device_assigned", std::move(payload));
  devices_changed(call, id);
  Json body = Json::object();
  body["success"] = true;
  body["store"] = std::move(assigned.store);
  body["message"] = "بدأت جرد الستور " + store;
  return ApiAnswer{200, std::move(body)};
}

// Assigns nothing: it files the wish and tells the main device through device_request. The store
// is given later by route_devices_approve.
ApiOutcome route_devices_join_request(RouteCall& call) {
  const std::string& id = call.req.device_id;
  const std::string store = json_field_text(call.body, "store_no");
  auto result = request_store(call.ctx.conn, id, store);
  if (!result) return ApiError{result.failure()};
  if (auto* refused = std::get_if<FlowRefused>(&*result)) return ApiError{refused->message};
  auto& requested = std::get<JoinRequested>(*result);
  Json payload = device_payload(id);
  payload["name"] = requested.name;
  payload["store_no"] = store;
  payload["store_name"] = copy_of(requested.store, "store_name");
  // Names the devices already at work in the store, so the request can be judged from the event.
  payload["holders"] = copy_of(requested.store, "working_devices");
  call.device_event("device_request", std::move(payload));
  devices_changed(call, id);
  return ApiAnswer{200, message_body(true, "تم إرسال الطلب للجهاز الرئيسي — استنى الموافقة.")};
}

ApiOutcome route_devices_finish(RouteCall& call) {
  const std::string& id = call.req.device_id;
  // No store is passed: the service finds the one the device holds and reports it back as
  // done_store.
  auto result = finish_store(call.ctx.conn, id);
  if (!result) return ApiError{result.failure()};
  if (auto* refused = std::get_if<FlowRefused>(&*result)) return ApiError{refused->message};
  auto& finished = std::get<Finished>(*result);
  Json payload = device_payload(id);
  payload["name"] = finished.name;
  payload["done_store"] = finished.done_store;
  call.device_event("device_finished", std::move(payload));
  devices_changed(call, id);
  return ApiAnswer{200, message_body(true, "تمام — اختار الستور اللي بعده من المتاح.")};
}

ApiOutcome route_devices_approve(RouteCall& call) {
  const std::string id = target_device(call);
  auto result = approve_store_request(call.ctx.conn, id);
  if (!result) return ApiError{result.failure()};
  if (auto* refused = std::get_if<FlowRefused>(&*result)) return ApiError{refused->message};
  // The store comes from the filed request, as the body names just the device. A copy is kept for
  // both the event and the message.
  const std::string store = std::get<Approved>(*result).store_no;
  Json payload = device_payload(id);
  payload["store_no"] = store;
  call.device_event("device_assigned", std::move(payload));
  devices_changed(call, id);
  return ApiAnswer{200, message_body(true, "تمت الموافقة: الجهاز دخل الستور " + store)};
}

ApiOutcome route_devices_reject(RouteCall& call) {
  const std::string id = target_device(call);
  // A failure ends the route before either event, so pages hear of a rejection only once it is
  // stored.
  if (auto st = reject_store_request(call.ctx.conn, id); !st) return ApiError{st.failure()};
  call.device_event("device_rejected", device_payload(id));
  devices_changed(call, id);
  return success_only();
}

ApiOutcome route_devices_release(RouteCall& call) {
  const std::string id = target_device(call);
  if (auto st = release_device(call.ctx.conn, id); !st) return ApiError{st.failure()};
  Json payload = device_payload(id);
  // Empty text in device_assigned tells the device that it has no store any more.
  payload["store_no"] = "";
  call.device_event("device_assigned", std::move(payload));
  devices_changed(call, id);
  return success_only();
}

ApiOutcome route_devices_forget(RouteCall& call) {
  const std::string id = target_device(call);
  if (auto st = forget_device(call.ctx.conn, id); !st) return ApiError{st.failure()};
  // No specific event goes with forgetting; the list reload is the whole notice.
  devices_changed(call, id);
  return success_only();
}

// Another device may rename only itself, and only under its proven id.
ApiOutcome route_devices_rename(RouteCall& call) {
  const std::string id = target_device(call);
  // The empty test is needed because an unproven caller's empty id would compare equal to an empty
  // id in the body.
  if (!call.req.is_admin && (call.req.device_id.empty() || id != call.req.device_id)) return ApiError{NOT_ALLOWED, ErrorKind::Forbidden};
  if (auto st = rename_device(call.ctx.conn, id, value_as_string(field_or_null(call.body, "name"))); !st)
    return ApiError{st.failure()};
  devices_changed(call, id);
  return success_only();
}

// A computer asks for backup rights under its proven id.
ApiOutcome route_devices_backup_request(RouteCall& call) {
  const std::string& id = call.req.device_id;
  Db& db = call.ctx.conn;
  auto row = device_by_id(db, id);
  if (!row) return ApiError{row.error()};
  // A failed lookup is reported before this as an error of its own. Here the lookup worked and the
  // caller is unproven or unknown.
  if (id.empty() || !row->has_value()) return ApiError{"الجهاز ده مش مسجل عند الجهاز الرئيسي."};
  // The returned state decides the rest: a device that is already approved gets the approval text
  // and a null code, and one still asking gets its code.
  auto access = ask_backup_access(db, id);
  if (!access) return ApiError{access.error()};
  Json body = Json::object();
  body["success"] = true;
  body["backup_access"] = std::string(backup_access_word(access->state));
  body["backup_code"] = access->state == BackupAccessState::Asking ? Json(access->code) : Json(nullptr);
  body["message"] = access->state == BackupAccessState::Approved ? std::string(BACKUP_APPROVED_MESSAGE)
                                                                  : backup_waiting_message(access->code);
  devices_changed(call, id);
  return ApiAnswer{200, std::move(body)};
}

ApiOutcome route_devices_backup_approve(RouteCall& call) {
  const std::string id = target_device(call);
  auto approved = approve_backup_access(call.ctx.conn, id);
  if (!approved) return ApiError{approved.error()};
  // False means there was no request to approve. It is answered as an error and no event is
  // recorded.
  if (!*approved) return ApiError{"الجهاز ده مطلبش صلاحية النسخ الاحتياطي."};
  devices_changed(call, id);
  return ApiAnswer{200, message_body(true, "تمت الموافقة: الكمبيوتر ده يقدر ياخد نسخ احتياطية من البيانات.")};
}

ApiOutcome route_devices_backup_revoke(RouteCall& call) {
  const std::string id = target_device(call);
  if (auto st = revoke_backup_access(call.ctx.conn, id); !st) return ApiError{st.error()};
  // Recorded after the rights are withdrawn, so a page that reloads on it reads the new state.
  devices_changed(call, id);
  return success_only();
}

}  // namespace kestov
