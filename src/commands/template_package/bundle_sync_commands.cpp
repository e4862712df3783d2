/*
 * Pushes the local configuration package to a server chosen in the settings, or pulls one back,
 * with a cloud and a WebDAV variant of each. Every command first reads its address and
 * credentials, then lets bundle_sync refuse them before anything is sent. A push seals the package
 * under the backup passphrase and uploads it; a pull downloads, unseals and imports. Both
 * directions read the same stored passphrase, so a package can be pulled only where the passphrase
 * that sealed it is set. Each step returns its error text at once and ends the command.
 */
#include <nlohmann/json.hpp>

#include "commands/template_package/bundle_sync_commands.hpp"
#include "commands/table/command_table.hpp"
#include "control/package_transfer/package_transfer.hpp"
#include "commands/template_package/package_commands.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/cloud/backup/backup_crypto.hpp"
#include "core/cloud/bundle_sync/bundle_transfer.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "platform/http_client.hpp"
#include "util/text/unicode.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::template_package {

namespace {

using util::OJson;

// Where one command sends its request and what it logs in with; the credentials stay at their
// defaults when none are configured.
struct Place {
  std::string url;
  bundle_sync::Credentials credentials;
};

// A text setting, or none.
util::Result<Place> cloud_sync_settings(AppState& st) {
  // Held in a local because url and token below are references into it.
  const settings_store::Settings settings = st.settings_store->typed();
  const auto& url = settings.cloudSyncUrl;
  // Trimming only decides whether the address is blank: a setting of spaces counts as not
  // configured, while any other value is passed on as stored.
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
  // The password is filled in only together with a non-empty user; without a user both stay at
  // their defaults.
  if (const auto& user = settings.webdavUser; user && !user->empty()) {
    p.credentials.user = *user;
    p.credentials.password = settings.webdavPassword;
  }
  return p;
}

// The HTTP status is handed back unjudged, so callers check ok() for the transfer itself and then
// the status of the reply.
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

// Both ends count: 200 and 299 pass, 199 and 304 do not.
bool is_2xx(int status) { return status >= 200 && status <= 299; }

// What leaves the machine is sealed as the cloud backups are: under the backup passphrase, in their
// "v2:" format, so the server holds no node password and no subscription token it could read.
util::Result<std::string> backup_passphrase(AppState& st, const char* none) {
  auto r = secret_store::get_entry(*st.secrets, backup::kPassphraseEntry);
  if (!r.ok()) return util::err("读取备份密码失败: " + r.error());
  // A missing entry and an empty one are treated alike. The caller supplies the text because push
  // and pull explain the missing passphrase differently.
  if (!r.value() || r.value()->empty()) return util::err(none);
  return std::move(*r.value());
}

// The passphrase is fetched first, so no package is built when there is nothing to seal it with.
util::Result<std::string> sealed_package(AppState& st) {
  auto passphrase = backup_passphrase(st, "请先在账号页设置备份密码：同步的配置以它加密，服务器无法读取");
  if (!passphrase.ok()) return std::move(passphrase).take_error();
  auto sealed = backup::encrypt_with_passphrase(*passphrase, package_transfer::build_template_package(st, true).text);
  // The backup functions report an error object with a message member, so it is rewrapped as the
  // plain text used here.
  if (!sealed.ok()) return util::err(sealed.error().message);
  return std::move(sealed).value();
}

// Only a sealed package is taken from the server: one in the clear may be the server's own writing.
util::Result<OJson> import_sealed(AppHandle& app, AppState& st, const std::string& body) {
  // Checked before the passphrase is read, so an unsealed body gets this message even when no
  // passphrase is set.
  if (backup::blob_format(body) != backup::BlobFormat::passphrase)
    return util::err("服务器上的配置未加密，可能并非本机推送，未导入；请重新推送，或将该文件用“导入配置包”导入");
  auto passphrase = backup_passphrase(st, "此配置由备份密码加密，请先在账号页设置备份密码");
  if (!passphrase.ok()) return std::move(passphrase).take_error();
  auto plain = backup::decrypt_with_passphrase(*passphrase, body);
  // A body that fails to decrypt ends here, so the current configuration is not touched by the
  // import.
  if (!plain.ok()) return util::err(plain.error().message);
  return import_profile_text(app, st, plain.value());
}

// Built only for a 2xx status; error is then an explicit null, and failures travel as the error
// side of Answer instead.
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
  // Judged on the same method, address and credentials that send will use, and before it, so a
  // refused request never goes out.
  if (auto refused = bundle_sync::refuse_plain_credentials({"GET", place->url, place->credentials, {}, {}}))
    return util::err(*refused);
  auto reply = send(st, "GET", *place, {}, std::nullopt);
  if (!reply.ok()) return util::err("拉取失败: " + reply.error());
  // Tested ahead of the general check, which would otherwise report a 404 as a bare status instead
  // of saying that nothing is stored yet.
  if (reply->status == 404) return util::err("云端还没有配置数据");
  if (!is_2xx(reply->status)) return util::err("云端返回 " + platform::http_status_text(reply->status));
  return import_sealed(app, st, reply->body);
}

