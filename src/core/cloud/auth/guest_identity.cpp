#include "core/cloud/auth/guest_identity.hpp"

#include "core/cloud/cloud/server_fn.hpp"
#include "util/text/url.hpp"

namespace zephlin::auth {

CaptchaNavigation captcha_token_from_url(std::string_view address) {
  CaptchaNavigation n;
  if (address.find(kCaptchaMarker) == std::string_view::npos) return n;
  n.stop = true;
  auto q = address.find('?');
  if (q == std::string_view::npos) return n;
  std::string_view query = address.substr(q + 1);
  query = query.substr(0, query.find('#'));
  for (auto& [k, v] : util::text::parse_form_urlencoded(query)) {
    if (k == "token") {
      n.token = v;
      break;
    }
  }
  return n;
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
