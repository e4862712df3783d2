/*
 * Serves the commands that show, check, save and drop the hand-written override of the generated
 * kernel configuration. Reading takes the first source that has a document: the running kernel,
 * then the stored file, then a freshly built configuration. Validating and saving share
 * raw_config_problems, so a document that validation refuses is refused on saving for the same
 * reasons. Saving and resetting change the file first and call connection_control::reapply
 * afterwards, and an error from that second step does not undo the change to the file.
 */
#include "commands/config/config_raw.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <system_error>

#include "commands/table/command_table.hpp"
#include "config/references.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "platform/os_calls.hpp"
#include "util/store_file.hpp"

namespace zephlin::commands::config {
namespace {

using util::Json;
using util::OJson;
namespace fs = std::filesystem;

constexpr const char* kFileName = "custom-config.json";

fs::path override_path(AppState& st) { return st.kernel->data_dir / kFileName; }

OJson text_answer(const std::string& text) { return OJson(text); }

// Written as text in its final order: the document (tens of thousands of outbounds) is written once,
// never copied into an ordered answer first.
util::Result<AnswerText> get_config_raw(AppState& st) {
  // Keys are written by hand in the order ok, config, source, error. The error goes through the
  // JSON writer because it can hold quotes or line breaks; source is copied as it is and must stay
  // a literal that needs no escaping. A null config with source "generated" and error "x" gives
  // {"ok":true,"config":null,"source":"generated","error":"x"}.
  auto answer = [](const Json* config, const char* source, const std::optional<std::string>& error) {
    AnswerText out;
    out.json = "{\"ok\":true,\"config\":";
    out.json += config ? util::dump_compact(*config) : std::string("null");
    out.json += ",\"source\":\"";
    out.json += source;
    out.json += '"';
    if (error) {
      out.json += ",\"error\":";
      out.json += util::dump_compact(Json(*error));
    }
    out.json += '}';
    return out;
  };
  // A running process without a current configuration falls through to the stored file.
  if (st.kernel->process_status().running)
    if (auto running = st.kernel->current_config()) return answer(&*running, "running", std::nullopt);
  if (auto custom = zephlin::connection_control::load_custom_config(st)) {
    // Connect would run this document: say now when the kernel refuses it.
    std::optional<std::string> error;
    if (auto checked = zephlin::connection_control::kernel_check(st, *custom); !checked.ok())
      error = "自定义配置未通过内核检查: " + checked.error();
    // A refused document is still returned with ok true, so the user can see and repair it; only
    // the error key is added.
    return answer(&*custom, "custom", error);
  }
  auto generated = zephlin::connection_control::build_effective_config(st);
  // A failed build is also an ordinary answer, with a null config and the reason, not a command
  // error.
  if (!generated.ok()) return answer(nullptr, "generated", "配置生成失败: " + generated.error());
  return answer(&*generated, "generated", std::nullopt);
}

// The structure first, then the kernel's own check, as connect runs it: unknown keys and tags that
// name nothing are refused there, with the path of the value.
std::vector<std::string> raw_config_problems(AppState& st, const Json& config) {
  // Each stage returns as soon as it has findings, so the list holds the problems of one stage
  // only. Mending those can bring up others from a later stage on the next call.
  auto problems = check_raw_config(config);
  if (!problems.empty()) return problems;
  // The kernel's check passes a tag that names nothing; its start then fails on it.
  problems = zephlin::config::dangling_references(config);
  if (!problems.empty()) return problems;
  if (auto checked = zephlin::connection_control::kernel_check(st, config); !checked.ok())
    problems.push_back("内核检查未通过: " + checked.error());
  return problems;
}

// An invalid document is a normal answer: ok says that the command ran, valid carries the verdict.
// For {"outbounds":[{}]} that is ok true, valid false and two errors, one for the missing type and
// one for the missing tag.
Answer validate_config_raw(AppState& st, Json config) {
  auto problems = raw_config_problems(st, config);
  OJson o = OJson::object();
  o["ok"] = true;
  o["valid"] = problems.empty();
  o["errors"] = problems;
  return o;
}

// The separator goes before every part but the first: "a" and "b" give "a; b", an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

// Everything that can refuse the document comes before the write, so a refused one leaves the
// stored override untouched.
Answer apply_config_raw(AppHandle& app, AppState& st, Json config) {
  if (auto problems = raw_config_problems(st, config); !problems.empty())
    return util::err("配置验证失败：" + joined(problems));
  // With an empty directory the override path would be the bare file name, relative to the working
  // directory.
  if (st.kernel->data_dir.empty()) return util::err("保存失败：应用数据目录未知");
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8. Serialising into memory first means that
    // such a failure happens before the file is opened.
    text = config.dump(2);
  } catch (const std::exception& e) {
    return util::err(std::string("序列化失败：") + e.what());
  }
  if (auto w = util::store_file::write(override_path(st), text); !w.ok()) return util::err("保存失败：" + w.error());
  std::string refusal;
  // The file is already written here and stays written in every outcome, which is why the error
  // texts also begin by saying that it was saved.
  switch (zephlin::connection_control::reapply(&app, st, &refusal)) {
    case zephlin::connection_control::ReapplyOutcome::reloaded: return text_answer("配置已保存并已热重载生效");
    case zephlin::connection_control::ReapplyOutcome::kept_running:
      return util::err("配置已保存，但内核未接受，仍以原配置运行：" + refusal);
    case zephlin::connection_control::ReapplyOutcome::failed:
      return util::err("配置已保存，但内核重启失败：" + st.last_error().value_or("重启 sing-box 失败"));
    default: return text_answer("配置已保存，重新连接后生效");
  }
}

// Removing the file comes before the re-apply, and a failed removal returns before the kernel is
// touched. Without a known data directory there is no file to remove, and only the re-apply runs.
Answer reset_config_raw(AppHandle& app, AppState& st) {
  if (!st.kernel->data_dir.empty()) {
    std::error_code ec;
    // A file that does not exist is not an error for this overload, so resetting twice works.
    fs::remove(override_path(st), ec);
    if (ec) return util::err("重置失败：" + platform::os_error_text(ec.value()));
  }
  std::string refusal;
  switch (zephlin::connection_control::reapply(&app, st, &refusal)) {
    case zephlin::connection_control::ReapplyOutcome::reloaded: return text_answer("已重置为自动生成配置并热重载");
    case zephlin::connection_control::ReapplyOutcome::kept_running:
      return util::err("已重置为自动生成配置，但内核未接受，仍以原配置运行：" + refusal);
    case zephlin::connection_control::ReapplyOutcome::failed:
      return util::err("已重置为自动生成配置，但内核重启失败：" + st.last_error().value_or("重启 sing-box 失败"));
    default: return text_answer("已重置为自动生成配置");
  }
}

}  // namespace