Answer cloud_push_profile(AppState& st) {
  auto place = cloud_sync_settings(st);
  if (!place.ok()) return util::err(place.error());
  // Placed before sealing, so a refused request costs neither a passphrase read nor a package
  // build.
  if (auto refused = bundle_sync::refuse_plain_credentials({"PUT", place->url, place->credentials, {}, {}}))
    return util::err(*refused);
  auto text = sealed_package(st);
  if (!text.ok()) return util::err(text.error());
  // The cloud upload names text/plain as its content type; the WebDAV upload passes none.
  auto reply = send(st, "PUT", *place, std::move(text).value(), "text/plain");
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
  // Unlike the cloud pull, a 404 has no text of its own here and is reported like any other status
  // outside 2xx.
  if (!is_2xx(reply->status)) return util::err("WebDAV 服务器返回 " + platform::http_status_text(reply->status));
  return import_sealed(app, st, reply->body);
}

Answer webdav_push_profile(AppState& st) {
  auto place = webdav_settings(st);
  if (!place.ok()) return util::err(place.error());
  if (auto refused = bundle_sync::refuse_plain_credentials({"PUT", place->url, place->credentials, {}, {}}))
    return util::err(*refused);
  auto text = sealed_package(st);
  if (!text.ok()) return util::err(text.error());
  auto reply = send(st, "PUT", *place, std::move(text).value(), std::nullopt);
  if (!reply.ok()) return util::err("上传失败: " + reply.error());
  // Success leaves here, so everything below only builds the failure text.
  if (is_2xx(reply->status)) return push_result(reply->status);
  std::string message = "WebDAV 服务器返回 HTTP " + std::to_string(reply->status);
  // WebDAV servers answer 409 to a PUT whose parent collection is missing. So 404 and 409 get the
  // hint to create the path first, while a 403 gives only the status.
  if (reply->status == 404 || reply->status == 409) message += "（父目录不存在，请在 WebDAV 上先创建路径）";
  return util::err(message);
}

}  // namespace

// The arg list must follow the handler's parameter order, since the table passes the taken values
// by position. Pulls also take the app handle, which the import needs; pushes need only the state.
// All four are registered as blocking, with the same prefix for a failure of the blocking stage.
void register_bundle_sync_commands(CommandTable& t) {
  t.add_blocking("cloud_pull_profile", "内部错误: ", cloud_pull_profile, arg::app(), arg::state());
  t.add_blocking("cloud_push_profile", "内部错误: ", cloud_push_profile, arg::state());
  t.add_blocking("webdav_pull_profile", "内部错误: ", webdav_pull_profile, arg::app(), arg::state());
  t.add_blocking("webdav_push_profile", "内部错误: ", webdav_push_profile, arg::state());
}

}  // namespace zephlin::commands::template_package
