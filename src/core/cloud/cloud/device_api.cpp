/*
 * Posts JSON to the site's public device endpoints and turns each answer into a typed record or a
 * CloudError. A call builds its body, device_api_post sends it and separates transport failures,
 * error replies and successes, and read_reply converts the JSON of a success into the record.
 * release_device skips that last step because it needs only the outcome.
 */
#include "core/cloud/cloud/device_api.hpp"

#include <nlohmann/json.hpp>

#include <map>

#include "core/cloud/cloud/json_reply.hpp"
#include "util/rec.hpp"

namespace zephlin::cloud {

using util::Json;

// The reply's own code survives even when the table lacks it: {"error":"x"} gives code "x" with
// the generic text, while a missing or non-string error gives "unknown".
CloudError device_error_from_reply(const Json& reply) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"code_expired", "配对码已过期（10 分钟有效），请重新生成"},
      {"code_not_found", "配对码无效，请核对后重试"},
      {"code_already_used", "配对码已使用，请回账号页重新生成"},
      {"guest_device_limit", "该匿名账号设备已满（2 台），请解绑旧设备或升级正式账号"},
      {"device_limit_reached", "设备数量已达上限，请到web端登录解绑旧设备或升级套餐"},
      {"device_not_found", "设备已在网页端解绑，请重新配对"},
      {"pairing_failed", "云端服务暂时不可用，请稍后重试"},
      {"heartbeat_failed", "云端服务暂时不可用，请稍后重试"},
      {"invalid_request", "请求参数有误"},
  };
  if (reply.is_object()) {
    auto e = reply.find("error");
    if (e != reply.end() && e->is_string()) {
      const std::string& code = e->get_ref<const std::string&>();
      auto it = table.find(code);
      return error(code, it != table.end() ? it->second : "云端返回未知错误");
    }
  }
  return error("unknown", "云端返回未知错误");
}

// The path is joined to the site origin as it stands, so it has to bring its own leading slash.
CloudResult<Json> device_api_post(const Client& client, const std::string& path, const Json& body) {
  auto req = make_request(client, "POST", client.endpoints.site_origin + path);
  req.headers.emplace_back("content-type", "application/json");
  req.body = util::dump_compact(body);
  auto reply = send_json(client, req);
  if (!reply.ok()) return reply.error();
  // A body that is no JSON becomes null instead of a failure, so the status alone decides: an HTML
  // page with status 502 ends as "unknown", and plain text with status 200 is a success holding
  // null.
  Json value = std::move(reply->json).value_or(Json());
  if (reply->success()) return value;
  return device_error_from_reply(value);
}

namespace {
// Takes the result by value so that calls nest directly; an earlier error passes through with its
// code unchanged, and a reply that does not fit the record becomes "bad_response".
template <class T>
CloudResult<T> read_reply(CloudResult<Json> r) {
  if (!r.ok()) return r.error();
  auto rec = util::rec::read_value<T>(r.value());
  if (!rec.ok()) return error("bad_response", "云端响应格式异常: " + rec.error());
  return std::move(rec).value();
}
}  // namespace

CloudResult<ClaimResult> claim_pairing(const Client& client, const std::string& code, const std::string& name,
                                       const std::string& platform, const std::string& client_version,
                                       const std::optional<std::string>& device_public_key) {
  Json body{{"client_version", client_version}, {"code", code}, {"name", name}, {"platform", platform}};
  // Without a key the member is left out of the body, not sent as null.
  if (device_public_key) body["device_public_key"] = *device_public_key;
  return read_reply<ClaimResult>(device_api_post(client, "/api/public/pair/claim", body));
}

CloudResult<HeartbeatResult> heartbeat(const Client& client, const std::string& device_id, const std::string& status,
                                       const std::string& client_version) {
  return read_reply<HeartbeatResult>(device_api_post(
      client, "/api/public/pair/heartbeat",
      Json{{"client_version", client_version}, {"device_id", device_id}, {"status", status}}));
}

CloudResult<StatusResult> device_status(const Client& client, const std::string& device_id) {
  return read_reply<StatusResult>(device_api_post(client, "/api/public/devices/status", Json{{"device_id", device_id}}));
}

CloudStatus release_device(const Client& client, const std::string& device_id,
                           const std::optional<std::string>& device_token) {
  Json body{{"device_id", device_id}};
  if (device_token) body["device_token"] = *device_token;
  auto r = device_api_post(client, "/api/public/pair/release", body);
  if (!r.ok()) return r.error();
  return Done{};
}

}  // namespace zephlin::cloud
