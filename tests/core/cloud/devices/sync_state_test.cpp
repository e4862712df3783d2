// devices.json read and written, the credential entries of a pairing, and unpairing.
#include "core/cloud/devices/sync_state.hpp"
#include "platform/env.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "support/fake_secret_backend.hpp"
#include "support/fixed_clock.hpp"
#include "support/store_write_faults.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/rec.hpp"

namespace zephlin::test {
namespace {

using nlohmann::json;

// Each load() builds a new store on the same directory and the same secret backend. A second
// load() therefore acts as a restart: it sees only what reached devices.json and the credential
// entries, not the memory of an earlier store.
class SyncStateTest : public ::testing::Test {
 protected:
  std::unique_ptr<devices::DeviceStore> load() {
    return devices::load_sync_state(dir.path(), secrets, clock, log,
                                    [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  }
  void write(const std::string& text) { write_file(dir / "devices.json", text); }
  // The state is compared as compact text, so one check covers the fields, their nulls and the
  // order of the keys.
  static std::string front(const devices::SyncState& s) { return util::dump_compact(util::rec::write(s)); }

  TempDir dir;
  std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
  FixedClock clock = FixedClock::at_ms(1766000000000);
  RecordingLogger log;
};

// An unset field is written as null rather than left out, and each limit starts at 2. A new field
// in the state has to be added here at its place in the order.
constexpr const char* kDefault =
    R"({"paired":false,"deviceId":null,"deviceName":null,"platform":null,"identity":null,"plan":null,"pairedAt":null,)"
    R"("lastSyncAt":null,"lastError":null,"email":null,"displayName":null,"anon":null,)"
    R"("limits":{"devices":2,"configTemplates":2,"sharedVps":2,"residentialIp":2,"meshGroups":2,"cloudBackups":2}})";

// None of these texts makes load() fail; it falls back to the state of a first start. The long
// array has 14 elements, one more than the 13 fields in kDefault.
TEST_F(SyncStateTest, FilesThatDoNotReadGiveTheDefaultState) {
  EXPECT_EQ(front(load()->snapshot()), kDefault);
  // Loading alone must not create the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "devices.json"));
  for (const char* text : {R"({"limits":null})", R"({"paired":true,"paired":false})", R"({"paired":null})",
                           R"({"plan":5})", R"({} x)", "[false,null,null,null,null,null,null,null,null,null,null,null,{},1]",
                           "not json"}) {
    write(text);
    EXPECT_EQ(front(load()->snapshot()), kDefault) << text;
  }
}

TEST_F(SyncStateTest, FilesReadByTheirRules) {
  for (const char* text : {"{}", "[]", R"({"someday":[1,2]})"}) {
    write(text);
    EXPECT_EQ(front(load()->snapshot()), kDefault) << text;
  }
  // Defaults apply inside limits too: devices is taken from the file, while meshGroups, which is
  // absent, keeps 2.
  write(R"({"limits":{"devices":5}})");
  EXPECT_EQ(load()->snapshot().limits.devices, 5u);
  EXPECT_EQ(load()->snapshot().limits.meshGroups, 2u);
  // An array is read by position, in the key order of kDefault, and may stop early. An id without
  // the "secret:" prefix is taken as it stands.
  write(R"([true,"plain-id","PC"])");
  auto s = load()->snapshot();
  EXPECT_TRUE(s.paired);
  EXPECT_EQ(s.deviceId, "plain-id");
  EXPECT_EQ(s.deviceName, "PC");
}

// In the file the id is a reference: what follows "secret:" names the credential entry that holds
// the value. A lost entry leaves the device paired but without an id.
TEST_F(SyncStateTest, TheDeviceIdLivesInTheCredentialStore) {
  write(R"({"paired":true,"deviceId":"secret:device:id"})");
  secrets->entries["device:id"] = "dev-1";
  EXPECT_EQ(load()->snapshot().deviceId, "dev-1");
  secrets->entries.clear();
  auto gone = load()->snapshot();
  EXPECT_TRUE(gone.paired);
  EXPECT_FALSE(gone.deviceId);
  // With paired false the reference is not looked up and comes back as plain text. The entries are
  // still empty here, so the flag alone makes the difference from the case above.
  write(R"({"paired":false,"deviceId":"secret:device:id"})");
  EXPECT_EQ(load()->snapshot().deviceId, "secret:device:id");
}

TEST_F(SyncStateTest, AClaimStoresItsEntriesAndUnpairingRemovesAllSix) {
  auto store = load();
  cloud::ClaimResult claim;
  claim.device_id = "dev-7";
  claim.device_token = "tok-7";
  // The empty name selects the fallback "Zephlin Client", and a claim without limits gets the
  // default ones.
  auto s = devices::apply_claim_result(*store, claim, "");
  EXPECT_EQ(s.deviceName, "Zephlin Client");
  EXPECT_EQ(s.platform, "linux");
  EXPECT_EQ(s.limits, cloud::PlanLimits{});
  EXPECT_TRUE(s.pairedAt);
  EXPECT_EQ(secrets->entries["device:id"], "dev-7");
  EXPECT_EQ(secrets->entries["device:token"], "tok-7");
  auto file = json::parse(read_file(dir / "devices.json"));
  EXPECT_EQ(file["deviceId"], "secret:device:id");
  // A new load resolves the reference again and must arrive at the state the claim returned.
  EXPECT_EQ(front(load()->snapshot()), front(s));

  // With device:id and device:token from the claim, these four make up the six entries.
  for (const char* e : {"auth:access_token", "auth:refresh_token", "guest:token", "guest:recovery_code"})
    secrets->entries[e] = "x";
  EXPECT_TRUE(devices::unpair_device(*store).empty());
  EXPECT_TRUE(secrets->entries.empty());
  // ordered_json keeps the file's key order; plain json would sort the keys and the text could not
  // match kDefault.
  EXPECT_EQ(util::dump_compact(nlohmann::ordered_json::parse(read_file(dir / "devices.json"))), kDefault);
}

TEST_F(SyncStateTest, UnpairingReportsEntriesThatStayBehind) {
  auto store = load();
  secrets->entries["auth:access_token"] = "x";
  secrets->fail_delete = "locked";
  auto left = devices::unpair_device(*store);
  // Only one entry was put in, yet six are reported: each refused removal counts, whether or not
  // the entry existed. The state becomes unpaired all the same.
  EXPECT_EQ(left.size(), 6u);
  EXPECT_FALSE(store->snapshot().paired);
}

TEST_F(SyncStateTest, WhatCouldNotBeKeptIsSaidNotDropped) {
  auto store = load();
  cloud::ClaimResult claim;
  claim.device_id = "d";
  claim.device_token = std::string("tok");
  secrets->fail_set = "locked";
  EXPECT_TRUE(devices::apply_claim_result(*store, claim, "PC").paired) << "paired in this run all the same";
  bool said = false;
  for (const auto& line : log.lines) said = said || (line.message.find("device:token") != std::string::npos && line.message.find("locked") != std::string::npos);
  EXPECT_TRUE(said) << "the refused entry is named in the log";
  // Only the file write is left to fail below, so the list must hold exactly one item.
  secrets->fail_set.reset();

  // An unpairing whose record cannot be written says so: the next start would read it as paired.
  std::vector<std::string> left;
  {
    FailStoreWrites fail(ENOSPC);
    left = devices::unpair_device(*store);
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("devices.json: ")) << left[0];
  EXPECT_NE(left[0].find(std::strerror(ENOSPC)), std::string::npos) << left[0];
  // The failed write left the earlier record on disk, so a new load still finds the device paired.
  EXPECT_TRUE(load()->snapshot().paired);
}

TEST_F(SyncStateTest, StatusProfileAndOverviewChangeOnlyTheirFields) {
  auto store = load();
  cloud::ClaimResult claim;
  claim.device_id = "d";
  claim.plan = "pro";
  claim.identity = "user";
  (void)devices::apply_claim_result(*store, claim, "PC");
  // The absent values are treated differently: identity keeps "user", while plan loses "pro".
  auto s = devices::apply_device_status(*store, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(s.identity, "user");
  EXPECT_FALSE(s.plan);  // an absent plan clears it
  // A display_name of the wrong type counts as absent and does not spoil the email beside it.
  s = devices::apply_profile_row(*store, json{{"email", "e@x"}, {"display_name", 3}});
  EXPECT_EQ(s.email, "e@x");
  EXPECT_FALSE(s.displayName);
  cloud::AnonOverview ov;
  ov.limits = util::JsonValue(json{{"devices", 9}});
  s = devices::apply_anon_overview(*store, ov);
  // The overview's limits hold nothing but devices, and its 9 is not taken over, though anon is
  // set.
  EXPECT_EQ(s.limits.devices, 2u);
  EXPECT_TRUE(s.anon);
  devices::set_last_error(*store, "boom");
  EXPECT_EQ(store->snapshot().lastError, "boom");
  // A status that arrives also clears the "boom" set just before.
  EXPECT_FALSE(devices::apply_device_status(*store, "guest", "free", cloud::PlanLimits{}).lastError);
}

}  // namespace
}  // namespace zephlin::test
