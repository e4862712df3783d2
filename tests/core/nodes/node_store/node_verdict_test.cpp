// The kernel verdict the node list keeps with each node: decided on every road a node comes in by,
// again when its options change, once for a file that lacks it, and never taken from a copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/nodes/node_store/node_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/rec.hpp"

namespace zephlin {
namespace {

namespace fs = std::filesystem;

// The judge under test: a node runs unless its server is "refused"; it counts what it decides.
struct CountingJudge {
  std::uint32_t rules = 7;
  std::shared_ptr<std::vector<std::string>> judged = std::make_shared<std::vector<std::string>>();
  KernelJudge judge() const {
    return KernelJudge{rules, [seen = judged](const ProxyNode& n) {
                         seen->push_back(n.id);
                         return n.server != "refused";
                       }};
  }
};

ProxyNode node(std::string id, std::string server = "192.0.2.1", std::uint16_t port = 443) {
  ProxyNode n;
  n.id = std::move(id);
  n.name = n.id;
  n.type = "trojan";
  n.server = std::move(server);
  n.port = port;
  n.password = "pw-" + n.id;
  n.region = "日本";
  return n;
}

// The verdict a node would carry if a copy of it lied: decided by these rules, and the wrong way.
ProxyNode forged(ProxyNode n, std::uint32_t rules) {
  n.kernel = KernelVerdict{rules, n.server == "refused"};
  return n;
}

class NodeVerdictTest : public ::testing::Test {
 protected:
  std::unique_ptr<NodeStore> open() { return node_store::load(dir.path(), secrets, log, judge.judge()); }
  fs::path file() const { return dir / "nodes.json"; }

  // Every node of the list holds the judge's verdict.
  void expect_judged(NodeStore& store) {
    for (const ProxyNode& n : store.list_nodes()) {
      EXPECT_EQ(n.kernel.rules, judge.rules) << n.id;
      EXPECT_EQ(n.kernel.runs, n.server != "refused") << n.id;
    }
  }

