/*
 * Sends one test message for an alert channel and returns the outcome with a text to show. Only
 * the webhook type goes out over HTTP; the others return a failure text at once. The address and
 * the client are checked before the request is built.
 */
#include "core/automation/alerts/alerts.hpp"

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"

namespace zephlin::alerts {
namespace {

// Accepts either a JSON object with a text "url" or the bare address. Parsing without exceptions
// gives a discarded value for plain text, so the object test fails and the config itself is
// returned.
std::string webhook_url(const std::string& config) {
  auto j = nlohmann::json::parse(config, nullptr, false);
  if (j.is_object() && j.contains("url") && j["url"].is_string()) return j["url"].get<std::string>();
  return config;
}

bool is_web_address(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

SendOutcome send_test_alert(platform::HttpClient* http, const std::string& type, const std::string& config) {
  if (type != "webhook") {
    if (type == "telegram") return {false, "Telegram 消息未送达: 暂不支持发送"};
    if (type == "bark") return {false, "Bark 通知未送达: 暂不支持发送"};
    return {false, "系统通知未送达: 暂不支持发送"};
  }
  const std::string url = webhook_url(config);
  if (!is_web_address(url)) return {false, "Webhook 未送达: 地址须以 http:// 或 https:// 开头"};
  if (!http) return {false, "Webhook 未送达: 无可用的 HTTP 客户端"};
  platform::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = nlohmann::json{{"source", "zephlin"}, {"text", "Zephlin 测试告警"}}.dump();
  r.timeout = std::chrono::milliseconds(10000);
  r.max_body_bytes = 64 * 1024;
  // The user names the address, which may be a server on the home network.
  r.policy = platform::HostPolicy::user_servers();
  const auto res = http->send(r);
  if (!res.ok()) return {false, "Webhook 未送达: " + res.error->message};
  const int status = res.response.status;
  // Success is the whole 2xx range: 204 counts as delivered, while 404 is reported with its
  // number.
  if (status < 200 || status > 299) return {false, "Webhook 未送达: 返回 " + std::to_string(status)};
  return {true, "Webhook 已送达"};
}

}  // namespace zephlin::alerts
