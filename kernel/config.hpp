#pragma once
// The kernel configuration as this kernel reads it: strict decoding of every section and
// the cross-reference checks of "check".
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/decode.hpp"
#include "kernel/rules.hpp"
#include "util/result.hpp"

namespace zephlin::kernel {

struct LogOptions {
  bool disabled = false;
  std::string level;  // empty: trace
  std::string output;
  bool timestamp = false;
};

struct InboundUser {
  std::string username, password;
};

struct InboundOptions {
  size_t index = 0;
  std::string type, tag;
  std::string listen;
  uint16_t listen_port = 0;
  std::vector<InboundUser> users;
  std::string interface_name;  // tun
  // direct
  std::string network, override_address;
  std::optional<uint16_t> override_port;
};

struct OutboundOptions {
  size_t index = 0;  // within outbounds, or within endpoints
  bool endpoint = false;
  std::string type, tag;
  std::string server;
  uint16_t server_port = 0;
  std::string username, password;
  std::string version;  // socks: "5" (default), "4", "4a"
  std::string detour;
  std::optional<int64_t> connect_timeout_ms;
  bool tls = false;  // http outbound over TLS
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string network;  // "tcp" / "udp" restriction
  std::vector<std::string> domain_resolvers;  // DNS server tags referenced
  std::string domain_strategy;                // legacy dial field
  bool resolves = false;                      // the dialer looks server names up itself
  std::shared_ptr<const OJson> raw;           // the decoded object, keys in their own spelling
  // groups
  std::vector<std::string> members;
  std::string default_member;
  std::string url;
  int64_t interval_ms = 180000, tolerance_ms = 50, idle_timeout_ms = 1800000;
  bool interrupt_exist_connections = false;

  bool is_group() const { return type == "selector" || type == "urltest"; }
  // "initialize outbound[3]" or "initialize endpoint[0]".
  std::string where() const { return std::string("initialize ") + (endpoint ? "endpoint[" : "outbound[") + std::to_string(index) + "]"; }
};

// Strict decoding of outbounds[i] (or endpoints[i]); throws DecodeError.
OutboundOptions decode_outbound(const OJson& j, const std::string& path, size_t index, bool endpoint);

// What building an outbound needs to know of the rest of the configuration.
struct BuildContext {
  size_t dns_servers = 0;
  bool default_resolver = false;
  std::set<std::string> dns_tags;
};
// The value checks the other kernel makes while building an outbound (so "check" reports them).
util::Status build_outbound(const OutboundOptions& o, const BuildContext& ctx);

enum class ActionType { route, bypass, route_options, reject, hijack_dns, sniff, resolve };

struct RuleAction {
  ActionType type = ActionType::route;
  std::string outbound;
  std::string reject_method = "default";
  bool no_drop = false;
  std::vector<std::string> sniffers;
  int64_t sniff_timeout_ms = 300;
  std::string resolve_server, resolve_strategy;
  // Route options this kernel applies; the others are accepted and have no effect here.
  std::string override_address;
  std::optional<uint16_t> override_port;
  bool tls_fragment = false, tls_record_fragment = false;
  // The action as the kernel writes it in logs and in the connection list.
  std::string text() const;
};

struct RouteRule {
  Rule rule;
  RuleAction action;
};

struct RuleSetDecl {
  size_t index = 0;
  std::string type, tag, format, path, url, download_detour;
  std::vector<Rule> inline_rules;
};

struct DnsServer {
  size_t index = 0;
  std::string type, tag, detour;
  std::vector<std::string> domain_resolvers;
};

struct DnsRule {
  Rule rule;
  std::string action = "route";
  std::string server;
};

struct DnsOptions {
  std::vector<DnsServer> servers;
  std::vector<DnsRule> rules;
  std::string final;
};

struct RouteOptions {
  std::vector<RouteRule> rules;
  std::vector<RuleSetDecl> rule_sets;
  std::string final;
  std::string default_domain_resolver;
};

struct ApiOptions {
  std::string external_controller, secret;
  std::string default_mode = "Rule";
  std::string allow_origin = "*";
  bool allow_private_network = false;
  std::string external_ui;
};

struct Config {
  std::string source;  // where it was read from, for messages
  LogOptions log;
  DnsOptions dns;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  RouteOptions route;
  std::optional<ApiOptions> clash_api;
  bool cache_file_enabled = false;
  std::string cache_file_path;
};

// An error on the kernel's fatal path, sometimes preceded by ERROR lines (deprecations).
struct LoadError {
  std::vector<std::string> error_lines;
  std::string message;
};

template <class T>
using LoadResult = std::variant<T, LoadError>;

// Reads and merges config files and the *.json files of config directories (sorted by path).
// `stdin` as a file name reads standard input.
std::variant<OJson, LoadError> read_config_files(const std::vector<std::string>& files,
                                                 const std::vector<std::string>& dirs);

// Strict decoding; `label` names the source in messages ("decode config at <label>: ...").
std::variant<Config, LoadError> decode_config(const OJson& j, const std::string& label);

// Cross references and rule-set files (paths relative to the working directory).
util::Status validate_config(const Config& c);

// Merge of several documents: objects deeply, arrays appended, later scalars win.
void merge_json(OJson& into, const OJson& from);

}  // namespace zephlin::kernel
