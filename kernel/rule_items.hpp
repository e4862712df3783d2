#pragma once
// The items of a default rule, each its own small type that matches a connection and describes
// itself as the kernel's log shows it. Internal to the rule model (rules.cpp).
#include <memory>
#include <string>
#include <vector>

#include "kernel/rules.hpp"

namespace re2 {
class RE2;
}

namespace zephlin::kernel {

// What every item of one rule looks at.
struct MatchInput {
  const Metadata& m;
  const std::string& host;                 // sniffed domain, else the destination's
  const std::vector<IpAddr>& destinations;  // the address and the resolved ones
  const RuleSetRegistry* sets;
};

class RuleItem {
 public:
  // Items of one group match when any of them does (destination: domains or addresses); items of
  // `all` each must match.
  enum class Group { all, destination, source_address, port, source_port, process, user };

  RuleItem(Group g, std::string text) : group_(g), text_(std::move(text)) {}
  virtual ~RuleItem() = default;
  Group group() const { return group_; }
  virtual bool match(const MatchInput& in) const = 0;
  // "domain_suffix=[a b c...]"; empty for items the log leaves out.
  const std::string& describe() const { return text_; }

 private:
  Group group_;
  std::string text_;
};

// What compiling a rule checked and built, for the items that match on it.
struct CompiledParts {
  std::vector<std::shared_ptr<re2::RE2>> regexes, process_regexes;
  IpSet ips, source_ips;
  std::vector<PortRange> port_ranges, source_port_ranges;
};

// The rule's items in the order the log describes them. Without parts the items only describe.
std::vector<std::unique_ptr<const RuleItem>> make_rule_items(const Rule& r, const CompiledParts* parts);

}  // namespace zephlin::kernel
