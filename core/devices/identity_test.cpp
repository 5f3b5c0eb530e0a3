#include "core/devices/identity.h"

#include "core/devices/devices_test_support.h"

namespace kestov {
namespace {

using testing_support::DevicesTest;

class Identity : public DevicesTest {};

TEST_F(Identity, OnlyTheIssuedSecretProvesTheId) {
  AddDevice("d1", "Phone", "", "waiting");
  exec("UPDATE devices SET kind = 'mobile'");
  const std::string secret = secrets_["d1"];
  ASSERT_EQ(secret.size(), 64u);
  // The stored form is not the secret itself.
  EXPECT_NE(row("SELECT secret_hash FROM device_secrets")["secret_hash"], secret);

  // Another secret of the same shape: the last digit changed, never kept.
  std::string other = secret;
  other.back() = other.back() == '0' ? '1' : '0';

  struct Case { const char* id; std::string secret; bool main; bool registered; };
  const Case cases[] = {
      {"d1", secret, false, true},
      {"d1", "", false, false},                          // no secret
      {"d1", other, false, false},                       // another secret
      {"d1", secret + secret + secret, false, false},    // too long to be one
      {"nobody", secret, false, false},                  // someone else's secret
      {"", "", false, false},
      {"d1", "", true, true},       // the main device needs none
      {"nobody", "", true, false},  // but an unknown id stays unknown
  };
  for (const auto& c : cases) {
    auto caller = identify_device(db(), c.id, c.secret, c.main);
    ASSERT_TRUE(caller.ok()) << caller.error();
    EXPECT_EQ(caller->registered, c.registered) << c.id << " " << c.secret;
    EXPECT_EQ(caller->allowed(), c.main || c.registered) << c.id;
    EXPECT_EQ(caller->kind, c.registered ? "mobile" : "") << c.id;
    EXPECT_EQ(caller->acting_id(), c.main || c.registered ? c.id : "") << c.id;
    std::string gated = c.id;
    ASSERT_TRUE(prove_device_id(db(), gated, c.secret, c.main).ok());
    EXPECT_EQ(gated, caller->acting_id()) << c.id;
  }
}

TEST_F(Identity, ANewSecretReplacesTheOld) {
  AddDevice("d1", "Phone");
  const std::string old = secrets_["d1"];
  auto fresh = issue_device_secret(db(), "d1");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, old);
  EXPECT_EQ(*check_device_secret(db(), "d1", old), SecretState::Mismatch);
  EXPECT_EQ(*check_device_secret(db(), "d1", *fresh), SecretState::Matches);
  EXPECT_EQ(*check_device_secret(db(), "d2", *fresh), SecretState::None);
}

}  // namespace
}  // namespace kestov
