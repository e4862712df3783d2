#include "core/cloud/auth/guest_identity.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/cloud/cloud/server_fn.hpp"
#include "util/sleeper.hpp"
#include "util/text/url.hpp"

namespace zephlin::auth {

namespace {

// "scheme://host[:port]", the port only when it is not the scheme's own; none for an address
// without a host.
std::optional<std::string> origin_of(const util::text::Url& u) {
  if (!u.host || u.host->empty()) return std::nullopt;
  std::string o = u.scheme + "://" + *u.host;
  if (u.port) o += ":" + std::to_string(*u.port);
  return o;
}

std::optional<std::string> origin_of(std::string_view address) {
  auto u = util::text::parse_url(address);
  if (!u.ok()) return std::nullopt;
  return origin_of(u.value());
}

// The first word of the check's window decides; later ones are dropped.
struct TokenChannel {
  std::mutex m;
  bool said = false;
  std::optional<std::string> token;
  void send(std::optional<std::string> t) {
    std::lock_guard g(m);
    if (said) return;
    said = true;
    token = std::move(t);
  }
  std::optional<std::optional<std::string>> received() {
    std::lock_guard g(m);
    if (!said) return std::nullopt;
    return token;
  }
};

}  // namespace

CaptchaNavigation captcha_navigation(std::string_view address, const CaptchaOrigins& origins) {
  CaptchaNavigation n;
  // Frames start blank; nothing is fetched for them.
  if (address == "about:blank" || address == "about:srcdoc") {
    n.allow = true;
    return n;
  }
  auto u = util::text::parse_url(address);
  if (!u.ok()) return n;
  const auto origin = origin_of(u.value());
  if (!origin) return n;
  const auto site = origin_of(origins.site);
  if (address.find(kCaptchaMarker) != std::string_view::npos) {
    if (!site || *origin != *site || u->path != "/" + std::string(kCaptchaMarker)) return n;
    n.hand_back = true;
    if (u->query) {
      for (auto& [k, v] : util::text::parse_form_urlencoded(*u->query)) {
        if (k == "token") {
          n.token = v;
          break;
        }
      }
    }
    return n;
  }
  const auto captcha = origin_of(origins.captcha);
  n.allow = (site && *origin == *site) || (captcha && *origin == *captcha);
  return n;
}

std::string captcha_hook_script(std::string_view site_origin) {
  const std::string marker = nlohmann::json(std::string(site_origin) + "/" + std::string(kCaptchaMarker) + "?token=").dump();
  return "(function () {\n"
         "  var marker = " + marker + ";\n"
         "  function hook() {\n"
         "    var t = window.turnstile;\n"
         "    if (!t || t.__zephlin) return;\n"
         "    t.__zephlin = true;\n"
         "    var render = t.render.bind(t);\n"
         "    t.render = function (el, options) {\n"
         "      var o = Object.assign({}, options || {});\n"
         "      var own = o.callback;\n"
         "      o.callback = function (token) {\n"
         "        if (typeof own === 'function') { try { own(token); } catch (e) {} }\n"
         "        window.location.href = marker + encodeURIComponent(token);\n"
         "      };\n"
         "      return render(el, o);\n"
         "    };\n"
         "  }\n"
         "  var started = Date.now();\n"
         "  var timer = setInterval(function () {\n"
         "    if (Date.now() - started >= 120000) { clearInterval(timer); return; }\n"
         "    hook();\n"
         "  }, 150);\n"
         "})();\n";
}

util::Result<std::optional<std::string>> captcha_token(const util::Clock& clock, const CaptchaCheck& check) {
  const std::string page = check.origins.site + "/account";
  auto parsed = util::text::parse_url(page);
  if (!parsed.ok() || parsed->scheme.empty()) return util::err("bad url");
  if (!check.window) return util::err("无法打开验证窗口: 没有桌面窗口");
  auto channel = std::make_shared<TokenChannel>();
  platform::CaptchaWindowOptions options;
  options.label = kCaptchaLabel;
  options.url = parsed->href();
  options.title = "人机验证 · Zephlin";
  options.width = 480;
  options.height = 680;
  options.resizable = true;
  options.init_script = captcha_hook_script(check.origins.site);
  const CaptchaOrigins origins = check.origins;
  auto opened = check.window->open(
      options,
      [channel, origins](const std::string& url) {
        const CaptchaNavigation n = captcha_navigation(url, origins);
        if (n.hand_back) channel->send(n.token);
        return n.allow;
      },
      [channel] { channel->send(std::nullopt); });
  if (!opened.ok()) return util::err("无法打开验证窗口: " + opened.error());
  const auto deadline = clock.now() + check.wait_limit;
  std::optional<std::optional<std::string>> word;
  while (!(word = channel->received()) && clock.now() < deadline) check.sleeper.sleep(check.poll_pause);
  // Its own end is the window's next word, which nobody reads any more.
  (void)check.window->close(kCaptchaLabel);
  if (!word) return std::optional<std::string>();
  return *word;
}

zephlin::cloud::CloudResult<CreatedGuest> create_guest(const Account& account, const std::string& captcha_token,
                                                       const std::string& device_name) {
  auto guest = cloud::anon_create(account.client, captcha_token);
  if (!guest.ok()) return guest.error();
  auto s = bind_guest(account, guest->token, guest->recovery_code, device_name);
  if (!s.ok()) return s.error();
  return CreatedGuest{s.value(), guest->recovery_code};
}

}  // namespace zephlin::auth
