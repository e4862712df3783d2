#pragma once
// The "dns" section of the kernel configuration and the route's default domain resolver, from the
// settings alone: the domestic profile "cn" or the "overseas" one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "util/json.hpp"

namespace zephlin::config::dns {

// "overseas" only for exactly that text (trimmed); everything else is "cn".
std::string profile(const settings_store::Settings& settings);
// A text setting trimmed; empty after trimming gives the fallback.
std::string text_or(const std::string& setting, std::string_view fallback);

// The detour names the outbound foreign lookups travel through ("" or "direct": none). The geosite tag,
// when given, is the split rule set's tag.
util::Json build_dns_section(const settings_store::Settings& settings, const std::string& detour,
                             const std::optional<std::string>& geosite_tag);

// A DNS-over-HTTPS server from an "https://" or "http://" address; nothing for any other text.
std::optional<util::Json> doh_server(const std::string& tag, std::string_view address, const std::string& detour,
                                     const std::optional<util::Json>& domain_resolver);
util::Json udp_server(const std::string& tag, const std::string& address);

util::Json cn_domain_resolver(bool ipv6);
util::Json default_domain_resolver(const settings_store::Settings& settings);
// Under TUN every program's lookups reach the kernel, so what the section sends out directly leaves
// beside the tunnel: each server a rule or the final choice names without a detour of its own (the
// domestic servers of the CN profile, which that profile exists for, excepted) is asked through
// `proxy` instead, and the local suffixes, which only the network's own resolver could answer, are
// refused rather than sent to it. The domain resolver of the nodes' own names stays direct: a node
// cannot be reached through itself.
void keep_queries_in_tunnel(util::Json& section, const std::string& proxy);

// The local GeoSite-CN file when the cn profile splits by it and the file is there.
std::optional<std::filesystem::path> split_rule(const settings_store::Settings& settings, const std::string& data_dir,
                                                const RuleSetFolder& seen);
std::optional<std::filesystem::path> geosite_cn_path(const std::string& data_dir, const RuleSetFolder& seen);
// Where that file lies, whether or not it exists; empty data folder: nothing.
std::optional<std::filesystem::path> geosite_cn_location(const std::string& data_dir);

}  // namespace zephlin::config::dns
