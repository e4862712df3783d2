// YAML documents; an accepted one is a value every JSON reader of the program takes back.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "util/json.hpp"
#include "util/text/yaml.hpp"

using namespace zephlin;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto v = util::text::parse_yaml(fuzz::as_text(data, size));
  if (!v.ok()) return 0;
  auto back = util::parse_json(util::dump_compact(*v));
  fuzz::expect(back.ok(), "a YAML value is readable as JSON text", back.ok() ? "" : back.error());
  return 0;
}
