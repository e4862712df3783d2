// Subscription bodies and pasted texts through the one entry that turns them into nodes. Every node
// it gives must be storable: the node list written with it reads back.
#include <nlohmann/json.hpp>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"
#include "fuzz/fuzz_support.hpp"
#include "util/json.hpp"
#include "util/rec.hpp"

using namespace zephlin;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto parsed = subscription_parser::parse_text(fuzz::as_text(data, size), "fuzz");
  if (parsed.nodes.empty()) return 0;
  const std::string stored = util::dump_pretty(util::rec::write(parsed.nodes));
  auto back = util::rec::read_text<std::vector<ProxyNode>>(stored);
  fuzz::expect(back.ok(), "the nodes of a subscription are readable once stored", back.ok() ? "" : back.error());
  fuzz::expect(back->size() == parsed.nodes.size(), "every stored node reads back");
  return 0;
}
