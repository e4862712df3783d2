/*
 * Downloads remote rule sets under a host policy and a size cap. fetch rewrites the address,
 * checks scheme and host, sends the request and turns the outcome into either the body or a
 * message for the user. download_srs_file is the quieter variant: it saves a compiled set straight
 * to disk and reports only true or false. download_builtin_geosite calls it up to twice for the
 * same target file. count_entries works on a body alone, without the network.
 */
#include "core/rulesets/ruleset_download/download.hpp"


#include "core/rulesets/builtin_rulesets/builtin_rulesets.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/subscriptions/subscription_download/download.hpp"
#include "platform/redirects.hpp"
#include "util/store_file.hpp"
#include "util/text/unicode.hpp"
#include "util/text/url.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::ruleset_download {

namespace {

// The 30 s of kTimeout reach this as 30000, giving "Operation timed out after 30000 milliseconds".
std::string timeout_text(std::chrono::milliseconds total) {
  return "Operation timed out after " + std::to_string(total.count()) + " milliseconds";
}

// The download host test, and whatever the policy refuses on the host text before any request leaves.
bool refused_host(std::string_view host, const platform::HostPolicy& policy) {
  return subscription_download::refused_download_host(host, policy) || !policy.allows_host_text(host);
}

}  // namespace

std::string geosite_cn_url() { return std::string(endpoints::kGeositeRuleSetBase) + "/geosite-cn.srs"; }

util::Result<std::string> fetch(platform::HttpClient& client, std::string_view url_text, const Route& route) {
  // Rewriting comes before parsing so that the scheme and host checks see the address that is
  // really requested.
  const std::string rewritten = builtin_rulesets::to_singbox_ruleset_url(std::string(url_text));
  auto url = util::text::parse_url(rewritten);
  if (!url) return util::err("无效的 URL: " + url.error());
  if (url->scheme != "http" && url->scheme != "https")
    return util::err("不支持的协议: " + url->scheme + "，仅允许 http/https");
  std::string host = url->host_text();
  if (refused_host(host, route.policy)) return util::err("禁止访问内网地址: " + host);

  const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);
  platform::HttpRequest req;
  req.url = url->href();
  req.user_agent = std::string(kUserAgent);
  req.max_body_bytes = kBodyLimit;
  // The cap counts the bytes as sent: no transparent decompression behind it.
  req.accept_compressed = false;
  req.policy = route.policy;
  if (route.local_proxy_port) req.proxy = subscription_download::local_proxy_url(*route.local_proxy_port);
  // The first host was checked above; the callback puts redirect targets through the same
  // refused_host test. Without it a public address could redirect to a host that is refused when
  // given directly.
  const platform::Redirected sent =
      platform::send_following_redirects(client, std::move(req), host, total,
                                         kMaxRedirects, [&](std::string_view h) { return refused_host(h, route.policy); });
  switch (sent.stop) {
    case platform::RedirectStop::none: break;
    case platform::RedirectStop::timed_out: return util::err(ruleset_store::fetch_error_text(timeout_text(total)));
    case platform::RedirectStop::too_many:
      return util::err(
          ruleset_store::fetch_error_text("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"));
    case platform::RedirectStop::bad_target: return util::err(ruleset_store::fetch_error_text(sent.detail));
    case platform::RedirectStop::refused_target: return util::err("重定向到内网地址被拒绝: " + sent.detail);
  }
  const platform::HttpResult& r = sent.result;
  const platform::HttpResponse& res = r.response;
  if (!r.ok()) {
    if (auto why = platform::shared_failure(sent, kTooLarge)) return util::err(*why);
    // No head yet: the request failed. A head but a broken body: the read failed.
    if (res.status == 0) return util::err(ruleset_store::fetch_error_text(r.error->message));
    // The head arrived but the body broke off. A status outside 200 to 299 tells more than the
    // read error, so a 404 with a cut body is reported as the 404.
    if (res.status < 200 || res.status > 299) return util::err(platform::http_status_text(res.status));
    return util::err(r.error->message);
  }
  if (res.status < 200 || res.status > 299) return util::err(platform::http_status_text(res.status));
  if (res.body.size() > kBodyLimit) return util::err(std::string(kTooLarge));
  return res.body;
}

std::uint64_t count_entries(std::string_view body) {
  // A compiled set is not parsed; its size gives an estimate. 1000 bytes give 20, and 30 bytes
  // give 0, which is raised to 1.
  if (body.size() >= 3 && body.starts_with("SRS")) return std::max<std::uint64_t>(1, body.size() / kCompiledBytesPerEntry);
  // Holds the lossy copy that view may point into, so it has to live as long as the loop below.
  std::string text;
  std::string_view view = body;
  if (!util::text::is_valid_utf8(body)) {
    text = util::text::utf8_lossy(body);
    view = text;
  }
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = view.find('\n', pos);
    std::string_view piece = nl == std::string_view::npos ? view.substr(pos) : view.substr(pos, nl - pos);
    // The trim test comes first because front() on an empty piece is undefined. "a\n#b\n\n #c\n"
    // counts 2: "a" and " #c", whose first character is a space.
    if (!util::text::trim(piece).empty() && piece.front() != '#') ++n;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return n;
}

bool download_srs_file(platform::HttpClient& client, std::string_view url, const std::optional<std::string>& proxy,
                       const std::filesystem::path& destination, const platform::HostPolicy& policy) {
  // Unlike in fetch, the address is sent as given, without the rewrite, so it must already name a
  // compiled set.
  platform::HttpRequest req;
  req.url = std::string(url);
  req.max_body_bytes = kBodyLimit;
  req.policy = policy;
  req.proxy = proxy;
  // The usual client limit of ten redirects; the policy checks each target when it is sent.
  const platform::Redirected sent = platform::send_following_redirects(
      client, std::move(req), "", std::chrono::duration_cast<std::chrono::milliseconds>(kGeoSiteTimeout), 10,
      [](std::string_view) { return false; });
  if (sent.stop != platform::RedirectStop::none || !sent.result.ok()) return false;
  const platform::HttpResponse& res = sent.result.response;
  if (res.status < 200 || res.status > 299) return false;
  // A server may answer 200 with an error page; this test keeps such a body off the disk. The
  // checks all precede the write, so a failed download leaves destination as it was.
  if (res.body.size() < 3 || !res.body.starts_with("SRS")) return false;
  return util::store_file::write_bytes(destination, res.body, 0644).ok();
}

// Nothing is returned: when both tries fail, the caller is not told and a file already there
// remains.
void download_builtin_geosite(platform::HttpClient& client, const std::filesystem::path& data_dir,
                              std::uint16_t mixed_port, const std::string& url, const platform::HostPolicy& policy) {
  namespace fs = std::filesystem;
  const fs::path folder = data_dir / ruleset_store::RULESETS_DIR;
  // A folder that cannot be made fails the write below as well; the built-in copy stays in use.
  (void)util::store_file::make_private_folder(folder);
  const fs::path target = folder / "geosite-cn.srs";
  // Each try replaces the file whole or not at all.
  if (!download_srs_file(client, url, subscription_download::local_proxy_url(mixed_port), target, policy))
    download_srs_file(client, url, std::nullopt, target, policy);
}

}  // namespace zephlin::ruleset_download
