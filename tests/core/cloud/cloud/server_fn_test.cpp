// The tagged node format both ways, the error search and the server functions against the fake.
#include "core/cloud/cloud/server_fn.hpp"

#include <nlohmann/json.hpp>

#include "core/cloud/cloud_fixture.hpp"

namespace zephlin::test {
namespace {

using nlohmann::json;

// Follows the tagged node format from encoding to the calls that depend on it. encode_node numbers
// nodes through a shared counter, decode_node turns a reply back into plain JSON with a table of
// finished containers, and find_error_message searches the raw tree for error text. The fixture
// tests then script whole replies to see which code and message the server functions make of them,
// and finish with a guest's full round on the fake's own answers.
TEST(TaggedNodes, TheEmptyArgumentEncodesToTheDocumentedBody) {
  EXPECT_EQ(cloud::server_fn_body(json::object()),
            R"({"f":127,"m":[],"t":{"i":0,"o":0,"p":{"k":["data"],"v":[{"i":1,"o":0,"p":{"k":[],"v":[]},"t":10}]},"t":10}})");
}

TEST(TaggedNodes, ContainersTakeTheLastIdInsideThem) {
  std::uint32_t c = 0;
  // The counter goes up on entering a node, but a container writes the value it has after its
  // children: the object takes 1, the string 2, and both show 2.
  EXPECT_EQ(cloud::encode_node(json{{"token", "g"}}, c),
            json::parse(R"({"i":2,"o":0,"p":{"k":["token"],"v":[{"i":2,"s":"g","t":1}]},"t":10})"));
  c = 0;
  // Constants such as true use up an id without showing it: the array takes 1, true 2 and "x" 3,
  // so 2 appears nowhere as an id.
  EXPECT_EQ(cloud::encode_node(json::array({true, "x"}), c),
            json::parse(R"({"a":[{"s":2,"t":2},{"i":3,"s":"x","t":1}],"i":3,"o":0,"t":9})"));
  c = 0;
  // Nested: the outer object takes 1, the inner 2 and null 3, so the inner one shows 3; then 1.5
  // takes 4, and the outer one shows 4.
  EXPECT_EQ(cloud::encode_node(json{{"a", {{"b", nullptr}}}, {"n", 1.5}}, c),
            json::parse(R"({"i":4,"o":0,"p":{"k":["a","n"],"v":[{"i":3,"o":0,"p":{"k":["b"],"v":[{"s":0,"t":2}]},"t":10},{"i":4,"s":1.5,"t":0}]},"t":10})"));
}

TEST(TaggedNodes, DecodingKnowsEveryKindAndTurnsTheRestIntoNull) {
  struct Case {
    const char* node;
    json want;
  };
  // A missing or negative t reads as 0, which hands s over untouched. Kind 3 stays text, because
  // 12345678901234567890 exceeds a signed 64-bit integer. Objects pair keys with values up to the
  // shorter list, skip a key that is no string together with its value, and let the last duplicate
  // win.
  const std::vector<Case> cases = {
      {R"({"t":0,"s":{"x":1}})", json{{"x", 1}}},
      {R"({"t":1})", nullptr},
      {R"({"s":"no t counts as 0"})", "no t counts as 0"},
      {R"({"t":2,"s":2})", true},
      {R"({"t":2,"s":3})", false},
      {R"({"t":2,"s":1})", nullptr},
      {R"({"t":3,"s":"12345678901234567890"})", "12345678901234567890"},
      {R"({"t":3,"s":5})", "0"},
      {R"({"t":4,"i":7})", nullptr},
      {R"({"t":6,"s":"x"})", nullptr},
      {R"({"t":12,"s":"x"})", nullptr},
      {R"({"t":-1,"s":"neg counts as 0"})", "neg counts as 0"},
      {R"({"t":9})", json::array()},
      {R"({"t":10,"p":{"k":["a","b","c"],"v":[{"t":1,"s":"x"},{"t":1,"s":"y"}]}})", json{{"a", "x"}, {"b", "y"}}},
      {R"({"t":10,"p":{"k":[1,"b","b"],"v":[{"t":1,"s":"x"},{"t":1,"s":"y"},{"t":1,"s":"z"}]}})", json{{"b", "z"}}},
      {R"({"t":11})", json::object()},
      {R"("a string")", nullptr},
      {R"([{"t":1,"s":"x"}])", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh table for each case, so that a reference cannot find a container left by an earlier
    // one.
    cloud::NodeTable table;
    EXPECT_EQ(cloud::decode_node(json::parse(c.node), table), c.want) << c.node;
  }
}

TEST(TaggedNodes, ReferencesResolveToContainersFinishedEarlier) {
  const json node = json::parse(R"({"t":9,"a":[
      {"t":10,"i":7,"p":{"k":["a"],"v":[{"t":1,"i":6,"s":"x"}]}},
      {"t":4,"i":7},
      {"t":4,"i":6},
      {"t":9,"i":8,"a":[{"t":4,"i":8}]}
    ]})");
  cloud::NodeTable table;
  // Id 7 is a finished object, so it is repeated. Id 6 belongs to a string, which is not recorded,
  // and id 8 is asked for while its own array is still open; both give null, so a cycle cannot
  // recurse.
  EXPECT_EQ(cloud::decode_node(node, table), json::parse(R"([{"a":"x"},{"a":"x"},null,[null]])"));
}

// Both branches of the first input hold an error, and the one met first wins.
TEST(TaggedNodes, TheErrorSearchIsDepthFirstAndStopsAtAnErrorNode) {
  EXPECT_EQ(cloud::find_error_message(json::parse(R"({"a":{"t":25,"s":{"message":{"s":"first"}}},"b":{"t":25,"s":{"message":{"s":"second"}}}})")),
            "first");
  // An error node without its text ends its own branch only.
  EXPECT_EQ(cloud::find_error_message(json::parse(R"([{"t":25,"s":{"message":3},"x":{"t":25,"s":{"message":{"s":"inner"}}}},{"t":25,"s":{"message":{"s":"next"}}}])")),
            "next");
  EXPECT_FALSE(cloud::find_error_message(json::parse(R"({"t":1,"s":"x"})")));
}

TEST_F(CloudTest, ServerFunctionStatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    std::string code, message;
  };
  // An error node one level down, as the value of a key, so the search has to descend to find its
  // text.
  const std::string err_node = R"({"t":10,"p":{"k":["error"],"v":[{"t":25,"s":{"message":{"t":1,"s":"请先登录"}}}]}})";
  // A body that is not JSON wins over the status. After that, 403 gives unauthorized, while 401
  // and 500 give server_fn, with the error node's own text where there is one. In the last row
  // "error" holds a plain string and no error node, so the call fails with the general message.
  const std::vector<Case> cases = {
      {403, R"({"t":10,"p":{"k":[],"v":[]}})", "unauthorized", "云端服务返回错误"},
      {401, R"({})", "server_fn", "云端服务返回错误"},
      {403, "<html>no</html>", "bad_response", "云端响应格式异常"},
      {500, err_node, "server_fn", "请先登录"},
      // An error node decodes to null: a 2xx reply carrying one has no result.
      {200, err_node, "bad_response", "配对码生成响应异常"},
      {200, R"({"t":10,"p":{"k":["error"],"v":[{"t":1,"s":"boom"}]}})", "server_fn", "云端服务返回错误"},
  };
  const std::string path = std::string("/_serverFn/") + FakeCloudAccount::kFnCreateAccountPairCode;
  for (const auto& c : cases) {
    fake.script(path, {c.status, c.body});
    auto r = cloud::create_account_pair_code(client, "t");
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), cloud::error(c.code, c.message)) << c.body;
  }
  // The request of the last case. The user's token travels as a bearer, Origin is the site's own
  // address, and the anon key is not sent to these functions.
  auto sent = fake.requests_to(path).back();
  EXPECT_EQ(sent.headers["x-tsr-serverfn"], "true");
  EXPECT_EQ(sent.headers["origin"], fake.base());
  EXPECT_EQ(sent.headers["authorization"], "Bearer t");
  EXPECT_FALSE(sent.headers.count("apikey"));
}

