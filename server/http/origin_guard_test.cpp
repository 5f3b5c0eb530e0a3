#include "server/http/origin_guard.h"

#include <gtest/gtest.h>

namespace kestov::http {
namespace {

OwnOrigins Own() { return make_own_origins("Pharmacy-PC", {"192.168.1.20", "10.0.0.5"}, 8000, 8443); }

TEST(OwnOrigins, NamesTheHostItsLoopbackAndItsAddresses) {
  OwnOrigins own = Own();
  EXPECT_EQ(own.names, (std::vector<std::string>{"Pharmacy-PC", "Pharmacy-PC.local", "localhost", "127.0.0.1",
                                                 "192.168.1.20", "10.0.0.5"}));
  EXPECT_EQ(own.ports, (std::vector<std::uint16_t>{8000, 8443}));
  EXPECT_EQ(make_own_origins("", {}, 1, 2).names, (std::vector<std::string>{"localhost", "127.0.0.1"}));
}

TEST(OriginGuard, OriginIsOursOnlyWithOurSchemeHostAndPort) {
  struct Row {
    const char* origin;
    bool own;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8000", true},
      {"https://192.168.1.20:8443", true},
      {"http://192.168.1.20:8443", true},  // either port with either scheme
      {"HTTP://PHARMACY-PC:8000", true},   // case does not matter
      {"http://pharmacy-pc.local:8000", true},
      {"http://localhost.:8000", true},  // a fully qualified name's dot
      {" http://localhost:8000 ", true},
      {"http://localhost", false},             // port 80, which this host does not serve
      {"https://localhost", false},            // port 443
      {"http://localhost:8001", false},
      {"http://localhost:0", false},
      {"http://localhost:80000", false},
      {"http://localhost:", false},
      {"ftp://localhost:8000", false},
      {"http://evil.example:8000", false},
      {"http://127.0.0.1.evil.example:8000", false},
      {"http://127.0.0.1:8000@evil.example", false},  // user part
      {"http://evil.example@127.0.0.1:8000", false},
      {"http://127.0.0.1:8000/path", false},
      {"http://[::1]:8000", false},
      {"http://192.168.1.21:8000", false},
      {"null", false},
      {"", false},
      {"127.0.0.1:8000", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_own_origin(row.origin, Own()), row.own) << row.origin;
  }
}

TEST(OriginGuard, HostIsOursByItsNameWhateverThePort) {
  struct Row {
    const char* host;
    bool own;
  };
  const Row rows[] = {
      {"127.0.0.1:8000", true},   {"127.0.0.1", true},          {"LOCALHOST:1234", true},
      {"10.0.0.5:8443", true},    {"pharmacy-pc", true},        {"evil.example", false},
      {"evil.example:8000", false}, {"127.0.0.1:abc", false},   {"127.0.0.1:8000/x", false},
      {"", false},                {"[::1]:8000", false},        {"127.0.0.2", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_own_host(row.host, Own()), row.own) << row.host;
  }
}

Request MakeRequest(std::string method, std::vector<Header> headers) {
  Request req;
  req.method = std::move(method);
  req.path = "/api/x";
  req.headers = std::move(headers);
  return req;
}

TEST(OriginGuard, PoliciesDecideOnOpaqueOriginsAndOnOrigin) {
  struct Row {
    const char* what;
    Request req;
    OriginPolicy policy;
    bool refused;
  };
  const Row rows[] = {
      {"no headers", MakeRequest("POST", {}), OriginPolicy::kWrite, false},
      {"null origin, write", MakeRequest("POST", {{"Origin", "null"}}), OriginPolicy::kWrite, true},
      {"null origin, GET", MakeRequest("GET", {{"Origin", "null"}}), OriginPolicy::kWrite, true},
      {"foreign origin, GET", MakeRequest("GET", {{"Origin", "http://evil.example"}}), OriginPolicy::kWrite, true},
      {"foreign origin, HEAD", MakeRequest("HEAD", {{"Origin", "http://evil.example"}}), OriginPolicy::kWrite, true},
      {"foreign origin, host only", MakeRequest("GET", {{"origin", "http://evil.example"}}), OriginPolicy::kHostOnly,
       false},
      {"foreign host, host only", MakeRequest("GET", {{"host", "evil.example"}}), OriginPolicy::kHostOnly, true},
      {"own both", MakeRequest("POST", {{"Host", "127.0.0.1:8000"}, {"Origin", "http://127.0.0.1:8000"}}),
       OriginPolicy::kWrite, false},
  };
  for (const Row& row : rows) {
    auto refusal = refuse_foreign(row.req, Own(), row.policy);
    EXPECT_EQ(refusal.has_value(), row.refused) << row.what;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403u);
      EXPECT_EQ(refusal->body, R"({"success":false,"message":"طلب مرفوض: مصدر غير معروف"})");
    }
  }
}

}  // namespace
}  // namespace kestov::http