// A wrong top level or a missing outbounds array ends the check at once, since there is nothing to
// walk. After that all entries are visited and their problems collected. An empty array passes, as
// do empty strings for type and tag.
std::vector<std::string> check_raw_config(const Json& config) {
  if (!config.is_object()) return {"配置必须是 JSON 对象"};
  auto outs = config.find("outbounds");
  if (outs == config.end() || !outs->is_array()) return {"缺少 outbounds 数组"};
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < outs->size(); ++i) {
    const Json& o = (*outs)[i];
    const std::string at = "outbounds[" + std::to_string(i) + "]";
    if (!o.is_object()) {
      problems.push_back(at + " 必须是对象");
      // Without this the same entry would also be reported for its missing type and tag.
      continue;
    }
    // A value of the wrong kind counts as missing: a numeric type in the third entry is reported
    // under outbounds[2].
    if (auto t = o.find("type"); t == o.end() || !t->is_string()) problems.push_back(at + " 缺少 type");
    if (auto t = o.find("tag"); t == o.end() || !t->is_string()) problems.push_back(at + " 缺少 tag");
  }
  return problems;
}

void register_config_raw_commands(CommandTable& t) {
  // Generating and checking read files and run the kernel's check: off the dispatch thread.
  t.add_blocking("get_config_raw", "读取配置失败: ", get_config_raw, arg::state());
  t.add_blocking("validate_config_raw", "验证配置失败: ", validate_config_raw, arg::state(), arg::named<Json>("config"));
  // Both end in a re-apply that may stop and start the kernel.
  t.add_blocking("apply_config_raw", "保存配置失败: ", apply_config_raw, arg::app(), arg::state(),
                 arg::named<Json>("config"));
  t.add_blocking("reset_config_raw", "重置配置失败: ", reset_config_raw, arg::app(), arg::state());
}

}  // namespace zephlin::commands::config
