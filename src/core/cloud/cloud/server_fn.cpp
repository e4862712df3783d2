/*
 * Calls the site's server functions by wrapping an argument in tagged nodes and unwrapping the
 * tagged answer into plain JSON. server_fn_body builds the request through encode_node,
 * call_server_fn sends it, and decode_node reads the answer, while find_error_message searches the
 * undecoded reply for an error text. The functions after them choose the endpoint id and the
 * argument, then check the members they need. The recursion passes its state by reference: a
 * counter when encoding and a NodeTable when decoding.
 */
#include "core/cloud/cloud/server_fn.hpp"

#include <nlohmann/json.hpp>

#include "core/cloud/cloud/json_reply.hpp"
#include "util/json_member.hpp"
#include "util/rec.hpp"

namespace zephlin::cloud {

using util::Json;

// The member "t" names the kind: 0 number, 1 string, 2 constant, 9 array, 10 object. Constants
// share one kind and differ in "s": 0 is null, 2 is true, 3 is false. An object keeps its keys and
// values in two parallel lists, so {"a":true} has k ["a"] and v [{"s":2,"t":2}].
Json encode_node(const Json& value, std::uint32_t& counter) {
  ++counter;
  if (value.is_null()) return Json{{"s", 0}, {"t", 2}};
  if (value.is_boolean()) return Json{{"s", value.get<bool>() ? 2 : 3}, {"t", 2}};
  if (value.is_number()) return Json{{"i", counter}, {"s", value}, {"t", 0}};
  if (value.is_string()) return Json{{"i", counter}, {"s", value}, {"t", 1}};
  if (value.is_array()) {
    Json members = Json::array();
    for (const auto& m : value) members.push_back(encode_node(m, counter));
    return Json{{"a", std::move(members)}, {"i", counter}, {"o", 0}, {"t", 9}};
  }
  Json keys = Json::array(), values = Json::array();
  for (auto it = value.begin(); it != value.end(); ++it) {
    keys.push_back(it.key());
    values.push_back(encode_node(it.value(), counter));
  }
  return Json{{"i", counter}, {"o", 0}, {"p", Json{{"k", std::move(keys)}, {"v", std::move(values)}}}, {"t", 10}};
}

namespace {

// A non-negative integer member, or none.
std::optional<std::uint64_t> index_of(const Json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The JSON library can hold a non-negative integer as a signed value too, for instance one built
  // from an int, so the sign is tested here; a float such as 1.0 gives none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A node without a usable id is not recorded, and a later node with the same id replaces the
// earlier one.
void register_node(const Json& node, NodeTable& table, const Json& value) {
  if (auto id = index_of(node, "i")) table[*id] = value;
}

}  // namespace

// One table must serve the whole reply, because a node of kind 4 stands for an array or object
// decoded earlier. A reference to an id not yet recorded decodes to null.
Json decode_node(const Json& node, NodeTable& table) {
  if (!node.is_object()) return nullptr;
  // A node without a readable tag is handled as kind 0, so {"s":5} decodes to 5.
  const std::uint64_t t = index_of(node, "t").value_or(0);
  auto s = node.find("s");
  switch (t) {
    case 0:
    case 1: return s != node.end() ? *s : Json();
    case 2:
      if (s != node.end() && s->is_number_integer()) {
        if (*s == 2) return true;
        if (*s == 3) return false;
      }
      return nullptr;
    case 3: return util::text_member_or(node, "s", "0");
    case 4: {
      auto it = table.find(index_of(node, "i").value_or(0));
      return it != table.end() ? it->second : Json();
    }
    case 9: {
      Json out = Json::array();
      auto a = node.find("a");
      if (a != node.end() && a->is_array())
        for (const auto& m : *a) out.push_back(decode_node(m, table));
      // Recorded only once its members are in, since the table stores a copy; a reference from
      // inside the array to the array itself therefore finds nothing.
      register_node(node, table, out);
      return out;
    }
    case 10:
    case 11: {
      Json out = Json::object();
      auto p = node.find("p");
      if (p != node.end() && p->is_object()) {
        auto k = p->find("k"), v = p->find("v");
        if (k != p->end() && v != p->end() && k->is_array() && v->is_array()) {
          // The shorter list sets the limit, so three keys with two values give two members and
          // neither list is read past its end.
          const std::size_t n = std::min(k->size(), v->size());
          for (std::size_t i = 0; i < n; ++i) {
            // A key that is no string drops its pair only; a repeated key keeps the last value.
            if (!(*k)[i].is_string()) continue;
            out[(*k)[i].get<std::string>()] = decode_node((*v)[i], table);
          }
        }
      }
      register_node(node, table, out);
      return out;
    }
    default: return nullptr;
  }
}

// Works on the raw reply because decode_node has no case for kind 25 and would lose the text. A
// node {"t":25,"s":{"message":{"t":1,"s":"no"}}} yields "no"; one without such a text ends its own
// branch, and the search goes on with the siblings.
std::optional<std::string> find_error_message(const Json& reply) {
  if (reply.is_array()) {
    for (const auto& m : reply)
      if (auto hit = find_error_message(m)) return hit;
    return std::nullopt;
  }
  if (!reply.is_object()) return std::nullopt;
  if (index_of(reply, "t") == 25u) {
    const Json::json_pointer p("/s/message/s");
    if (reply.contains(p) && reply.at(p).is_string()) return reply.at(p).get<std::string>();
    return std::nullopt;
  }
  for (auto it = reply.begin(); it != reply.end(); ++it)
    if (auto hit = find_error_message(it.value())) return hit;
  return std::nullopt;
}

// The wrapper is the node form of {"data": argument} and takes id 0. The counter is raised before
// it is used, so no node of the argument gets that id.
std::string server_fn_body(const Json& argument) {
  std::uint32_t counter = 0;
  Json node = encode_node(argument, counter);
  // Json::array is spelled out so that the lists stay arrays; a bare braced list may be read as an
  // object or as the single value itself.
  Json wrapper{{"i", 0}, {"o", 0}, {"p", Json{{"k", Json::array({"data"})}, {"v", Json::array({std::move(node)})}}},
               {"t", 10}};
  return util::dump_compact(Json{{"f", 127}, {"m", Json::array()}, {"t", std::move(wrapper)}});
}

CloudResult<Json> call_server_fn(const Client& client, const std::string& function_id,
                                 const std::optional<std::string>& bearer, const Json& argument) {
  const std::string& origin = client.endpoints.site_origin;
  auto req = make_request(client, "POST", origin + "/_serverFn/" + function_id);
  req.headers.emplace_back("x-tsr-serverFn", "true");
  req.headers.emplace_back("origin", origin);
  req.headers.emplace_back("content-type", "application/json");
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
  req.body = server_fn_body(argument);
  auto reply = send_json(client, req);
  if (!reply.ok()) return reply.error();
  // Tested before the status, because the error search below needs a parsed body; a 403 with an
  // HTML page is therefore "bad_response", not "unauthorized".
  if (!reply->json) return error("bad_response", "云端响应格式异常");
  const Json& raw = *reply->json;
  if (!reply->success())
    return error(reply->status == 403 ? "unauthorized" : "server_fn",
                 find_error_message(raw).value_or("云端服务返回错误"));
  // Node ids mean something only within one reply, so each call starts with an empty table.
  NodeTable table;
  Json decoded = decode_node(raw, table);
  if (decoded.is_object()) {
    auto e = decoded.find("error");
    // An error member that is null counts as no error.
    if (e != decoded.end() && !e->is_null())
      return error("server_fn", find_error_message(raw).value_or("云端服务返回错误"));
    auto r = decoded.find("result");
    if (r != decoded.end()) return Json(*r);
  }
  // An answer without a result is a success holding null, so the callers have to check the shape
  // themselves.
  return Json();
}

namespace {
// The pointer leads into v and is valid only while v lives; the callers keep their result in a
// local until they have copied the text out.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() ? &*it : nullptr;
}
}  // namespace

CloudResult<AnonOverview> anon_overview(const Client& client, const std::string& guest_token) {
  auto r = call_server_fn(client, client.endpoints.fn_anon_overview, std::nullopt, Json{{"token", guest_token}});
  if (!r.ok()) return r.error();
  auto o = util::rec::read_value<AnonOverview>(r.value());
  if (!o.ok()) return error("bad_response", "匿名身份响应异常: " + o.error());
  return std::move(o).value();
}

CloudResult<GuestIdentity> anon_create(const Client& client, const std::string& captcha_token) {
  auto r = call_server_fn(client, client.endpoints.fn_anon_create, std::nullopt, Json{{"captchaToken", captcha_token}});
  if (!r.ok()) return r.error();
  const Json* token = member(r.value(), "token");
  // An empty token is refused like a missing one, whereas the recovery code may be absent without
  // failing the call.
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty())
    return error("bad_response", "匿名身份创建响应异常");
  const Json* code = member(r.value(), "recoveryCode");
  return GuestIdentity{token->get<std::string>(), util::text_or(code)};
}