  test::TempDir dir;
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  test::RecordingLogger log;
  CountingJudge judge;
};

TEST_F(NodeVerdictTest, EveryRoadIntoTheListJudgesTheNodesItBrings) {
  struct Road {
    const char* name;
    std::function<void(NodeStore&, std::vector<ProxyNode>)> write;
  };
  const std::vector<Road> roads = {
      {"append", [](NodeStore& s, std::vector<ProxyNode> n) { s.append_nodes(std::move(n)).value(); }},
      {"merge", [](NodeStore& s, std::vector<ProxyNode> n) { s.merge_nodes(std::move(n)).value(); }},
      {"own ids",
       [](NodeStore& s, std::vector<ProxyNode> n) {
         int fresh = 0;
         s.append_nodes_with_own_ids(std::move(n), [&] { return "fresh-" + std::to_string(fresh++); }).value();
       }},
      {"source sync",
       [](NodeStore& s, std::vector<ProxyNode> n) {
         for (ProxyNode& x : n) x.importId = "src";
         s.sync_source_nodes("src", std::move(n)).value();
       }},
      {"restore", [](NodeStore& s, std::vector<ProxyNode> n) { s.replace_all_nodes(std::move(n)).value(); }},
      {"edit", [](NodeStore& s, std::vector<ProxyNode> n) { ASSERT_TRUE(s.replace_nodes_if(s.list_nodes(), std::move(n))); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    fs::remove(file());
    auto store = open();
    judge.judged->clear();
    road.write(*store, {node("a"), node("b", "refused")});
    EXPECT_EQ(judge.judged->size(), 2u) << "each node judged once";
    expect_judged(*store);
    // A restart reads the verdicts back instead of deciding them again.
    judge.judged->clear();
    auto again = open();
    EXPECT_TRUE(judge.judged->empty());
    expect_judged(*again);
  }
}

TEST_F(NodeVerdictTest, AnEditJudgesTheNodesItChangesAndKeepsTheOthers) {
  auto store = open();
  store->append_nodes({node("a"), node("b"), node("c", "refused")}).value();
  judge.judged->clear();
  std::vector<ProxyNode> next = store->list_nodes();
  next[0].name = "renamed";       // the name is one of its options: judged again
  next[1].server = "refused";     // a copy whose options changed under its old verdict
  next[2] = forged(next[2], judge.rules);  // unchanged options, a lying copy: the list's verdict stays
  ASSERT_TRUE(store->replace_nodes_if(store->list_nodes(), std::move(next)));
  EXPECT_EQ(*judge.judged, (std::vector<std::string>{"a", "b"}));
  expect_judged(*store);
}

TEST_F(NodeVerdictTest, ARestoreNeverTrustsTheVerdictsOfItsCopy) {
  auto store = open();
  store->replace_all_nodes({forged(node("a"), judge.rules), forged(node("b", "refused"), judge.rules)}).value();
  expect_judged(*store);
}

TEST_F(NodeVerdictTest, NodesThatComeJudgedByTheSameRulesAreNotJudgedAgain) {
  // Imports judge their nodes as they come in, for their warnings; the list keeps that verdict.
  auto store = open();
  ProxyNode a = node("a");
  a.kernel = KernelVerdict{judge.rules, true};
  ProxyNode b = node("b");
  b.kernel = KernelVerdict{judge.rules + 1, false};  // another version of the rules
  judge.judged->clear();
  store->merge_nodes({a, b}).value();
  EXPECT_EQ(*judge.judged, (std::vector<std::string>{"b"}));
  expect_judged(*store);
}

TEST_F(NodeVerdictTest, AFileWithoutVerdictsOrOfOtherRulesIsJudgedOnceAtLoadAndWrittenBack) {
  test::write_file(file(), R"([
    {"id":"old","name":"old","type":"trojan","server":"192.0.2.1","port":443,"region":"日本"},
    {"id":"stale","name":"stale","type":"trojan","server":"refused","port":443,"region":"日本",
     "kernelVerdict":{"rules":6,"runs":true}},
    {"id":"odd","name":"odd","type":"trojan","server":"192.0.2.2","port":443,"region":"日本","kernelVerdict":"yes"},
    {"id":"kept","name":"kept","type":"trojan","server":"192.0.2.3","port":443,"region":"日本",
     "kernelVerdict":{"rules":7,"runs":true}}
  ])");
  auto store = open();
  EXPECT_EQ(*judge.judged, (std::vector<std::string>{"old", "stale", "odd"}));
  expect_judged(*store);
  const std::string text = test::read_file(file());
  EXPECT_NE(text.find(R"("region": "日本",
    "kernelVerdict": {
      "rules": 7,
      "runs": false
    })"), std::string::npos)
      << text;

  judge.judged->clear();
  expect_judged(*open());
  EXPECT_TRUE(judge.judged->empty()) << "decided once";

  // The same file under rules of a later version: every node is judged again.
  judge.rules = 8;
  expect_judged(*open());
  EXPECT_EQ(judge.judged->size(), 4u);
}

TEST_F(NodeVerdictTest, TheStoredListStaysReadableByThePlainNodeReaderAndNoRecordFormCarriesTheVerdict) {
  auto store = open();
  store->append_nodes({node("a"), node("b", "refused")}).value();
  // The node's own record, as the page, the exports and an older reader of the file know it.
  auto plain = util::rec::read_text<std::vector<ProxyNode>>(test::read_file(file()));
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[1].server, "refused");
  EXPECT_EQ((*plain)[1].kernel.rules, 0u) << "the record reader takes no verdict";
  const ProxyNode judged = store->list_nodes()[0];
  EXPECT_FALSE(util::rec::write(judged).contains("kernelVerdict"));
}

TEST_F(NodeVerdictTest, WithoutAJudgeNodesStayUndecided) {
  auto store = node_store::load(dir.path(), secrets, log);
  store->append_nodes({node("a")}).value();
  EXPECT_EQ(store->list_nodes()[0].kernel.rules, 0u);
  EXPECT_EQ(test::read_file(file()).find("kernelVerdict"), std::string::npos);
}

}  // namespace
}  // namespace zephlin
