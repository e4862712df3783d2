#pragma once
// Requests to the account back end's authentication service and REST tables, and the session an
// authentication reply carries.
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/cloud/cloud_client.hpp"
#include "core/cloud/cloud/cloud_error.hpp"
#include "util/json.hpp"

namespace zephlin::cloud {

struct CloudSession {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
  std::string email;
};

// The message of an authentication failure for its code text and the service's own text.
CloudError auth_error_from_reply(const util::Json& reply);

// POST base + path with the anon key; an error reply goes through the auth error table.
CloudResult<util::Json> auth_request(const Client& client, std::string_view path, const util::Json& body,
                                     const std::optional<std::string>& bearer);
// One request to base + "/rest/v1" + path. A 2xx reply that is not JSON gives null.
CloudResult<util::Json> rest_call(const Client& client, std::string_view method, std::string_view path,
                                  std::string_view bearer, const std::optional<util::Json>& body);
// The profile row of the account; an error reply's object comes back as the value.
CloudResult<util::Json> rest_request(const Client& client, std::string_view access_token, std::string_view user_id);
CloudResult<CloudSession> parse_session(const util::Json& reply);

// Ids that go into a REST filter: a UUID in its usual hyphenated form, percent-encoded for the query.
std::optional<std::string> rest_filter_id(std::string_view id);

}  // namespace zephlin::cloud
