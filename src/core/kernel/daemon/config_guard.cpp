/*
 * Decides whether the privileged daemon may run a configuration, by walking the JSON for settings
 * that name files, another program or firewall changes. daemon_may_run looks for firewall changes
 * first and then has writes_stay_inside test each known path setting. The first refusal ends the
 * walk, and its text names the setting by its place in the configuration. Only the settings listed
 * here are examined, so a new kernel option that writes files needs its own check.
 */
#include "core/kernel/daemon/config_guard.hpp"

#include <algorithm>
#include <string>

#include "util/json_member.hpp"

namespace zephlin::daemon {
namespace {

// Null when `o` is not an object or lacks the key, which lets lookups be chained. A key holding
// JSON null still gives a pointer.
const util::Json* member(const util::Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Compares whole path components, not characters: for /data, the path /data/cache.db is inside,
// /database/x is not, and neither is /data itself.
bool inside(const std::filesystem::path& p, const std::filesystem::path& folder) {
  auto [f, q] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
  return f == folder.end() && q != p.end();
}

}  // namespace

util::Status writes_stay_inside(const util::Json& config, const std::filesystem::path& folder,
                                const std::filesystem::path& base) {
  // Normalised so that ".." parts are gone before components are compared.
  const auto root = std::filesystem::absolute(folder).lexically_normal();
  std::error_code ec;
  // The folder may itself be reached through a link, so its resolved form is kept too; the
  // resolved paths of files are compared with this one.
  auto real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) real_root = root;
  // A missing value is the kernel's own default, given as `fallback` (nothing: no file at all).
  auto check = [&](const std::string& where, const util::Json* value, const char* fallback) -> util::Status {
    // Covers the three cases of a setting: text is taken, missing or null stays empty, and another
    // type is refused because its path cannot be judged.
    std::string text;
    if (value && value->is_string()) text = value->get<std::string>();
    else if (value && !value->is_null()) return util::err("配置中的 " + where + " 不是文本");
    // An empty text counts as missing, so it too is replaced by the default.
    if (text.empty() && fallback) text = fallback;
    if (text.empty()) return {};
    std::filesystem::path p = text;
    // Resolved as the kernel would from its working folder. With both folders at /data,
    // "logs/a.log" becomes /data/logs/a.log and passes, while "../a.log" becomes /a.log and is
    // refused.
    if (p.is_relative()) p = base / p;
    p = std::filesystem::absolute(p).lexically_normal();
    // Follows links in the part of the path that exists; the file itself may not have been created
    // yet.
    auto real = std::filesystem::weakly_canonical(p, ec);
    if (ec) real = p;
    // Both forms must be inside. The written path alone would miss a link in the folder that
    // points out of it.
    if (inside(p, root) && inside(real, real_root)) return {};
    return util::err("配置中的 " + where + " 会写到数据目录之外，内核服务拒绝: " + text);
  };
  // Calls `f` with each entry and its label, such as "outbounds[2]", and stops at the first
  // refusal. An absent list has nothing to refuse.
  auto each = [&](const char* list, auto&& f) -> util::Status {
    const util::Json* items = member(config, list);
    if (!items || !items->is_array()) return {};
    for (std::size_t i = 0; i < items->size(); ++i)
      if (auto st = f((*items)[i], std::string(list) + "[" + std::to_string(i) + "]"); !st.ok()) return st;
    return {};
  };
  auto type_of = [](const util::Json& o) { return util::text_or(member(o, "type")); };

