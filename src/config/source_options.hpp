#pragma once
// A node's options as its source wrote them (the raw member: a Clash entry, a kernel outbound, a vmess
// link's payload or a link's parameters), put in the vocabulary apply_extra_options reads, so that what
// the readers kept only in raw still reaches the outbound.
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace zephlin {
struct ProxyNode;
}

namespace zephlin::config::outbound {

enum class RawForm { none, clash, kernel, vmess_payload, link_query };

struct SourceOptions {
  RawForm form = RawForm::none;
  util::Json options = util::Json::object();  // extra-style members; the node's own extra wins over them
  // The source asks for a plain TCP connection dressed as HTTP/1.1 ("tcp" with an "http" header type),
  // which the kernel does not carry.
  bool http_obfuscation = false;
  // A Clash ws transport marked "v2ray-http-upgrade": the kernel's httpupgrade transport.
  bool http_upgrade = false;
  std::optional<std::string> refusal;  // another reason the kernel cannot run the node as written
};

SourceOptions source_options(const ProxyNode& node);

// "/ws?ed=2048": the path without its early-data parameter, and that parameter's value.
struct EarlyDataPath {
  std::string path;
  std::uint32_t max_early_data = 0;
};
EarlyDataPath early_data_path(const std::string& path);

}  // namespace zephlin::config::outbound
