// The kernel's rule-set readers: the source (JSON) form and the binary form, picked by the first
// byte. What is read renders back to a form that reads again.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "kernel/rule_json.hpp"
#include "kernel/srs.hpp"

using namespace zephlin;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    auto content = kernel::read_srs(text);
    if (!content.ok()) return 0;
    auto bytes = kernel::write_srs(*content);
    if (bytes.ok()) {
      auto back = kernel::read_srs(*bytes);
      fuzz::expect(back.ok(), "a written binary rule set reads again", back.ok() ? "" : back.error());
    }
    return 0;
  }
  auto content = kernel::parse_source_rule_set(text);
  if (!content.ok()) return 0;
  const std::string again = kernel::render_source_rule_set(*content);
  auto back = kernel::parse_source_rule_set(again);
  fuzz::expect(back.ok(), "a rendered source rule set reads again", back.ok() ? "" : back.error());
  return 0;
}
