#pragma once
// Inputs for generation tests, written as JSON the way the stores keep them.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "control/rule_set_folder/rule_set_folder.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "util/rec.hpp"

namespace zephlin::test {

// The inputs with their rule-set folder read, as the configuration of the moment takes them.
inline config::ConfigInputs with_folder_read(config::ConfigInputs in) {
  in.rule_set_folder = rule_set_folder::read_rule_set_folder(in);
  return in;
}

inline ProxyNode make_node(const std::string& id, const std::string& name, const std::string& server = "s.example",
                           int port = 443, nlohmann::json more = nlohmann::json::object()) {
  nlohmann::json j = {{"id", id}, {"name", name}, {"type", "trojan"}, {"server", server}, {"port", port},
                      {"password", "pw"}, {"tls", true}};
  j.update(more);
  auto n = util::rec::read_value<ProxyNode>(j);
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error());
  return n.ok() ? *n : ProxyNode{};
}

inline Strategy make_strategy(const nlohmann::json& j) {
  nlohmann::json full = j;
  full.emplace("createdAt", "");
  full.emplace("updatedAt", "");
  full.emplace("members", nlohmann::json::array());
  full.emplace("kind", "select");
  auto s = util::rec::read_value<std::vector<Strategy>>(nlohmann::json::array({full}));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return s.ok() ? s->front() : Strategy{};
}

inline OutboundPresetEntry make_preset(const nlohmann::json& j) {
  nlohmann::json full = j;
  full.emplace("updatedAt", "");
  auto p = util::rec::read_value<OutboundPresetEntry>(full);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return p.ok() ? *p : OutboundPresetEntry{};
}

// Settings as the tests write them: a partial object. A key left out, or given of the wrong kind or
// out of range, reads as generation took a missing key before it read the typed settings (fake IP
// off, the cn DNS profile, the automatic local-network resolver off, every other setting its
// default), never as the store's defaults, which the store always writes in full.
inline settings_store::Settings settings_of(const nlohmann::json& given) {
  nlohmann::json s = {{"dnsFakeIp", false}, {"dnsProfile", "cn"}, {"dnsAuto", false}};
  if (given.is_object())
    for (auto it = given.begin(); it != given.end(); ++it)
      if (!settings_store::wrong_kind(it.key(), it.value()) && !settings_store::out_of_range(it.key(), it.value()))
        s[it.key()] = it.value();
  return settings_store::typed(s);
}

inline config::ConfigInputs inputs(nlohmann::json settings, std::vector<ProxyNode> nodes = {},
                                   std::vector<Strategy> strategies = {}) {
  config::ConfigInputs in;
  in.settings = settings_of(settings);
  in.nodes = std::move(nodes);
  in.strategies = std::move(strategies);
  in.data_dir = "/tmp/zephlin-data";
  in.clash_api_secret = "0123456789abcdef";
  return in;
}

inline std::vector<std::string> outbound_tags(const nlohmann::json& config) {
  std::vector<std::string> tags;
  for (const auto& o : config["outbounds"]) tags.push_back(o["tag"]);
  return tags;
}

}  // namespace zephlin::test