  if (const util::Json* log = member(config, "log")) {
    const util::Json* out = member(*log, "output");
    // These two names are streams, not files, so they skip the path check that would otherwise
    // treat them as relative file names.
    const bool standard = out && out->is_string() && (*out == "stderr" || *out == "stdout");
    if (!standard)
      if (auto st = check("log.output", out, nullptr); !st.ok()) return st;
  }
  if (const util::Json* ex = member(config, "experimental")) {
    if (const util::Json* cache = member(*ex, "cache_file")) {
      // The default file name matters only when the cache is on; a path that is given is checked
      // even when it is off.
      const util::Json* on = member(*cache, "enabled");
      if (auto st = check("experimental.cache_file.path", member(*cache, "path"),
                          on && on->is_boolean() && on->get<bool>() ? "cache.db" : nullptr);
          !st.ok())
        return st;
    }
    if (const util::Json* api = member(*ex, "clash_api"))
      if (auto st = check("experimental.clash_api.external_ui", member(*api, "external_ui"), nullptr); !st.ok())
        return st;
  }
  // A text the kernel has no default for outside the folder: it must be given, and inside.
  auto required = [&](const std::string& where, const util::Json* value) -> util::Status {
    if (!value || (value->is_string() && value->get<std::string>().empty()))
      return util::err("配置中的 " + where + " 未指定，内核服务拒绝写到数据目录之外");
    return check(where, value, nullptr);
  };
  // Without a folder of its own ACME keeps its state under the home folder.
  auto acme_of = [&](const util::Json& o, const std::string& at) -> util::Status {
    const util::Json* tls = member(o, "tls");
    const util::Json* acme = tls ? member(*tls, "acme") : nullptr;
    if (!acme) return {};
    return required(at + ".tls.acme.data_directory", member(*acme, "data_directory"));
  };
  if (auto st = each("inbounds", acme_of); !st.ok()) return st;
  if (auto st = each("outbounds", [&](const util::Json& o, const std::string& at) -> util::Status {
        // Only this type is examined here; other outbounds pass.
        if (type_of(o) != "tor") return {};
        // Any value but an empty text is refused, wherever the program lies, because it would run
        // with the daemon's privileges.
        if (const util::Json* exe = member(o, "executable_path"); exe && !(exe->is_string() && exe->get<std::string>().empty()))
          return util::err("配置中的 " + at + ".executable_path 会以内核服务的网络权限运行另一个程序，内核服务拒绝");
        return check(at + ".data_directory", member(o, "data_directory"), nullptr);
      });
      !st.ok())
    return st;
  if (auto st = each("endpoints", [&](const util::Json& e, const std::string& at) -> util::Status {
        if (type_of(e) != "tailscale") return {};
        // Without a setting the folder "tailscale" under `base` is tested, so the default can be
        // refused too if `base` lies elsewhere.
        return check(at + ".state_directory", member(e, "state_directory"), "tailscale");
      });
      !st.ok())
    return st;
  return each("services", [&](const util::Json& sv, const std::string& at) -> util::Status {
    // Done before the type is looked at, since any service may carry a "tls" object.
    if (auto st = acme_of(sv, at); !st.ok()) return st;
    const std::string type = type_of(sv);
    if (type == "derp") return check(at + ".config_path", member(sv, "config_path"), nullptr);
    if (type == "ssm-api") return check(at + ".cache_path", member(sv, "cache_path"), nullptr);
    if (type == "ccm" || type == "ocm") {
      // The credentials are written back on every refresh; without a path, into the home folder.
      if (auto st = required(at + ".credential_path", member(sv, "credential_path")); !st.ok()) return st;
      return check(at + ".usages_path", member(sv, "usages_path"), nullptr);
    }
    return {};
  });
}

util::Status changes_no_firewall(const util::Json& config) {
  const util::Json* items = member(config, "inbounds");
  if (!items || !items->is_array()) return {};
  for (std::size_t i = 0; i < items->size(); ++i) {
    // Only an absent key or a literal false passes; true, 1, "false" and null are all refused, so
    // no odd value depends on how the kernel would read it.
    const util::Json* on = member((*items)[i], "auto_redirect");
    if (on && !(on->is_boolean() && !on->get<bool>()))
      return util::err("配置中的 inbounds[" + std::to_string(i) + "].auto_redirect 会改动系统防火墙，内核服务拒绝");
  }
  return {};
}

util::Status daemon_may_run(const util::Json& config, const std::filesystem::path& folder,
                            const std::filesystem::path& base) {
  // The two checks are independent; this order only decides which message is shown when both would
  // refuse.
  if (auto st = changes_no_firewall(config); !st.ok()) return st;
  return writes_stay_inside(config, folder, base);
}

}  // namespace zephlin::daemon
