#pragma once
// The test send of an alert channel. Only a webhook can be sent to today; a channel is reported as
// delivered only once its endpoint took the message.
#include <string>

namespace zephlin::platform {
class HttpClient;
}

namespace zephlin::alerts {

struct SendOutcome {
  bool delivered = false;
  std::string detail;
};

// type "webhook": config is the http(s) address, or a JSON object with "url"; the test message is
// POSTed there as JSON and any 2xx answer counts as delivered. http may be null (nothing is sent).
SendOutcome send_test_alert(platform::HttpClient* http, const std::string& type, const std::string& config);

}  // namespace zephlin::alerts
