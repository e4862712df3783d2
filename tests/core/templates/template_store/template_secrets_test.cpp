// Template urls with a login or a query live in the credential store: templates.json holds their
// references, the store hands out the urls, an earlier clear file moves over, removal and the
// start-up sweep take only entries nothing names.
#include "core/templates/template_store/template_secrets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/templates/template_store/template_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/store_fixture.hpp"
#include "util/rec.hpp"
#include "util/store_file.hpp"

namespace zephlin {
namespace {
namespace fs = std::filesystem;
using util::Json;

const std::string kTokenUrl = "https://rules.example/ads.yaml?token=TPLTOKEN0001";
const std::string kLoginUrl = "https://me:TPLPASS0001@rules.example/mine.yaml";
const std::string kOpenUrl = "https://rules.example/open.yaml";

// The shape an import gives: the urls in the imported sets and again in the kept document.
TemplateRecord tokened(std::string id, std::string name = "Provider") {
  Json layers = {{"importedRuleSets", Json::array({Json{{"action", "proxy"}, {"name", "ads"}, {"url", kTokenUrl}},
                                                   Json{{"action", "proxy"}, {"name", "mine"}, {"url", kLoginUrl}},
                                                   Json{{"action", "proxy"}, {"name", "open"}, {"url", kOpenUrl}}})},
                 {"raw", {{"rule-providers", {{"ads", {{"url", kTokenUrl}}}, {"open", {{"url", kOpenUrl}}}}}}},
                 {"importedRules", Json::array({Json{{"raw", "RULE-SET,ads,REJECT"}, {"source", "route-template"}}})},
                 {"source", name}};
  return TemplateRecord{std::move(id), std::move(name), "whitelist", util::JsonValue(std::move(layers)),
                        "2026-12-19T08:00:00+08:00", false};
}

std::size_t template_entries(const test::FakeSecretBackend& s) {
  std::size_t n = 0;
  for (const auto& [account, value] : s.entries) n += account.starts_with("template:");
  return n;
}

TEST(TemplateSecretUrls, WhichTextsCount) {
  const std::pair<const char*, bool> cases[] = {
      {"https://rules.example/a.yaml?token=x", true},
      {"http://u:p@rules.example/a", true},
      {"HTTPS://u@rules.example", true},
      {"ftp+x://h/p?q", true},
      {"https://rules.example/a.yaml", false},
      {"https://rules.example/path@at", false},  // an @ in the path is no login
      {"RULE-SET,ads,REJECT?", false},           // not a url
      {"DOMAIN,a.example?b", false},
      {"://host/a?b", false},
      {"1http://host/a?b", false},
      {"secret:template:tpl_a:url:00", false},
      {"", false},
  };
  for (const auto& [text, secret] : cases) EXPECT_EQ(template_store::is_secret_url(text), secret) << text;
}

TEST(TemplateSecretUrls, ReferencesGoInAndComeBackOut) {
  const TemplateRecord t = tokened("tpl_a", kTokenUrl);  // a source named by its address names the template
  std::map<std::string, std::string> entries;
  const std::string prefix = template_store::account_prefix("tpl_a");
  const TemplateRecord stored = template_store::with_references(t, prefix, entries);
  const std::string text = util::dump_compact(util::rec::write(stored));
  EXPECT_EQ(text.find("TPLTOKEN0001"), std::string::npos) << text;
  EXPECT_EQ(text.find("TPLPASS0001"), std::string::npos) << text;
  EXPECT_NE(text.find(kOpenUrl), std::string::npos) << "an open url stays as it is";
  EXPECT_EQ(entries.size(), 2u) << "one entry per distinct url";
  EXPECT_EQ(entries.at(template_store::url_account(prefix, kTokenUrl)), kTokenUrl);
  EXPECT_EQ(stored.name, "secret:" + template_store::url_account(prefix, kTokenUrl));

  std::vector<std::string> accounts;
  template_store::referenced_accounts(stored, prefix, accounts);
  EXPECT_EQ(accounts.size(), 5u) << "name, source, two imported sets and the kept provider";
  std::size_t unresolved = 0;
  EXPECT_EQ(template_store::resolved(stored, prefix, entries, unresolved), t);
  EXPECT_EQ(unresolved, 0u);

  // Without its entry a reference stays; another owner's reference is never followed.
  entries.erase(template_store::url_account(prefix, kLoginUrl));
  entries["settings:clashApiSecret"] = "CLASHSECRET";
  TemplateRecord foreign = stored;
  foreign.name = "secret:settings:clashApiSecret";
  const TemplateRecord back = template_store::resolved(foreign, prefix, entries, unresolved);
  EXPECT_EQ(unresolved, 1u);
  EXPECT_EQ(back.name, "secret:settings:clashApiSecret");
  EXPECT_NE(util::dump_compact(back.ruleLayers.get()).find("secret:template:tpl_a:url:"), std::string::npos);
}

class TemplateSecretStoreTest : public test::StoreFileTest {
 protected:
  TemplateSecretStoreTest() : StoreFileTest("templates.json") {}
  std::unique_ptr<TemplateStore> open() { return std::make_unique<TemplateStore>(dir.path(), log, secrets); }

  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
};

TEST_F(TemplateSecretStoreTest, TheFileHoldsReferencesAndTheStoreTheUrls) {
  {
    auto store = open();
    ASSERT_TRUE(store->upsert(tokened("tpl_a")).ok());
    EXPECT_EQ(store->get("tpl_a"), tokened("tpl_a"));
  }
  const std::string text = test::read_file(file());
  EXPECT_EQ(text.find("TPLTOKEN0001"), std::string::npos) << text;
  EXPECT_EQ(text.find("TPLPASS0001"), std::string::npos) << text;
  EXPECT_NE(text.find("\"secret:template:tpl_a:url:"), std::string::npos) << text;
  EXPECT_EQ(template_entries(*secrets), 2u);

  // After a restart the urls are back; a change that keeps them writes no entry again.
  auto again = open();
  EXPECT_EQ(again->get("tpl_a"), tokened("tpl_a"));
  const int sets = secrets->set_calls;
  ASSERT_TRUE(again->activate("tpl_a").ok());
  EXPECT_EQ(secrets->set_calls, sets);
  EXPECT_TRUE(again->get_active().has_value());

  // A record replaced under its id takes its own entries; the old one's go after the file.
  TemplateRecord other = tokened("tpl_a");
  Json layers = other.ruleLayers.get();
  layers["importedRuleSets"][0]["url"] = "https://rules.example/ads.yaml?token=NEWTOKEN";
  layers["raw"]["rule-providers"]["ads"]["url"] = "https://rules.example/ads.yaml?token=NEWTOKEN";
  other.ruleLayers = util::JsonValue(layers);
  ASSERT_TRUE(again->upsert(other).ok());
  EXPECT_EQ(template_entries(*secrets), 2u);
  for (const auto& [account, value] : secrets->entries) EXPECT_EQ(value.find("TPLTOKEN0001"), std::string::npos);

  EXPECT_TRUE(again->remove("tpl_a"));
  EXPECT_EQ(template_entries(*secrets), 0u);
  EXPECT_EQ(test::read_file(file()), "[]");
}

TEST_F(TemplateSecretStoreTest, AnEarlierClearFileMovesOverAtStart) {
  seed(util::dump_pretty(util::rec::write(std::vector<TemplateRecord>{tokened("tpl_old"), tokened("tpl_plain")})));
  auto store = open();
  EXPECT_EQ(store->get("tpl_old"), tokened("tpl_old"));
  const std::string text = test::read_file(file());
  EXPECT_EQ(text.find("TPLTOKEN0001"), std::string::npos) << text;
  EXPECT_EQ(template_entries(*secrets), 4u);
  EXPECT_EQ(open()->list(), store->list());
}

TEST_F(TemplateSecretStoreTest, NoUrlIsWrittenInTheClearWhenTheCredentialStoreRefuses) {
  auto store = open();
  secrets->fail_set = "locked";
  // The change is refused, the file is not written and the failure is logged.
  EXPECT_FALSE(store->upsert(tokened("tpl_a")).ok());
  EXPECT_FALSE(store->get("tpl_a").has_value());
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_FALSE(log.lines.empty());
  EXPECT_TRUE(log.lines.back().message.starts_with("templates.json: ")) << log.lines.back().message;
  EXPECT_FALSE(store->activate("tpl_a").ok());

  // A url too long for any credential store is refused before it is taken.
  secrets->fail_set.reset();
  TemplateRecord huge = tokened("tpl_huge");
  huge.name = "https://rules.example/x?token=" + std::string(3000, 'a');
  auto refused = store->upsert(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("模板链接无法存入凭据存储: ")) << refused.error();
  EXPECT_FALSE(store->get("tpl_huge").has_value());

  // Once the store works the url goes there, never into the file.
  ASSERT_TRUE(store->upsert(tokened("tpl_a")).ok());
  EXPECT_EQ(test::read_file(file()).find("TPLTOKEN0001"), std::string::npos);
}

TEST_F(TemplateSecretStoreTest, AReferenceWithoutItsEntryIsKept) {
  {
    auto store = open();
    ASSERT_TRUE(store->upsert(tokened("tpl_a")).ok());
  }
  secrets->entries.erase(template_store::url_account(template_store::account_prefix("tpl_a"), kLoginUrl));
  auto store = open();
  const std::string shown = util::dump_compact(util::rec::write(*store->get("tpl_a")));
  EXPECT_NE(shown.find(kTokenUrl), std::string::npos);
  EXPECT_NE(shown.find("secret:template:tpl_a:url:"), std::string::npos) << "never taken for the url itself";
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines.back().message.find("no entry in the credential store"), std::string::npos);
  ASSERT_TRUE(store->activate("tpl_a").ok());
  EXPECT_NE(test::read_file(file()).find("secret:template:tpl_a:url:"), std::string::npos);
  EXPECT_EQ(template_entries(*secrets), 1u);
}

TEST_F(TemplateSecretStoreTest, EntriesGoOnlyOnceTheChangeAcrossStoresStands) {
  auto store = open();
  ASSERT_TRUE(store->upsert(tokened("tpl_a")).ok());
  {
    util::store_file::Batch dropped(dir.path());
    EXPECT_TRUE(store->remove("tpl_a", &dropped).value());
  }
  EXPECT_EQ(template_entries(*secrets), 2u) << "the file in place still names them";
  ASSERT_TRUE(store->upsert(tokened("tpl_a")).ok());
  {
    util::store_file::Batch change(dir.path());
    EXPECT_TRUE(store->remove("tpl_a", &change).value());
    EXPECT_EQ(template_entries(*secrets), 2u);
    ASSERT_TRUE(change.commit().ok());
  }
  EXPECT_EQ(template_entries(*secrets), 0u);
}

TEST_F(TemplateSecretStoreTest, TheSweepTakesOnlyEntriesNothingNames) {
  {
    auto store = open();
    ASSERT_TRUE(store->upsert(tokened("tpl_a")).ok());
  }
  // A copy set aside by an earlier start still names its entry; the rest belong to other stores.
  test::write_file(dir / "templates.json.corrupt-20261219T080000Z",
                   R"([{"id":"tpl_aside","name":"secret:template:tpl_aside:url:11","mode":"m")");
  for (const char* account : {"template:tpl_gone:url:00", "template:tpl_aside:url:11", "ruleset:rs_1:url",
                              "snapshot:snap_1:ruleset:x:url"})
    secrets->entries[account] = "https://x.example/?token=1";
  auto store = open();
  std::vector<std::string> listed;
  for (const auto& [account, value] : secrets->entries) listed.push_back(account);
  store->sweep_entries(listed);
  EXPECT_FALSE(secrets->entries.contains("template:tpl_gone:url:00"));
  EXPECT_TRUE(secrets->entries.contains("template:tpl_aside:url:11"));
  EXPECT_TRUE(secrets->entries.contains("ruleset:rs_1:url"));
  EXPECT_TRUE(secrets->entries.contains("snapshot:snap_1:ruleset:x:url"));
  EXPECT_EQ(template_entries(*secrets), 3u) << "tpl_a's two and the one set aside";
  EXPECT_EQ(store->get("tpl_a"), tokened("tpl_a"));
}

}  // namespace
}  // namespace zephlin
