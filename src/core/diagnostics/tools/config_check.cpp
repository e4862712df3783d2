/*
 * Judges the settings, the chosen node and a trial configuration, turns the findings into an
 * ordered list of check items, and plans the repair of the two ports. config_check draws its
 * verdicts from the small predicates and generates nothing itself: the trial configuration, the
 * kernel lookup and the node list arrive in ConfigCheckInputs. plan_config_fix reads the ports
 * with the same integer_setting and range test, so a port the check marks fixable is also one the
 * repair changes.
 */
#include "core/diagnostics/tools/config_check.hpp"

#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::tools {

const util::rec::Table<ConfigCheckItem>& record_table(const ConfigCheckItem*) {
  using R = ConfigCheckItem;
  namespace r = util::rec;
  static const r::Table<R> t{"ConfigCheckItem", {r::required("name", &R::name), r::required("ok", &R::ok),
                                                 r::required("detail", &R::detail), r::required("fix", &R::fix),
                                                 r::required("fixable", &R::fixable)}};
  return t;
}
const util::rec::Table<ConfigCheckReport>& record_table(const ConfigCheckReport*) {
  using R = ConfigCheckReport;
  namespace r = util::rec;
  static const r::Table<R> t{"ConfigCheckReport", {r::required("ok", &R::ok), r::required("items", &R::items)}};
  return t;
}

namespace {
using util::Json;
using util::OJson;

// The record's defaults: the repair puts a port back to the value a fresh settings file has.
constexpr std::uint16_t kMixedDefault = settings_store::kDefaultMixedPort;
constexpr std::uint16_t kClashDefault = settings_store::kDefaultClashPort;

ConfigCheckItem item(const char* name, bool ok, std::string detail, std::optional<std::string> fix,
                     std::optional<bool> fixable) {
  return ConfigCheckItem{name, ok, std::move(detail), std::move(fix), fixable};
}

// The separator goes in front of a part once out has text: "a" and "b" give "a; b", and no parts
// give an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// A missing key, the number 1 or the text "true" all count as false. The type test must precede
// get<bool>, which throws on a value of another type.
bool true_setting(const Json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

// A node type outside these two lists passes, so an http or socks node without a login is not
// reported.
bool has_credential(const ProxyNode& n) {
  if (n.type == "vless" || n.type == "vmess") return n.uuid.has_value();
  if (n.type == "trojan" || n.type == "hysteria2" || n.type == "shadowsocks") return n.password.has_value();
  return true;
}

// vmess is judged by its SNI alone, while for vless and trojan a Reality setting is enough without
// one.
std::optional<std::string> tls_warning(const ProxyNode& n) {
  if (n.type == "vmess" && !n.sni) return "vmess 节点未配置 SNI，可能影响 TLS 伪装";
  if ((n.type == "vless" || n.type == "trojan") && !n.sni && !n.reality) return n.type + " 节点缺少 SNI 或 Reality 配置";
  return std::nullopt;
}

std::optional<std::string> protocol_warning(const ProxyNode& n) {
  if (n.type == "http") return "HTTP 代理不加密，仅在受信网络使用";
  if (n.type == "socks" || n.type == "socks5") return "SOCKS5 无内置加密，建议配合 TLS 使用";
  if (n.type == "shadowsocks" && is_deprecated_ss_method(n.method)) return "Shadowsocks 使用了已弃用的加密方式";
  return std::nullopt;
}

// Takes the full 64-bit value, so that a setting of 65616 is rejected here instead of being
// narrowed to 80 first.
bool valid_port(std::uint64_t p) { return p >= 1 && p <= 65535; }

}  // namespace

std::vector<std::string> node_field_problems(const std::vector<ProxyNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    if (n.server.empty()) out.push_back("节点「" + n.name + "」缺少 server");
    else if (n.port == 0) out.push_back("节点「" + n.name + "」端口无效");
  }
  return out;
}

