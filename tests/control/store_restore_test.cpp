// Writing the stores back from a copy, as a snapshot rollback and a cloud restore both do.
#include "control/store_restore/store_restore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/backup_bundle/backup_bundle.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/templates/snapshot_store/snapshot_copies.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin {
namespace {

// Checks what writing a recorded copy back does to the live stores, for a snapshot's copy and a
// backup's alike. Both kinds go through the fixture's write overloads, which call
// store_restore::write_stores and hand back its list of errors, and the tests then read the stores
// directly. The two kinds differ over templates: a snapshot's copy replaces them, while a backup's
// is laid over what is there.
OutboundPresetEntry preset(std::string id) {
  OutboundPresetEntry p;
  p.id = std::move(id);
  p.name = "p " + p.id;
  p.mode = "select";
  p.updatedAt = "t";
  return p;
}

TemplateRecord template_record(std::string id) {
  TemplateRecord t;
  t.id = std::move(id);
  t.name = "T " + t.id;
  t.mode = "m";
  return t;
}

class StoreRestoreTest : public ::testing::Test {
 protected:
  StoreRestoreTest() : state(std::make_unique<AppState>(test::test_services(dir.path(), &log))) {}

  // A snapshot's whole copy, with the node list there is.
  std::vector<std::string> write(snapshot_store::RecordedStores copy) {
    // A snapshot's copy needs a node list passed beside it, so the current one is handed back
    // unchanged.
    auto errors = store_restore::write_stores(*state, copy, state->node_store->list_nodes());
    EXPECT_TRUE(errors.ok()) << errors.error();
    // A call that failed outright becomes a one-item list, so a caller that expects an empty list
    // fails too instead of reading a missing value.
    return errors.ok() ? *errors : std::vector<std::string>{"not saved"};
  }
  std::vector<std::string> write(backup_bundle::BundleContent copy) {
    auto errors = store_restore::write_stores(*state, copy);
    EXPECT_TRUE(errors.ok()) << errors.error();
    return errors.ok() ? *errors : std::vector<std::string>{"not saved"};
  }

  // Declared ahead of the state so that both outlive it, as members are destroyed in reverse
  // order.
  test::TempDir dir;
  test::RecordingLogger log;
  std::unique_ptr<AppState> state;
};

TEST_F(StoreRestoreTest, TheDefaultPresetGoesWithThePresetsItCameWith) {
  using Presets = std::optional<std::vector<OutboundPresetEntry>>;
  // Each case starts from one default, restores a copy holding the given presets and default, and
  // names the default that must remain.
  struct Case {
    const char* what;
    std::optional<std::string> before;
    Presets presets;
    std::optional<std::string> given;
    std::optional<std::string> after;
  };
  // When the copy has presets, its default is taken as it is, even when missing: in the second
  // case p_old is itself among the restored presets, yet the default ends up unset. Without
  // presets, a given default is set and a missing one changes nothing.
  const std::vector<Case> cases = {
      {"presets with their default", "p_old", Presets{{preset("p1")}}, "p1", "p1"},
      {"presets without one: a deleted default goes", "p_old", Presets{{preset("p_old")}}, std::nullopt, std::nullopt},
      {"presets without one: a built-in default goes too", "__direct__", Presets{{preset("p1")}}, std::nullopt,
       std::nullopt},
      {"a default alone is set", "__direct__", std::nullopt, "__block__", "__block__"},
      {"neither: the default stays", "__direct__", std::nullopt, std::nullopt, "__direct__"},
  };
  for (const auto& c : cases) {
    auto& store = *state->ruleset_store;
    // Put back each round, because restoring presets in an earlier case may have removed it.
    store.upsert_preset(preset("p_old"));
    // Generic because the two copy types are unrelated but share these two fields; the type passed
    // in also picks the write overload. The starting default is set again on each call, since the
    // backup check has already changed it.
    auto check = [&](auto copy, const char* kind) {
      store.set_default_preset_id(c.before);
      copy.presets = c.presets;
      copy.default_preset_id = c.given;
      EXPECT_TRUE(write(std::move(copy)).empty()) << c.what << kind;
      EXPECT_EQ(store.default_preset_id(), c.after) << c.what << kind;
    };
    check(backup_bundle::BundleContent{}, " (backup)");
    // A snapshot records its default only with its presets.
    if (!c.presets) continue;
    // One preset remains although p_old was stored beforehand, so restored presets replace the
    // list instead of joining it.
    EXPECT_EQ(store.list_presets().size(), c.presets->size()) << c.what;
    check(snapshot_store::RecordedStores{}, " (snapshot)");
  }
}

TEST_F(StoreRestoreTest, AWholeCopyReplacesTheTemplatesABackupIsLaidOverSettingsAndTemplates) {
  ASSERT_TRUE(state->settings_store->update_json(nlohmann::json{{"mixedPort", 7000}, {"clashPort", 9191}}).ok());
  ASSERT_TRUE(state->template_store->upsert(template_record("tpl_local")).ok());

  backup_bundle::BundleContent backup;
  // Names a single setting, so clashPort has to keep its 9191 while mixedPort moves from 7000 to
  // 7100.
  backup.settings = nlohmann::json{{"mixedPort", 7100}};
  backup.templates = std::vector<TemplateRecord>{template_record("tpl_1")};
  EXPECT_TRUE(write(std::move(backup)).empty());
  EXPECT_EQ(state->settings_store->get()["mixedPort"], 7100);
  EXPECT_EQ(state->settings_store->get()["clashPort"], 9191);
  EXPECT_TRUE(state->template_store->get("tpl_local"));
  EXPECT_TRUE(state->template_store->get("tpl_1"));

  snapshot_store::RecordedStores whole;
  // A snapshot's copy holds the full settings, so it is built from the current ones with one value
  // changed.
  nlohmann::json copy_of_settings = state->settings_store->get();
  copy_of_settings["mixedPort"] = 7200;
  whole.settings = copy_of_settings;
  whole.templates = std::vector<TemplateRecord>{template_record("tpl_2")};
  auto errors = write(std::move(whole));
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(state->settings_store->get()["mixedPort"], 7200);
  EXPECT_FALSE(state->template_store->get("tpl_local"));
  EXPECT_FALSE(state->template_store->get("tpl_1"));
  EXPECT_TRUE(state->template_store->get("tpl_2"));
}

}  // namespace
}  // namespace zephlin
