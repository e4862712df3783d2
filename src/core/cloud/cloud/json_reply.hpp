#pragma once
// Sending a cloud request and reading its reply as JSON, for the callers of the back end and site.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/cloud/cloud_client.hpp"
#include "core/cloud/cloud/cloud_error.hpp"
#include "util/json.hpp"

namespace zephlin::cloud {

// A reply of the cloud: its status, and its body as JSON (nothing, and parse_error saying why, when
// the body is no JSON).
struct JsonReply {
  int status = 0;
  std::optional<util::Json> json;
  std::string parse_error;
  bool success() const { return status >= 200 && status <= 299; }
};

// Sends req and reads the reply's body. Not reaching the service, or a reply cut off, is a "network"
// error naming `service` ("云端" for the REST tables and the site, "认证" for authentication).
CloudResult<JsonReply> send_json(const Client& client, const platform::HttpRequest& req,
                                 std::string_view service = "云端");

}  // namespace zephlin::cloud
