// Keeping a template the tools screen imports, and fetching the text behind a template link.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/node_commands_fixture.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/loopback_http_server.hpp"

namespace zephlin::test {
namespace {

// Drives the store, list and fetch commands for templates through the same call path as the other
// node command tests. A fixture serves one small YAML template and one 404 page from a loopback
// server, then starts the program. The tests read the commands' answers and look into the template
// and rule stores to see what really changed. A refused template or download still answers
// normally, with its own "ok" false and an error string.
constexpr const char* kClash = R"(mode: rule
proxy-groups:
  - {name: Proxy, type: select, proxies: [A]}
rules:
  - DOMAIN-SUFFIX,google.com,Proxy
  - MATCH,DIRECT
)";

class TemplateStoreCommandsTest : public NodeCommandsTest {
 protected:
  // The server is built in the initializer list and the flag is set before start(), so the program
  // comes up with loopback downloads allowed and the routes in place.
  TemplateStoreCommandsTest()
      : server([this](httplib::Server& s) {
          s.Get("/tpl.yaml", [](const httplib::Request&, httplib::Response& res) { res.set_content(kClash, "text/yaml"); });
          s.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        }) {
    allow_loopback_downloads = true;
    start();
  }
  // Counts only rules that carry a source template; the optional is tested before it is
  // dereferenced.
  std::size_t template_rules(const std::string& id) {
    std::size_t n = 0;
    for (const auto& r : st().rule_store->list_rules())
      if (r.sourceTemplateId && *r.sourceTemplateId == id) ++n;
    return n;
  }
  test::LoopbackHttpServer server;
};

TEST_F(TemplateStoreCommandsTest, StoresAndAppliesOnlyWhenAsked) {
  Json kept = ok("store_template", {{"input", {{"text", kClash}, {"name", "Mine"}}}});
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  const std::string first = kept["template"]["id"];
  EXPECT_EQ(kept["template"]["name"], "Mine");
  auto stored = st().template_store->get(first);
  ASSERT_TRUE(stored.has_value());
  // Without "apply" the template is kept inactive and adds no rules.
  EXPECT_FALSE(stored->active);
  EXPECT_EQ(template_rules(first), 0u);

  Json applied = ok("store_template", {{"input", {{"text", kClash}, {"apply", true}}}});
  ASSERT_EQ(applied["ok"], true) << applied.dump();
  const std::string second = applied["template"]["id"];
  // No name was passed, so the answer carries the default one.
  EXPECT_EQ(applied["template"]["name"], "Zephlin 路由模板");
  EXPECT_EQ(applied["reloaded"], false);  // nothing runs
  EXPECT_TRUE(st().template_store->get(second)->active);
  EXPECT_FALSE(st().template_store->get(first)->active);
  EXPECT_GT(template_rules(second), 0u);

  Json list = ok("list_templates");
  ASSERT_EQ(list["templates"].size(), 2u);
}

TEST_F(TemplateStoreCommandsTest, RefusesWhatIsNoTemplate) {
  // The first text is an unclosed YAML mapping; the others parse, but as a sequence and a plain
  // scalar, not a mapping.
  for (const char* text : {"{oops", "[1, 2]", "just words"}) {
    Json r = ok("store_template", {{"input", {{"text", text}, {"apply", true}}}});
    EXPECT_EQ(r["ok"], false) << text;
    EXPECT_TRUE(r["error"].is_string()) << text;
  }
  EXPECT_TRUE(st().template_store->list().empty());
}

TEST_F(TemplateStoreCommandsTest, FetchesTheTextBehindALink) {
  Json got = ok("fetch_template_text", {{"url", server.url("/tpl.yaml")}});
  EXPECT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["text"], kClash);

  Json missing = ok("fetch_template_text", {{"url", server.url("/gone")}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_TRUE(missing["error"].is_string());

  // The refusal names the scheme rule, so these links are turned down for their form and not for a
  // failed download.
  for (const char* url : {"file:///etc/passwd", "ftp://example.com/t.yaml", "javascript:alert(1)"}) {
    Json r = ok("fetch_template_text", {{"url", url}});
    EXPECT_EQ(r["ok"], false) << url;
    EXPECT_EQ(r["error"], "模板链接必须是 http(s) 地址") << url;
  }
}

}  // namespace
}  // namespace zephlin::test