// Tests the shape alone: an empty array has no problems, and the type and tag values are not
// judged. One object can add two problems, and its index in the text tells which element is meant.
std::vector<std::string> check_outbounds(const Json& config) {
  if (!config.is_object()) return {"配置必须是 JSON 对象"};
  auto it = config.find("outbounds");
  if (it == config.end() || !it->is_array()) return {"缺少 outbounds 数组"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& o = (*it)[i];
    const std::string at = "outbounds[" + std::to_string(i) + "]";
    if (!o.is_object()) {
      out.push_back(at + " 必须是对象");
      // Without this the same element would also be reported as lacking a type and a tag.
      continue;
    }
    // contains has to come first, because operator[] on a const object requires the key to exist.
    if (!o.contains("type") || !o["type"].is_string()) out.push_back(at + " 缺少 type");
    if (!o.contains("tag") || !o["tag"].is_string()) out.push_back(at + " 缺少 tag");
  }
  return out;
}

// The match is exact and case-sensitive; a node without a method is not deprecated.
bool is_deprecated_ss_method(const std::optional<std::string>& m) {
  if (!m) return false;
  for (const char* d : {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "chacha20", "rc4-md5"})
    if (*m == d) return true;
  return false;
}

std::uint64_t integer_setting(const Json& s, const char* key, std::uint64_t fallback) {
  auto it = s.find(key);
  if (it == s.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The JSON library stores a parsed non-negative integer as unsigned, but one assigned from a
  // signed C++ integer as signed, hence this second branch. The values -1, 80.0 and "80" all end
  // at the fallback.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fallback;
}

// The items come in a fixed order. The credential item is added only when a node is selected, so a
// report has 11 items without one and 12 with one.
ConfigCheckReport config_check(const ConfigCheckInputs& in) {
  const std::uint64_t mixed = integer_setting(in.settings, "mixedPort", kMixedDefault);
  const std::uint64_t clash = integer_setting(in.settings, "clashPort", kClashDefault);
  const bool hijack = true_setting(in.settings, "dnsHijack");
  ConfigCheckReport report;
  auto& items = report.items;
  const auto& node = in.selected;

  items.push_back(node ? item("已选节点", true, "当前选中: " + node->name + " (" + node->type + ")", std::nullopt, std::nullopt)
                       : item("已选节点", false, "未选中任何节点", "请在 Dashboard 选择一个节点", false));
  // One source fills the list: the missing node, else the problems of the trial configuration,
  // else the reason there is none, with a general text when that reason is absent too.
  std::vector<std::string> problems;
  if (!node) problems = {"未选中节点，无法生成配置"};
  else if (in.trial_config) problems = check_outbounds(*in.trial_config);
  else problems = {in.trial_error.value_or("配置生成失败")};
  items.push_back(item("配置结构", problems.empty(), problems.empty() ? "sing-box 配置结构验证通过" : joined(problems),
                       std::nullopt, std::nullopt));
  if (node) {
    const bool ok = has_credential(*node);
    items.push_back(item("节点凭据", ok, ok ? "节点凭据完整" : node->type + " 节点缺少必要凭据", std::nullopt, std::nullopt));
  }
  items.push_back(valid_port(mixed) ? item("代理端口", true, "混合代理端口: " + std::to_string(mixed), std::nullopt, false)
                                    : item("代理端口", false, "无效的代理端口: " + std::to_string(mixed), "重置端口为 " + std::to_string(kMixedDefault), true));
  items.push_back(in.kernel_found
                      ? item("sing-box 二进制", true, "sing-box 二进制存在: " + in.kernel_path, std::nullopt, false)
                      : item("sing-box 二进制", false, "sing-box 二进制未找到", "请安装 sing-box 到 vendor/sing-box/ 目录", false));
  // The conflict is tested before the range, so two ports that are both 0 are reported as a
  // conflict.
  if (clash == mixed)
    items.push_back(item("Clash API 端口", false, "Clash API 端口与代理端口冲突", "重置 Clash API 端口为 " + std::to_string(kClashDefault), true));
  else if (!valid_port(clash))
    items.push_back(item("Clash API 端口", false, "无效的 Clash API 端口: " + std::to_string(clash), "重置 Clash API 端口为 " + std::to_string(kClashDefault), true));
  else
    items.push_back(item("Clash API 端口", true, "Clash API 端口: " + std::to_string(clash), std::nullopt, false));
  // Fails when hijacking is on and the proxy port is 0; other values out of range are reported by
  // the proxy port item.
  const bool dns_ok = !(hijack && mixed == 0);
  items.push_back(item("DNS 检查", dns_ok, hijack ? "DNS 劫持已启用，Fake-IP 将接管 DNS 查询" : "DNS 分流配置正常",
                       dns_ok ? std::nullopt : std::optional<std::string>("DNS 劫持需要有效的代理端口"), false));
  // Here and for the protocol below, an empty optional means a pass, so both items pass when no
  // node is selected.
  const auto tls = node ? tls_warning(*node) : std::nullopt;
  items.push_back(item("TLS 检查", !tls, tls.value_or("TLS 配置完整"), std::nullopt, std::nullopt));
  const auto proto = node ? protocol_warning(*node) : std::nullopt;
  items.push_back(item("协议警告", !proto, proto.value_or("协议无已知问题"), std::nullopt, std::nullopt));
  const auto format = node_field_problems(in.nodes);
  items.push_back(format.empty()
                      ? item("格式检查", true, std::to_string(in.nodes.size()) + " 个节点格式验证通过", std::nullopt, false)
                      : item("格式检查", false, std::to_string(format.size()) + " 个节点格式异常", joined(format), false));
  // The callback runs only when the node list is empty. It is tested first because calling an
  // empty std::function throws; an unset one counts as no exit.
  const bool exits = !in.nodes.empty() || (in.any_strategy_member && in.any_strategy_member());
  items.push_back(exits ? item("出口检查", true, "有可用出口节点", std::nullopt, false)
                        : item("出口检查", false, "没有任何可用出口节点或策略组", "请导入节点或创建策略组", false));
  const bool rules = in.rule_count > 0 || (in.rule_set_count && in.rule_set_count() > 0);
  items.push_back(item("流分类检查", rules, rules ? "分流规则已配置" : "未配置分流规则，全部流量走默认出口", std::nullopt, std::nullopt));
  return report;
}

ConfigFix plan_config_fix(const Json& settings, bool all) {
  const std::uint64_t mixed = integer_setting(settings, "mixedPort", kMixedDefault);
  const std::uint64_t clash = integer_setting(settings, "clashPort", kClashDefault);
  bool fix_mixed = all || !valid_port(mixed);
  bool fix_clash = all || !valid_port(clash) || clash == mixed;
  // The ports as they will be: a repair that leaves them equal is no repair.
  const std::uint64_t new_mixed = fix_mixed ? kMixedDefault : mixed;
  const std::uint64_t new_clash = fix_clash ? kClashDefault : clash;
  // Equal ports at this point mean at least one was just reset, since equal inputs always set
  // fix_clash. Example: the proxy port equals kClashDefault and the API port is 0. Resetting the
  // API port alone would make them collide, so the proxy port is reset as well. This relies on the
  // two defaults being different.
  if (new_mixed == new_clash) {
    if (fix_clash) fix_mixed = true;  // the proxy port sits on the API port's default
    else fix_clash = true;            // the API port sits on the proxy port's default
  }
  // The patch receives just the ports being reset; when both are fine and all is false, patch and
  // texts stay empty.
  ConfigFix out;
  if (fix_mixed) {
    out.patch.set(&settings_store::Settings::mixedPort, kMixedDefault);
    out.fixed.push_back("mixedPort → " + std::to_string(kMixedDefault));
  }
  if (fix_clash) {
    out.patch.set(&settings_store::Settings::clashPort, kClashDefault);
    out.fixed.push_back("clashPort → " + std::to_string(kClashDefault));
  }
  return out;
}

}  // namespace zephlin::tools

ZEPHLIN_RECORD(zephlin::tools::ConfigCheckReport);
