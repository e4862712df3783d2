/*
 * Builds cloud requests with shared limits, sends them and turns transport failures and bad
 * replies into CloudErrors. make_request and send_json are the common base; auth_request,
 * rest_call and rest_request add the headers and address of their service and interpret the
 * answer. parse_session extracts the sign-in data from a reply, and rest_filter_id checks an id
 * before it enters a query. Apart from the constant message table nothing is kept between calls.
 */
#include "core/cloud/cloud/transport.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <map>

#include "core/cloud/cloud/json_reply.hpp"
#include "util/json_member.hpp"
#include "util/text/url.hpp"

namespace zephlin::cloud {

using util::Json;

CloudError error(std::string_view code, std::string_view message) {
  return CloudError{std::string(code), std::string(message)};
}

// Headers and body are left to the caller; the limits are set here so that no request goes out
// without them.
platform::HttpRequest make_request(const Client& client, std::string method, std::string url) {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = kRequestTimeout;
  r.connect_timeout = kRequestTimeout;
  r.max_body_bytes = kMaxReplyBytes;
  r.policy = client.policy;
  return r;
}

// An HTTP error status is not a failure here: a 500 comes back as an ok result, and the caller has
// to look at success(). The client's http pointer must be set.
CloudResult<JsonReply> send_json(const Client& client, const platform::HttpRequest& req, std::string_view service) {
  auto res = client.http->send(req);
  if (!res.ok()) {
    // A head without its whole body: the service answered, but its reply did not arrive whole.
    if (res.response.status > 0)
      return error("network", "读取" + std::string(service) + "响应失败: " + res.error->message);
    return error("network", "无法连接" + std::string(service) + "服务: " + res.error->message);
  }
  JsonReply reply;
  reply.status = res.response.status;
  // A body that does not parse is only noted, because the callers differ: auth_request refuses it,
  // rest_call goes on with null.
  auto parsed = util::parse_json(res.response.body);
  if (parsed.ok()) reply.json = std::move(parsed).value();
  else reply.parse_error = parsed.error();
  return reply;
}

namespace {

const std::map<std::string, std::string, std::less<>>& auth_messages() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"otp_expired", "验证码已过期，请重新发送"},
      {"otp_disabled", "验证码已过期，请重新发送"},
      {"email_exists", "该邮箱已注册，请直接登录"},
      {"user_already_exists", "该邮箱已注册，请直接登录"},
      {"invalid_grant", "邮箱或密码错误"},
      {"invalid_credentials", "邮箱或密码错误"},
      {"weak_password", "密码强度不足（至少 6 位）"},
      {"user_not_found", "账号不存在，请先注册"},
      {"signup_disabled", "注册已关闭"},
      {"email_not_confirmed", "邮箱尚未验证，请先到邮箱点击确认链接（或改用邮箱验证码登录）"},
      {"over_request_rate_limit", "请求过于频繁，请稍后再试"},
      {"over_email_send_rate_limit", "请求过于频繁，请稍后再试"},
  };
  return m;
}

