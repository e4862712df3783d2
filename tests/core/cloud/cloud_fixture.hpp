/*
 * Gives the cloud tests a client whose requests all end at an in-process fake. fake_endpoints()
 * copies the fake's address, key and function ids into the endpoints, and CloudTest wires them to
 * a real curl client, so tests script replies on `fake` and call through `client`.
 */
#pragma once
// A cloud client pointed at the loopback fake of the account services.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/cloud/cloud/cloud_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "support/fake_cloud_account.hpp"

namespace zephlin::test {

inline endpoints::CloudEndpoints fake_endpoints(const FakeCloudAccount& fake) {
  endpoints::CloudEndpoints e;
  // All three services share one address, so the fake tells requests apart by path alone.
  e.backend_base = fake.base();
  e.site_origin = fake.base();
  e.release_api_base = fake.base();
  e.anon_key = FakeCloudAccount::kAnonKey;
  e.fn_anon_overview = FakeCloudAccount::kFnAnonOverview;
  e.fn_anon_create = FakeCloudAccount::kFnAnonCreate;
  e.fn_create_pair_code = FakeCloudAccount::kFnCreatePairCode;
  e.fn_anon_recover = FakeCloudAccount::kFnAnonRecover;
  e.fn_create_account_pair_code = FakeCloudAccount::kFnCreateAccountPairCode;
  return e;
}

class CloudTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;
  CloudTest() {
    client.http = platform::make_curl_http_client();
    client.endpoints = fake_endpoints(fake);
    // The fake listens on loopback, which this policy lets the client reach.
    client.policy = platform::HostPolicy::allow_loopback_for_tests();
  }
  // Declared before client, so it is destroyed after it.
  FakeCloudAccount fake;
  cloud::Client client;
};

}  // namespace zephlin::test
