#pragma once
// An HttpClient that answers from a script and records every request.
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/http_client.hpp"

namespace zephlin::test {

class FakeHttpClient : public platform::HttpClient {
 public:
  using Handler = std::function<platform::HttpResult(const platform::HttpRequest&)>;

  // Scripted results are handed out in order; after them the handler answers, if one is set;
  // otherwise a request fails with kind transfer and "no scripted response".
  void push(platform::HttpResult result);
  void push_response(int status, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {});
  // A 3xx answer whose redirect target is already resolved, as the real client hands it back.
  void push_redirect(int status, std::string target);
  void push_error(platform::HttpErrorKind kind, std::string message, std::string subject = {});
  void set_handler(Handler handler);

  std::vector<platform::HttpRequest> requests() const;
  size_t request_count() const;

  // Applies the request's size cap to the scripted body the way the real client does.
  platform::HttpResult send(const platform::HttpRequest& request) override;
  // Hands the scripted body over in chunks of chunk_size bytes.
  platform::HttpResult stream(const platform::HttpRequest& request, const platform::HttpChunkFn& on_chunk) override;
  void set_chunk_size(size_t n) { chunk_size_ = n; }

 private:
  platform::HttpResult next(const platform::HttpRequest& request);

  mutable std::mutex mu_;
  std::deque<platform::HttpResult> script_;
  Handler handler_;
  std::vector<platform::HttpRequest> requests_;
  size_t chunk_size_ = 4096;
};

}  // namespace zephlin::test