// The first of keys present in o, or null.
const Json* first_present(const Json& o, std::initializer_list<const char*> keys) {
  // A member that is present but null ends the search too: with
  // {"msg":null,"error_description":"x"} the null is returned, and the text "x" is not used.
  if (!o.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = o.find(k);
    if (it != o.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

// Picks a code first and then the message, where a text from the table wins over the service's
// own. {"code":400,"msg":"Bad"} gives code "400" with "Bad", while {"error_code":"otp_expired"}
// gives the table's text whatever msg says.
CloudError auth_error_from_reply(const Json& reply) {
  std::string code;
  bool have = false;
  if (const Json* c = first_present(reply, {"error_code", "code"})) {
    if (c->is_string()) {
      code = c->get<std::string>();
      // Integers become decimal text; an unsigned value above INT64_MAX is left out because it
      // would not fit the signed type.
      have = true;
    } else if (c->is_number_integer() && !(c->is_number_unsigned() && c->get<std::uint64_t>() > INT64_MAX)) {
      code = std::to_string(c->get<std::int64_t>());
      have = true;
    }
  }
  // The flag, not an empty code, decides this: an error_code of "" counts as found, skips the
  // error member and becomes "auth_error" below.
  if (!have) {
    code = util::text_member_or(reply, "error", "auth_error");
  }
  std::string service;
  if (const Json* m = first_present(reply, {"msg", "error_description"}); m && m->is_string())
    service = m->get<std::string>();
  if (code.empty()) code = "auth_error";
  const auto& table = auth_messages();
  if (auto it = table.find(code); it != table.end()) return error(code, it->second);
  return error(code, service.empty() ? "认证失败，请稍后重试" : service);
}

CloudResult<Json> auth_request(const Client& client, std::string_view path, const Json& body,
                               const std::optional<std::string>& bearer) {
  auto req = make_request(client, "POST", client.endpoints.backend_base + std::string(path));
  req.headers.emplace_back("apikey", client.endpoints.anon_key);
  req.headers.emplace_back("content-type", "application/json");
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
  req.body = util::dump_compact(body);
  auto reply = send_json(client, req, "认证");
  if (!reply.ok()) return reply.error();
  // Authentication replies must be JSON whatever their status, since both the success value and
  // the error are read from the body.
  if (!reply->json) return error("bad_response", "认证响应格式异常: " + reply->parse_error);
  if (reply->success()) return std::move(*reply->json);
  return auth_error_from_reply(*reply->json);
}

CloudResult<Json> rest_call(const Client& client, std::string_view method, std::string_view path,
                            std::string_view bearer, const std::optional<Json>& body) {
  auto req = make_request(client, std::string(method), client.endpoints.backend_base + "/rest/v1" + std::string(path));
  req.headers.emplace_back("apikey", client.endpoints.anon_key);
  req.headers.emplace_back("Authorization", "Bearer " + std::string(bearer));
  // The Prefer header asks the service to send the written row back, which create_snapshot depends
  // on for the new id. Calls without a body, such as reads and deletes, do not need it.
  if (body) {
    req.headers.emplace_back("Prefer", "return=representation");
    req.headers.emplace_back("content-type", "application/json");
    req.body = util::dump_compact(*body);
  }
  auto reply = send_json(client, req);
  if (!reply.ok()) return reply.error();
  // A success may have no JSON body, so that becomes null and not an error.
  Json value = std::move(reply->json).value_or(Json());
  if (reply->success()) return value;
  // Stays empty when the first member found is no string. A 404 with {"message":"x"} ends the
  // user's text with "404: x".
  std::string text;
  if (const Json* m = first_present(value, {"message", "hint", "details"}); m && m->is_string())
    text = m->get<std::string>();
  return error("rest_error", "云端备份操作失败" + std::to_string(reply->status) + ": " + text);
}

CloudResult<Json> rest_request(const Client& client, std::string_view access_token, std::string_view user_id) {
  auto id = rest_filter_id(user_id);
  if (!id) return error("bad_token", "会话令牌异常，请重新登录");
  auto req = make_request(client, "GET",
                          client.endpoints.backend_base + "/rest/v1/profiles?id=eq." + *id +
                              "&select=email,display_name,plan,account_role,created_at");
  req.headers.emplace_back("apikey", client.endpoints.anon_key);
  req.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  auto reply = send_json(client, req);
  if (!reply.ok()) return reply.error();
  if (!reply->json) return error("bad_response", "账号属性响应异常: " + reply->parse_error);
  Json v = std::move(*reply->json);
  // A filtered read answers with a list of rows, so the first row is unwrapped. An empty list is
  // returned as it is, and the caller must be ready for a value that is no object.
  if (v.is_array() && !v.empty()) return Json(v[0]);
  return v;
}

// Only the access token is required; the other fields are left empty when the reply lacks them.
CloudResult<CloudSession> parse_session(const Json& reply) {
  auto str = [&](const char* pointer) {
    if (!reply.is_object()) return std::string();
    const Json::json_pointer p(pointer);
    // Tested first because at() throws when the pointer leads nowhere, for example when there is
    // no user object.
    if (!reply.contains(p)) return std::string();
    return util::text_or(reply.at(p));
  };
  CloudSession s;
  s.access_token = str("/access_token");
  if (s.access_token.empty()) return error("no_session", "登录成功但未返回会话，请重试");
  s.refresh_token = str("/refresh_token");
  s.user_id = str("/user/id");
  s.email = str("/user/email");
  return s;
}

// Accepts only the UUID layout of 36 characters: hyphens at positions 8, 13, 18 and 23 counted
// from 0, hex digits elsewhere. This keeps characters such as & and = from altering the query the
// id is pasted into.
std::optional<std::string> rest_filter_id(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because isxdigit is undefined for negative char values.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return util::text::percent_encode(id, util::text::PercentEncodeSet::component);
}

}  // namespace zephlin::cloud
