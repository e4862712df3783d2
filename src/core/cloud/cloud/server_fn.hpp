#pragma once
// The account web site's server functions: POSTs whose argument and answer are written in a tagged
// node format, each JSON value wrapped in an object naming its kind.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/cloud/cloud/cloud_client.hpp"
#include "core/cloud/cloud/cloud_error.hpp"
#include "core/cloud/cloud/plan_records.hpp"
#include "util/json.hpp"

namespace zephlin::cloud {

using NodeTable = std::map<std::uint64_t, util::Json>;

util::Json encode_node(const util::Json& value, std::uint32_t& counter);
// Never fails: what it does not know decodes to null.
util::Json decode_node(const util::Json& node, NodeTable& table);
// The first error text of a raw reply, depth first.
std::optional<std::string> find_error_message(const util::Json& reply);
// The whole request body for an argument.
std::string server_fn_body(const util::Json& argument);

CloudResult<util::Json> call_server_fn(const Client& client, const std::string& function_id,
                                       const std::optional<std::string>& bearer, const util::Json& argument);

struct GuestIdentity {
  std::string token;
  std::string recovery_code;
};

CloudResult<AnonOverview> anon_overview(const Client& client, const std::string& guest_token);
CloudResult<GuestIdentity> anon_create(const Client& client, const std::string& captcha_token);
CloudResult<std::string> create_pair_code(const Client& client, const std::string& guest_token);
CloudResult<std::string> anon_recover(const Client& client, const std::string& recovery_code);
CloudResult<std::string> create_account_pair_code(const Client& client, const std::string& access_token);

}  // namespace zephlin::cloud
