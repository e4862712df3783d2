// The account's side of an upload and a restore: the limit, the name, the owner's rows only.
#include "core/cloud/backup/cloud_backups.hpp"

#include "core/cloud/cloud_fixture.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

// Checks the account's half of backups: choosing a name, refusing an upload over the plan's limit,
// and fetching a row for restore. The fixture puts an access token for `me` in the fake secret
// backend and opens a device store over it in a temporary directory. account() joins that store
// with the client of CloudTest, so uploads and restores reach the fake's snapshot list, which the
// tests fill or inspect directly.
class CloudBackupsTest : public CloudTest {
 protected:
  CloudBackupsTest() {
    store = devices::load_sync_state(dir.path(), secrets, util::system_clock(), log,
                                     [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    me = fake.add_user("me@x.y", "pw");
    secrets->entries["auth:access_token"] = fake.access_token_for(me.id, 600);
  }
  auth::Account account() { return auth::Account{*store, client, util::system_clock(), [](const std::string&) {}}; }

  TempDir dir;
  std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
  RecordingLogger log;
  // Declared after dir, secrets and log, so it is destroyed before the things it was loaded with.
  std::unique_ptr<devices::DeviceStore> store;
  FakeCloudAccount::User me;
};

TEST(CloudBackupNames, TrimmedOrTheFallback) {
  auto fallback = [] { return std::string("PC · 2026-12-18 08:00"); };
  EXPECT_EQ(backup::upload_name("  mine ", fallback), "mine");
  EXPECT_EQ(backup::upload_name("   ", fallback), "PC · 2026-12-18 08:00");
  EXPECT_EQ(backup::upload_name(std::nullopt, fallback), "PC · 2026-12-18 08:00");
  // The error starts when the count reaches the limit: 1 of 2 passes, 2 of 2 fails, and with a
  // limit of 0 even the first upload fails.
  EXPECT_FALSE(backup::backup_limit_error(1, 2));
  EXPECT_EQ(backup::backup_limit_error(2, 2)->message, "云端备份已达套餐上限（2 条），请先删除旧备份");
  EXPECT_TRUE(backup::backup_limit_error(0, 0));
}

TEST_F(CloudBackupsTest, AnUploadStopsAtThePlansLimitBeforeSealing) {
  int sealed = 0;
  auto seal = [&](const std::string& user) -> zephlin::cloud::CloudResult<std::string> {
    ++sealed;
    EXPECT_EQ(user, me.id);
    return std::string("CIPHER");
  };
  // Default limits allow two cloud backups, so the third upload is the first one refused.
  zephlin::cloud::PlanLimits limits;
  auto first = backup::upload(account(), limits, "one", seal);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->name, "one");
  ASSERT_TRUE(backup::upload(account(), limits, "two", seal).ok());
  auto third = backup::upload(account(), limits, "three", seal);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().code, "backup_limit_reached");
  // Still 2 after three uploads: the limit is checked before seal runs, so a refused upload costs
  // no encryption.
  EXPECT_EQ(sealed, 2);
  EXPECT_EQ(fake.snapshots()[0].owner, me.id);
  EXPECT_EQ(fake.snapshots()[0].ciphertext, "CIPHER");
}

TEST_F(CloudBackupsTest, ARestoreFetchesOnlyTheAccountsOwnBackup) {
  auto other = fake.add_user("o@x.y", "pw");
  fake.add_snapshot({"00000000-0000-4000-8000-00000000aaaa", other.id, "theirs", "C", "2026"});
  fake.add_snapshot({"00000000-0000-4000-8000-00000000bbbb", me.id, "mine", "", "2026"});
  // The row exists, but its owner is another user, so the answer is not_found and its content
  // stays out of the reply.
  EXPECT_EQ(backup::fetch_for_restore(account(), "00000000-0000-4000-8000-00000000aaaa").error().code, "not_found");
  // An own row with empty ciphertext is an error too, so a restore never starts from nothing.
  EXPECT_EQ(backup::fetch_for_restore(account(), "00000000-0000-4000-8000-00000000bbbb").error(),
            zephlin::cloud::error("bad_response", "云端备份内容为空"));
  fake.add_snapshot({"00000000-0000-4000-8000-00000000cccc", me.id, "good", "CIPH", "2026"});
  auto got = backup::fetch_for_restore(account(), "00000000-0000-4000-8000-00000000cccc");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ciphertext, "CIPH");
  EXPECT_EQ(got->user_id, me.id);
}

}  // namespace
}  // namespace zephlin::test
