/*
 * Puts results from all the push helpers on one queue, which send() and stream() both consume
 * through next(). That shared step logs the request and picks the answer; the two callers then
 * apply the size cap in their own way. One mutex guards the script, the handler and the log, so a
 * test can queue answers while another thread sends.
 */
#include "support/fake_http_client.hpp"

namespace zephlin::test {

using platform::HttpErrorKind;
using platform::HttpResult;

void FakeHttpClient::push(HttpResult result) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(result));
}

void FakeHttpClient::push_response(int status, std::string body,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  HttpResult r;
  r.response.status = status;
  r.response.reason = std::string(platform::standard_reason_phrase(status));
  r.response.body = std::move(body);
  for (auto& [n, v] : headers) r.response.headers.add(std::move(n), std::move(v));
  push(std::move(r));
}

void FakeHttpClient::push_redirect(int status, std::string target) {
  HttpResult r;
  r.response.status = status;
  r.response.headers.add("Location", target);
  r.response.redirect_url = std::move(target);
  push(std::move(r));
}

void FakeHttpClient::push_error(HttpErrorKind kind, std::string message, std::string subject) {
  HttpResult r;
  r.error = platform::HttpError{kind, std::move(message), std::move(subject)};
  push(std::move(r));
}

void FakeHttpClient::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<platform::HttpRequest> FakeHttpClient::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpClient::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

HttpResult FakeHttpClient::next(const platform::HttpRequest& request) {
  HttpResult r;
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (!script_.empty()) {
      r = std::move(script_.front());
      script_.pop_front();
    } else if (handler_) {
      // Copied here and called after the lock is released, so a handler may itself call push() or
      // requests() without deadlocking.
      handler = handler_;
    } else {
      r.error = platform::HttpError{HttpErrorKind::transfer, "no scripted response", {}};
    }
  }
  if (handler) r = handler(request);
  if (r.response.url.empty()) r.response.url = request.url;
  return r;
}

HttpResult FakeHttpClient::send(const platform::HttpRequest& request) {
  HttpResult r = next(request);
  // A body exactly at the cap passes. With a cap of 10, a 15-byte body comes back cut to 10 bytes
  // together with the too_large error.
  if (r.ok() && request.max_body_bytes && r.response.body.size() > *request.max_body_bytes) {
    r.response.body.resize(*request.max_body_bytes);
    r.error = platform::HttpError{HttpErrorKind::too_large, "response body exceeds the limit", {}};
  }
  return r;
}

HttpResult FakeHttpClient::stream(const platform::HttpRequest& request, const platform::HttpChunkFn& on_chunk) {
  HttpResult r = next(request);
  if (!r.ok()) return r;
  std::string body = std::move(r.response.body);
  r.response.body.clear();
  size_t sent = 0;
  // chunk_size_ must be above zero, or `sent` would never advance. An empty body succeeds without
  // calling on_chunk.
  while (sent < body.size()) {
    size_t n = std::min(chunk_size_, body.size() - sent);
    // Checked before delivery: with 4096-byte chunks, a cap of 5000 and a 6000-byte body, the
    // callback gets 4096 bytes, then the transfer fails.
    if (request.max_body_bytes && sent + n > *request.max_body_bytes) {
      r.error = platform::HttpError{HttpErrorKind::too_large, "response body exceeds the limit", {}};
      return r;
    }
    if (!on_chunk(r.response, std::string_view(body).substr(sent, n))) {
      r.error = platform::HttpError{HttpErrorKind::cancelled, "transfer cancelled", {}};
      return r;
    }
    sent += n;
  }
  return r;
}

}  // namespace zephlin::test
