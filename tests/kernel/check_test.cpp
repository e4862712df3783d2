/*
 * Puts the kernel's configuration check through golden files that must pass, single faults that
 * must be reported, and a configuration of 5000 nodes. The first two tests go through check_json,
 * which gives an empty text for a pass and the failure message otherwise. Each fault is a small
 * edit to a freshly loaded golden file, so the cases don't affect one another, but they do depend
 * on the positions of entries in those files. The last test writes its configuration to disk, runs
 * the kernel program on it and judges the exit code and standard error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel_test_support.hpp"

namespace zephlin::kernel {
namespace {

using testing::check_json;
using testing::golden;

TEST(CheckGolden, EveryGoldenConfigurationPasses) {
  int seen = 0;
  // The iterator promises no order, so no file may depend on another; the trace below tells which
  // one failed.
  for (auto& e : std::filesystem::directory_iterator(testing::fixtures_dir() + "/golden")) {
    // Files with another extension in the folder are passed over and not counted.
    if (e.path().extension() != ".json") continue;
    ++seen;
    SCOPED_TRACE(e.path().filename().string());
    // golden takes the bare file name, not the path the iterator gives.
    EXPECT_EQ(check_json(golden(e.path().filename().string())), "");
  }
  // Without a lower bound an empty folder would run no check and still pass. More than five files
  // are fine, so adding one needs no change here.
  EXPECT_GE(seen, 5);
}

// One way to break a configuration: the golden file to start from, the edit, and what the check
// must say about it. The edit is a std::function because one of the lambdas captures the temporary
// folder, which a plain function pointer could not hold.
struct Mutation {
  const char* name;
  const char* base;
  std::function<void(OJson&)> apply;
  const char* expected;  // part of the failure message
};

TEST(CheckMutations, EachFailureNamesItsReason) {
  // Each case starts from whichever of these three files has the part it edits. Moving an
  // outbound, server or rule in one of them shifts the indexes used in the lambdas and in the
  // expected messages.
  const char* tpl = "template_plan_rulesets.json";
  const char* node = "node_plan_cn.json";
  const char* strat = "strategy_plan_overseas.json";
  // Has to outlive the loop at the end: one lambda holds it by reference and asks for the path
  // only when it is applied.
  testing::TempDir tmp;
  // The misspelt key is deliberate. The case "source file with unknown key" points a rule set at
  // this file and expects the message to name rules[0].domian.
  testing::write_file(tmp.file("bad.json"), R"({"version":2,"rules":[{"domian":"x"}]})");
  // In these edits a braced list of plain texts becomes a JSON array, so {"rs_missing"} is
  // ["rs_missing"], while a braced list of pairs becomes an object, as in the outbounds that are
  // pushed back. The expected texts leave out parts such as the full path of a cycle, since a
  // substring is enough to match.
  const std::vector<Mutation> cases = {
      // dangling tags
      {"group member", tpl, [](OJson& j) { j["outbounds"][3]["outbounds"].push_back("nowhere"); },
       "dependency[nowhere] not found for outbound[tplgrp_t1_0]"},
      {"selector default", tpl, [](OJson& j) { j["outbounds"][3]["default"] = "block"; }, "default outbound not found: block"},
      {"route final", tpl, [](OJson& j) { j["route"]["final"] = "gone"; }, "default outbound not found: gone"},
      {"rule outbound", tpl, [](OJson& j) { j["route"]["rules"][1]["outbound"] = "gone"; }, "parse rule[1]: outbound not found: gone"},
      {"detour", tpl, [](OJson& j) { j["outbounds"][6]["detour"] = "gone"; }, "dependency[gone] not found for outbound[chained]"},
      {"dns detour", node, [](OJson& j) { j["dns"]["servers"][2]["detour"] = "gone"; }, "detour outbound not found: gone"},
      {"dns rule server", node, [](OJson& j) { j["dns"]["rules"][0]["server"] = "gone"; }, "parse dns rule[0]: server not found: gone"},
      {"dns final", node, [](OJson& j) { j["dns"]["final"] = "gone"; }, "default DNS server not found: gone"},
      {"domain resolver", strat, [](OJson& j) { j["dns"]["servers"][1]["domain_resolver"] = "gone"; }, "domain resolver not found: gone"},
      {"default resolver", node, [](OJson& j) { j["route"]["default_domain_resolver"]["server"] = "gone"; }, "default domain resolver not found: gone"},
      // rule sets
      {"undeclared rule set", tpl, [](OJson& j) { j["route"]["rules"][2]["rule_set"] = {"rs_missing"}; }, "parse rule[2]: rule-set not found: rs_missing"},
      {"undeclared in logical", tpl,
       [](OJson& j) { j["route"]["rules"][5]["rules"][0] = {{"rule_set", "rs_missing"}}; }, "rule-set not found: rs_missing"},
      {"undeclared dns rule set", tpl, [](OJson& j) { j["dns"]["rules"][0]["rule_set"] = {"nope"}; }, "parse dns rule[0]: rule-set not found: nope"},
      {"duplicate rule set", tpl, [](OJson& j) { j["route"]["rule_set"][1]["tag"] = "geosite_cn"; }, "duplicate rule-set tag: geosite_cn"},
      {"missing rule-set file", tpl, [](OJson& j) { j["route"]["rule_set"][0]["path"] = "/nonexistent/x.srs"; },
       "parse rule-set[0]: open /nonexistent/x.srs: no such file or directory"},
      {"binary file that is not one", tpl,
       [](OJson& j) { j["route"]["rule_set"][0]["path"] = testing::fixtures_dir() + "/rs_user.source.json"; },
       "invalid sing-box rule-set file"},
      {"source file with unknown key", tpl,
       [&](OJson& j) { j["route"]["rule_set"][1]["path"] = tmp.file("bad.json"); },
       "parse rule-set[1]: rules[0].domian: json: unknown field \"domian\""},
      {"missing format", tpl, [](OJson& j) { j["route"]["rule_set"][0].erase("format"); j["route"]["rule_set"][0]["path"] = "x.bin"; },
       "missing format"},
      {"empty inline", tpl, [](OJson& j) { j["route"]["rule_set"][3]["rules"] = OJson::array(); }, "empty inline rule-set"},
      // unknown keys
      {"top level", node, [](OJson& j) { j["bogus"] = 1; }, "bogus: json: unknown field \"bogus\""},
      {"log", node, [](OJson& j) { j["log"]["levl"] = "info"; }, "log.levl: json: unknown field \"levl\""},
      {"outbound", node, [](OJson& j) { j["outbounds"][0]["alter_idd"] = 0; }, "outbounds[0].alter_idd: json: unknown field"},
      {"transport", strat, [](OJson& j) { j["outbounds"][1]["transport"]["path"] = "/p"; }, "outbounds[1].transport.path: json: unknown field"},
      {"route rule", node, [](OJson& j) { j["route"]["rules"][1]["source"] = "用户自定义"; }, "route.rules[1].source: json: unknown field"},
      {"sniff option", node, [](OJson& j) { j["route"]["rules"][0]["sniff_override_destination"] = true; },
       "unknown field \"sniff_override_destination\""},
      {"inbound", node, [](OJson& j) { j["inbounds"][0]["port"] = 1; }, "inbounds[0].port: json: unknown field"},
      {"dns server", node, [](OJson& j) { j["dns"]["servers"][0]["address"] = "x"; }, "dns.servers[0].address: json: unknown field"},
      {"clash api", node, [](OJson& j) { j["experimental"]["clash_api"]["store_selected"] = true; }, "store_selected"},
      {"chain type", tpl, [](OJson& j) { j["outbounds"].push_back({{"type", "chain"}, {"tag", "c"}, {"outbounds", {"direct"}}}); },
       "unknown outbound type: chain"},
      {"hysteria obfs object", strat,
       [](OJson& j) { j["outbounds"][2]["type"] = "hysteria"; j["outbounds"][2].erase("password"); },
       "outbounds[2].obfs: json: cannot unmarshal object into Go value of type string"},
      // cycles and duplicates
      {"group cycle", tpl,
       [](OJson& j) { j["outbounds"][3]["outbounds"].push_back("tplgrp_t1_2"); },
       "circular outbound dependency: "},
      {"detour cycle", tpl, [](OJson& j) { j["outbounds"][0]["detour"] = "chained"; }, "circular outbound dependency: "},
      {"duplicate outbound", node, [](OJson& j) { j["outbounds"][2]["tag"] = "direct"; }, "duplicate outbound/endpoint tag: direct"},
      {"duplicate inbound", node, [](OJson& j) { j["inbounds"][1]["tag"] = "mixed-in"; }, "duplicate inbound tag: mixed-in"},
      // values
      {"regex", strat, [](OJson& j) { j["route"]["rules"][6]["rules"][0]["domain_regex"] = {"(unclosed"}; }, "domain_regex: error parsing regexp"},
      {"cidr", node, [](OJson& j) { j["route"]["rules"][5]["ip_cidr"][0] = "10.0.0.0/40"; }, "parse rule[5]: ipcidr: parse [0]"},
      {"port range", strat, [](OJson& j) { j["route"]["rules"][6]["rules"][1]["port_range"] = {"6881-6889"}; }, "bad port range: 6881-6889"},
      {"port type", node, [](OJson& j) { j["inbounds"][0]["listen_port"] = "7890"; }, "inbounds[0].listen_port: json: cannot unmarshal string"},
      {"log level", node, [](OJson& j) { j["log"]["level"] = "loud"; }, "parse log level: unknown log level: loud"},
      {"empty group", strat, [](OJson& j) { j["outbounds"][5]["outbounds"] = OJson::array(); }, "initialize outbound[5]: missing tags"},
      {"dns rule without server", node, [](OJson& j) { j["dns"]["rules"][0].erase("server"); }, "missing server field"},
      {"unknown action", node, [](OJson& j) { j["route"]["rules"][1]["action"] = "teleport"; }, "unknown rule action: teleport"},
      {"unknown sniffer", node, [](OJson& j) { j["route"]["rules"][0]["sniffer"] = {"gopher"}; }, "unknown sniffer: gopher"},
      {"legacy dns server", node, [](OJson& j) { j["dns"]["servers"][0] = {{"tag", "bootstrap"}, {"address", "223.5.5.5"}}; },
       "ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true"},
      {"missing resolver", strat, [](OJson& j) { j["route"].erase("default_domain_resolver"); j["outbounds"][0]["server"] = "jp.example"; },
       "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true"},
      {"removed outbound", node, [](OJson& j) { j["outbounds"].push_back({{"type", "dns"}, {"tag", "dns-out"}}); }, "dns outbound is deprecated"},
      {"not carried inbound", node, [](OJson& j) { j["inbounds"].push_back({{"type", "vmess"}, {"tag", "v"}}); }, "not carried"},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.name);
    // Loaded anew for each case, so an edit never carries over to the next one.
    OJson j = golden(m.base);
    m.apply(j);
    std::string err = check_json(j);
    // A pass gives an empty text, in which nothing is found, so an edit that the check wrongly
    // accepts fails here as well.
    EXPECT_NE(err.find(m.expected), std::string::npos) << "got: " << err;
  }
}

// Large enough for the check to grow its heap before the parse: it still passes, reads keys in
// another case, and finds a fault in the last of thousands of nodes.
TEST(CheckLarge, ThousandsOfNodesAreCheckedToTheLast) {
  // Builds the configuration as text: node-0 to node-4998 are alike, the caller gives the last
  // node, and a selector lists all 5000 tags. The caller's node must therefore have the tag
  // node-4999, or the selector would point at a missing outbound, and it must end in a comma,
  // because the selector follows it in the same array.
  auto config = [](const std::string& last_node) {
    std::string nodes, members;
    for (int i = 0; i < 5000; ++i) {
      // The quotes are part of the tag, so it can be pasted both into the node and into the member
      // list.
      std::string tag = "\"node-" + std::to_string(i) + "\"";
      // The caller's node lands at index 4999, which is why the unknown key is reported under
      // outbounds[4999].
      nodes += i == 4999 ? last_node : R"({"type": "socks", "tag": )" + tag + R"(, "server": "127.0.0.1", "server_port": 1080},)";
      members += tag + ",";
    }
    // A comma before the closing bracket is not valid JSON. The node list keeps its last comma,
    // since the selector comes after it.
    members.pop_back();
    return R"({"outbounds": [)" + nodes + R"({"type": "selector", "tag": "proxy", "outbounds": [)" + members +
           R"(]}], "route": {"final": "proxy"}})";
  };
  struct Case {
    const char* name;
    std::string last_node;
    std::string fault;  // empty: passes
  };
  // Two cases must pass and two must fail. The last one swaps the node for a selector with an
  // unknown member, so the fault lies in the links between outbounds and not in a key.
  const std::vector<Case> cases = {
      {"plain", R"({"type": "socks", "tag": "node-4999", "server": "127.0.0.1", "server_port": 1080},)", ""},
      {"key in another case", R"({"type": "socks", "tag": "node-4999", "SERVER": "127.0.0.1", "Server_Port": 1080},)", ""},
      {"unknown key", R"({"type": "socks", "tag": "node-4999", "server": "127.0.0.1", "bogus": 1},)",
       "outbounds[4999].bogus: json: unknown field \"bogus\""},
      {"missing member", R"({"type": "selector", "tag": "node-4999", "outbounds": ["nowhere"]},)",
       "dependency[nowhere] not found for outbound[node-4999]"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("large.json");
    // The same file is written over for each case, which works because run_program has returned
    // before the next round.
    testing::write_file(path, config(c.last_node));
    // Each case gets a new process, so none starts with a heap that an earlier one has already
    // grown.
    auto r = testing::run_program({ZEPHLIN_KERNEL_PATH, "check", "-c", path, "--disable-color"});
    // Standard error is printed on a mismatch, since a case that should pass has no expected text
    // to compare it with.
    EXPECT_EQ(r.exit_code, c.fault.empty() ? 0 : 1) << r.err;
    if (!c.fault.empty()) {
      EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace zephlin::kernel
