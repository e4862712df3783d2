// What a cloud backup's download hands the program: the blob text to decrypt, and (once decrypted)
// the document text whose members are all read before any store is touched. Neither may crash;
// a document that reads gives a summary.
#include <nlohmann/json.hpp>

#include "control/backup_bundle/backup_bundle.hpp"
#include "core/cloud/backup/backup_crypto.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "fuzz/fuzz_support.hpp"
#include "util/json.hpp"

using namespace zephlin;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto opened = backup::decrypt(backup::kDefaultLabel, "00000000-0000-4000-8000-0000000000aa", text);
  fuzz::expect(!opened.ok() || size >= 40, "only a blob of nonce and tag can open", text);
  static const util::Json settings = settings_store::default_settings({"zh-CN"});
  auto doc = util::parse_json(text);
  if (!doc.ok()) return 0;
  auto content = backup_bundle::read_bundle(doc.value(), settings);
  if (content.ok()) (void)backup_bundle::summary(content.value());
  return 0;
}
