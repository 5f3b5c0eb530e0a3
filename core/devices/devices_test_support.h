// Test fixture of device coordination: the shared database fixture with
// builders for devices and counted lines, and calls through
// the request wrapper as the main device or as a phone, through the same gate
// on the device id that the server's entry runs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/api/wrapper.h"
#include "core/devices/identity.h"
#include "core/util/json_value.h"
#include "tests/support/db_fixture.h"

namespace kestov::testing_support {

class DevicesTest : public DbTest {
 protected:
  void exec(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_execute(*db_, sql, std::move(params));
    ASSERT_TRUE(r.ok()) << r.error() << " in " << sql;
  }
  Json row(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_query_one(*db_, sql, std::move(params));
    EXPECT_TRUE(r.ok()) << r.error() << " in " << sql;
    return r.ok() && r->has_value() ? std::move(**r) : Json(nullptr);
  }
  Json Device(const std::string& id) { return row("SELECT * FROM devices WHERE device_id = ?", {id}); }

  // A registered device with its secret, as hello would leave it.
  void AddDevice(const std::string& id, const std::string& name, const std::string& assigned = "",
                 const std::string& status = "waiting", const std::string& stores_done = "") {
    exec("INSERT INTO devices (device_id, name, assigned_store, status, stores_done) VALUES (?, ?, ?, ?, ?)",
         {id, name, assigned, status, stores_done});
    auto secret = issue_device_secret(*db_, id);
    ASSERT_TRUE(secret.ok()) << secret.error();
    secrets_[id] = *secret;
  }
  void AddLine(const std::string& store, const std::string& code, double counted, double system = 0) {
    exec("INSERT INTO stocktake_entries (product_code, product_name, counted_qty, system_qty, store_no) "
         "VALUES (?, ?, ?, ?, ?)",
         {code, "n-" + code, counted, system, store});
  }

  // A call from the main device (loopback), or from a phone sending `device`
  // with its secret (`secret` overrides it; "-" sends none).
  ApiCallResult Call(const std::string& method, const std::string& path, Json body = Json::object(),
                     const std::string& device = "", bool main_device = true, const std::string& secret = "") {
    ApiRequest r;
    r.method = method;
    r.path = path;
    r.body = std::move(body);
    // The entry's gate, as the server runs it before every call.
    r.device_id = device;
    const std::string sent = secret == "-" ? std::string() : secret.empty() ? secrets_[device] : secret;
    EXPECT_TRUE(prove_device_id(*db_, r.device_id, sent, main_device).ok());
    r.is_admin = main_device;
    r.peer_ip = main_device ? "127.0.0.1" : "10.20.0.2";
    return handle_api_request(*db_, r, OcrHook());
  }
  ApiCallResult Phone(const std::string& path, const std::string& device, Json body = Json::object(),
                      const std::string& secret = "") {
    return Call("POST", path, std::move(body), device, false, secret);
  }
  ApiCallResult Main(const std::string& path, Json body = Json::object()) { return Call("POST", path, std::move(body)); }

  // The stored events, oldest first, as "type payload".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    auto r = sql_query_rows(*db_, "SELECT type, payload FROM sync_events ORDER BY seq");
    EXPECT_TRUE(r.ok());
    if (r.ok())
      for (const auto& e : *r) out.push_back(value_as_string(e["type"]) + " " + value_as_string(e["payload"]));
    return out;
  }

  std::map<std::string, std::string> secrets_;
};

}  // namespace kestov::testing_support
