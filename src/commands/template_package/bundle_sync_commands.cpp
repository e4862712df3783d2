#include <nlohmann/json.hpp>

#include "commands/template_package/bundle_sync_commands.hpp"
#include "commands/table/command_table.hpp"
#include "control/template_package.hpp"
#include "commands/template_package/package_commands.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/cloud/bundle_sync/bundle_transfer.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "platform/http_client.hpp"
#include "util/text/unicode.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::template_package {

namespace {

using util::OJson;

struct Place {
  std::string url;
  bundle_sync::Credentials credentials;
};

// A text setting, or none.
util::Result<Place> cloud_sync_settings(AppState& st) {
  const settings_store::Settings settings = st.settings_store->typed();
  const auto& url = settings.cloudSyncUrl;
  if (!url || util::text::trim(*url).empty()) return util::err("未配置云同步地址");
  Place p{*url, {}};
  // Held in the credential store; an entry that cannot be read comes back empty and sends nothing.
  if (const auto& token = settings.cloudSyncToken; token && !token->empty()) p.credentials.bearer = *token;
  return p;
}

util::Result<Place> webdav_settings(AppState& st) {
  const settings_store::Settings settings = st.settings_store->typed();
  const auto& url = settings.webdavUrl;
  if (!url || util::text::trim(*url).empty()) return util::err("未配置 WebDAV 地址");
  Place p{*url, {}};
  if (const auto& user = settings.webdavUser; user && !user->empty()) {
    p.credentials.user = *user;
    p.credentials.password = settings.webdavPassword;
  }
  return p;
}

util::Result<bundle_sync::TransferReply> send(AppState& st, const std::string& method, const Place& place,
                                              std::string body, std::optional<std::string> content_type) {
  bundle_sync::TransferRequest r;
  r.method = method;
  r.url = place.url;
  r.credentials = place.credentials;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return bundle_sync::transfer(*st.http, platform::HostPolicy::user_servers(), r);
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

OJson push_result(int status) {
  OJson o = OJson::object();
  o["ok"] = true;
  o["status"] = status;
  o["error"] = nullptr;
  return o;
}

Answer cloud_pull_profile(AppHandle& app, AppState& st) {
  auto place = cloud_sync_settings(st);
  if (!place.ok()) return util::err(place.error());
  if (auto refused = bundle_sync::refuse_plain_credentials({"GET", place->url, place->credentials, {}, {}}))
    return util::err(*refused);
  auto reply = send(st, "GET", *place, {}, std::nullopt);
  if (!reply.ok()) return util::err("拉取失败: " + reply.error());
  if (reply->status == 404) return util::err("云端还没有配置数据");
  if (!is_2xx(reply->status)) return util::err("云端返回 " + platform::http_status_text(reply->status));
  return import_profile_text(app, st, reply->body);
}

Answer cloud_push_profile(AppState& st) {
  auto place = cloud_sync_settings(st);
  if (!place.ok()) return util::err(place.error());
  if (auto refused = bundle_sync::refuse_plain_credentials({"PUT", place->url, place->credentials, {}, {}}))
    return util::err(*refused);
  auto text = control::build_template_package(st, true).text;
  auto reply = send(st, "PUT", *place, std::move(text), "application/json");
  if (!reply.ok()) return util::err("推送失败: " + reply.error());
  if (!is_2xx(reply->status)) return util::err("云端返回 HTTP " + std::to_string(reply->status));
  return push_result(reply->status);
}

Answer webdav_pull_profile(AppHandle& app, AppState& st) {
  auto place = webdav_settings(st);
  if (!place.ok()) return util::err(place.error());
  if (auto refused = bundle_sync::refuse_plain_credentials({"GET", place->url, place->credentials, {}, {}}))
    return util::err(*refused);
  auto reply = send(st, "GET", *place, {}, std::nullopt);
  if (!reply.ok()) return util::err("下载失败: " + reply.error());
  if (!is_2xx(reply->status)) return util::err("WebDAV 服务器返回 " + platform::http_status_text(reply->status));
  return import_profile_text(app, st, reply->body);
}

Answer webdav_push_profile(AppState& st) {
  auto place = webdav_settings(st);
  if (!place.ok()) return util::err(place.error());
  if (auto refused = bundle_sync::refuse_plain_credentials({"PUT", place->url, place->credentials, {}, {}}))
    return util::err(*refused);
  auto text = control::build_template_package(st, true).text;
  auto reply = send(st, "PUT", *place, std::move(text), std::nullopt);
  if (!reply.ok()) return util::err("上传失败: " + reply.error());
  if (is_2xx(reply->status)) return push_result(reply->status);
  std::string message = "WebDAV 服务器返回 HTTP " + std::to_string(reply->status);
  if (reply->status == 404 || reply->status == 409) message += "（父目录不存在，请在 WebDAV 上先创建路径）";
  return util::err(message);
}

}  // namespace

void register_bundle_sync_commands(CommandTable& t) {
  t.add_blocking("cloud_pull_profile", "内部错误: ", cloud_pull_profile, arg::app(), arg::state());
  t.add_blocking("cloud_push_profile", "内部错误: ", cloud_push_profile, arg::state());
  t.add_blocking("webdav_pull_profile", "内部错误: ", webdav_pull_profile, arg::app(), arg::state());
  t.add_blocking("webdav_push_profile", "内部错误: ", webdav_push_profile, arg::state());
}

}  // namespace zephlin::commands::template_package