TEST_F(CloudTest, TheOperationsCheckWhatTheyNeed) {
  const std::string overview = std::string("/_serverFn/") + FakeCloudAccount::kFnAnonOverview;
  // Decodes well but has no "result" key; only the start of the message is compared, because the
  // detail after it comes from the reader.
  fake.script(overview, {200, R"({"t":10,"p":{"k":["other"],"v":[{"t":1,"s":"x"}]}})"});
  auto o = cloud::anon_overview(client, "g");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().code, "bad_response");
  EXPECT_EQ(o.error().message.rfind("匿名身份响应异常: ", 0), 0u);

  const std::string create = std::string("/_serverFn/") + FakeCloudAccount::kFnAnonCreate;
  // The recovery code is there but the token is an empty string, which counts as none.
  fake.script(create, {200, R"({"t":10,"p":{"k":["result"],"v":[{"t":10,"p":{"k":["token","recoveryCode"],"v":[{"t":1,"s":""},{"t":1,"s":"R"}]}}]}})"});
  EXPECT_EQ(cloud::anon_create(client, "c").error(), cloud::error("bad_response", "匿名身份创建响应异常"));

  const std::string recover = std::string("/_serverFn/") + FakeCloudAccount::kFnAnonRecover;
  // Both replies carry a token, so only ok can be the reason for the refusal: a false, and the
  // string "true", which is not the boolean.
  for (const char* ok : {R"({"t":2,"s":3})", R"({"t":1,"s":"true"})"}) {
    fake.script(recover, {200, std::string(R"({"t":10,"p":{"k":["result"],"v":[{"t":10,"p":{"k":["ok","token"],"v":[)") + ok +
                                   R"(,{"t":1,"s":"g"}]}}]}})"});
    EXPECT_EQ(cloud::anon_recover(client, "RC").error(), cloud::error("invalid_recovery", "恢复码无效"));
  }
  // Without this the scripted replies above would stand in for the fake's real answers to the same
  // functions.
  fake.clear_scripts();

  // The whole guest round against the fake.
  auto guest = cloud::anon_create(client, "captcha-token");
  ASSERT_TRUE(guest.ok());
  EXPECT_FALSE(guest->recovery_code.empty());
  auto recovered = cloud::anon_recover(client, guest->recovery_code);
  ASSERT_TRUE(recovered.ok());
  // Recovery gives back the token the guest was created with, not a new one.
  EXPECT_EQ(recovered.value(), guest->token);
  auto code = cloud::create_pair_code(client, guest->token);
  ASSERT_TRUE(code.ok());
  auto ov = cloud::anon_overview(client, guest->token);
  ASSERT_TRUE(ov.ok());
  EXPECT_TRUE(ov->valid);
  // Just the key that was sent: raw JSON gets no default for cloudBackups.
  EXPECT_EQ(ov->limits.get(), json({{"devices", 2}}));
}

}  // namespace
}  // namespace zephlin::test
