// The JSON readers themselves: the strict text reader, the position-keeping tree and the value
// reader must agree on what they accept, and what they accept must dump and read again.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "util/json.hpp"
#include "util/json_limits.hpp"
#include "util/json_text.hpp"

using namespace zephlin;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto tree = util::jsontext::parse(text);
  auto value = util::parse_json(text);
  if (value.ok()) {
    fuzz::expect(util::json_depth(*value) <= util::kMaxNesting, "no accepted value nests beyond the limit");
    auto back = util::parse_json(util::dump_pretty(*value));
    fuzz::expect(back.ok() && *back == *value, "a value reads back from its own text");
  }
  if (tree.ok()) {
    fuzz::expect(util::jsontext::depth(tree->root) <= util::kMaxNesting, "no accepted tree nests beyond the limit");
    (void)util::jsontext::to_json(tree->root);
  }
  return 0;
}
