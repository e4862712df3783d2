// Store files as they are found on disk: the first byte picks the file, the rest is its text.
// Whatever a reader accepts must be written back and read again to the same records.
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/state/list_salvage/list_salvage.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/templates/profile_store/profile_store.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/templates/snapshot_store/snapshot.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/secret_backend.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/rec.hpp"
#include "platform/linux/secret_backends.hpp"

using namespace zephlin;

namespace {

// What the record-by-record reading keeps from a file whose whole did not read is written as the
// store's file, so it must read whole.
template <class Salvaged, class Read, class Write>
void salvaged_reads_whole(const Salvaged& kept, Read read, Write write, const char* what) {
  // Where nothing could be salvaged there is no file to write, so nothing to check.
  if (!kept.ok()) return;
  auto back = read(write(kept->value));
  fuzz::expect(back.ok(), what, back.ok() ? "" : back.error());
}

// A text that reads whole must come back equal, not just readable. One that does not is tried
// record by record, and what is kept must then read whole.
void nodes(std::string_view text) {
  auto list = util::rec::read_text<std::vector<ProxyNode>>(text);
  if (!list.ok()) {
    salvaged_reads_whole(
        list_salvage::salvage_list<ProxyNode>(text, [](const util::Json& j) { return util::rec::read_value<ProxyNode>(j); }),
        &util::rec::read_text<std::vector<ProxyNode>>,
        [](const auto& v) { return util::dump_pretty(util::rec::write(v)); }, "salvaged nodes read whole");
    return;
  }
  const std::string again = util::dump_pretty(util::rec::write(*list));
  auto back = util::rec::read_text<std::vector<ProxyNode>>(again);
  fuzz::expect(back.ok(), "a node list that was read is readable once written", back.ok() ? "" : back.error());
  fuzz::expect(*back == *list, "a node list reads back unchanged");
}

void settings(std::string_view text) {
  const auto dir = fuzz::scratch_dir() / "settings";
  // Files left by the previous input are cleared first; otherwise they could affect this load, and
  // a finding could not be repeated from its input alone.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the stream, so the text has been written out before the store opens
    // the file.
    std::ofstream out(dir / "settings.json", std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto secrets = std::make_shared<platform::FileSecretBackend>(dir);
  SettingsStore store(dir, secrets, {}, util::null_logger());
  // Copied before save(), so the comparison below is with what was loaded, whatever save() does to
  // the store.
  const util::Json loaded = store.get();
  auto saved = store.save();
  fuzz::expect(saved.ok(), "settings that were loaded can be saved", saved.ok() ? "" : saved.error());
  // A second store over the same folder and the same secret backend starts from what the first one
  // saved, so the comparison covers the way through the disk and not just memory.
  SettingsStore again(dir, secrets, {}, util::null_logger());
  fuzz::expect(again.get() == loaded, "saved settings load unchanged");
}

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write, const char* what) {
  // The same reader and writer serve both passes. A refused text ends the check here, and the
  // second pass only has to be readable: unlike in nodes(), the records are not compared.
  auto r = read(text);
  if (!r.ok()) return;
  const std::string again = write(*r);
  auto back = read(again);
  fuzz::expect(back.ok(), what, back.ok() ? "" : back.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  // The remainder shares the 256 first bytes out evenly, 32 to each of the eight cases: 10 picks
  // the rules, 15 the profile readers.
  switch (data[0] % 8) {
    case 0: nodes(text); break;
    case 1: settings(text); break;
    case 2:
      round_trip(text, &util::rec::read_text<std::vector<UserRule>>,
                 [](const auto& v) { return util::dump_pretty(util::rec::write(v)); }, "rules read back");
      // round_trip says nothing of a refusal, so the text is read again to learn whether the
      // salvage path applies.
      if (!util::rec::read_text<std::vector<UserRule>>(text).ok())
        salvaged_reads_whole(
            list_salvage::salvage_list<UserRule>(text, [](const util::Json& j) { return util::rec::read_value<UserRule>(j); }),
            &util::rec::read_text<std::vector<UserRule>>,
            [](const auto& v) { return util::dump_pretty(util::rec::write(v)); }, "salvaged rules read whole");
      break;
    case 3:
      round_trip(text, &util::rec::read_text<std::vector<Strategy>>,
                 [](const auto& v) { return util::dump_pretty(util::rec::write(v)); }, "strategies read back");
      break;
    case 4:
      round_trip(text, &util::rec::read_text<std::vector<Snapshot>>,
                 [](const auto& v) { return util::dump_pretty(util::rec::write(v)); }, "snapshots read back");
      break;
    case 5:
      round_trip(text, &util::rec::read_text<ruleset_store::PersistData>,
                 [](const auto& v) { return util::dump_pretty(util::rec::write(v)); }, "rule sets read back");
      // Rule sets have a salvage routine of their own in place of salvage_list, held to the same
      // promise.
      if (!util::rec::read_text<ruleset_store::PersistData>(text).ok())
        salvaged_reads_whole(ruleset_store::salvage_persist_text(text), &util::rec::read_text<ruleset_store::PersistData>,
                             [](const auto& v) { return util::dump_pretty(util::rec::write(v)); },
                             "salvaged rule sets read whole");
      break;
    // Template records and, below, the profile index and snapshot are only read: success and
    // refusal are both fine as long as the reader returns.
    case 6:
      (void)util::rec::read_text<std::vector<TemplateRecord>>(text);
      break;
    case 7:
      (void)util::rec::read_text<ProfileIndex>(text);
      (void)util::rec::read_text<ProfileSnapshot>(text);
      break;
  }
  return 0;
}