namespace {
CloudResult<std::string> pair_code_of(CloudResult<Json> r) {
  if (!r.ok()) return r.error();
  const Json* code = member(r.value(), "code");
  if (!code || !code->is_string()) return error("bad_response", "配对码生成响应异常");
  return code->get<std::string>();
}
}  // namespace

CloudResult<std::string> create_pair_code(const Client& client, const std::string& guest_token) {
  return pair_code_of(
      call_server_fn(client, client.endpoints.fn_create_pair_code, std::nullopt, Json{{"guestToken", guest_token}}));
}

CloudResult<std::string> anon_recover(const Client& client, const std::string& recovery_code) {
  auto r = call_server_fn(client, client.endpoints.fn_anon_recover, std::nullopt, Json{{"recoveryCode", recovery_code}});
  if (!r.ok()) return r.error();
  const Json* ok = member(r.value(), "ok");
  // Only a boolean true counts: a missing ok, false or the number 1 all end as "invalid_recovery",
  // before the token is looked at.
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) return error("invalid_recovery", "恢复码无效");
  const Json* token = member(r.value(), "token");
  if (!token || !token->is_string()) return error("bad_response", "恢复响应异常");
  return token->get<std::string>();
}

// The account is identified by the bearer header, so the argument is an empty object;
// create_pair_code does the reverse and puts the guest token into the argument.
CloudResult<std::string> create_account_pair_code(const Client& client, const std::string& access_token) {
  return pair_code_of(
      call_server_fn(client, client.endpoints.fn_create_account_pair_code, access_token, Json::object()));
}

}  // namespace zephlin::cloud
