/*
 * Checks how a named command call becomes one answer text: the name is looked up in a table, the
 * payload is turned into typed arguments, the handler runs, and its value or error comes back
 * through a callback. The fixture fills the table with small handlers that mostly echo what they
 * were given, so an answer shows how each argument was read. The tests go through the fixture's
 * call helper, which waits for the callback and flattens the outcome to "ok:", "err:" or
 * "unhandled". The last test also reads the table's own listing of argument and answer types.
 */
#include "app/ipc_dispatch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/proxy_node_record.hpp"
#include "support/test_services.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/temp_dir.hpp"
#include "util/executor.hpp"
#include "util/guarded.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands {
namespace {
using app::command_not_found;
using app::ipc_dispatch;
using util::Json;
using util::OJson;

// Serves both as an argument (share_node) and as an answer (pair_answer), so reading and writing
// of a record go through the same field table.
struct Pair {
  std::string id;
  std::optional<std::string> note;
};
// The record name given here is the one that appears in type errors and in the type listing. Field
// order matters too: a record may arrive as an array, so ["n1"] fills id and leaves note absent.
// The table is a function-local static, so the returned reference stays valid.
const util::rec::Table<Pair>& record_table(const Pair*) {
  static const util::rec::Table<Pair> t{"ShareNodeInput",
                                        {util::rec::required("id", &Pair::id), util::rec::optional("note", &Pair::note)}};
  return t;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    AppServices s = test::test_services(dir.path());
    s.autostart = nullptr;
    s.secrets = std::make_shared<test::FakeSecretBackend>();
    state = std::make_unique<AppState>(std::move(s));
    table.add("get_node", Mode::inline_call, [](AppState&, std::string id) -> Answer { return OJson(id); },
              arg::state(), arg::named<std::string>("id"));
    // Writes "none" for an empty optional, which lets the tests see that a missing key and an
    // explicit null are read alike.
    table.add(
        "opt_args", Mode::inline_call,
        [](std::optional<std::string> s, std::optional<bool> b, std::optional<Json> j) -> Answer {
          OJson o = OJson::object();
          o["s"] = s ? OJson(*s) : OJson("none");
          o["b"] = b ? OJson(*b) : OJson("none");
          o["j"] = j ? util::to_ordered(*j) : OJson("none");
          return o;
        },
        arg::named<std::optional<std::string>>("s"), arg::named<std::optional<bool>>("b"),
        arg::named<std::optional<Json>>("j"));
    table.add("take_json", Mode::inline_call, [](Json j) -> Answer { return util::to_ordered(j); },
              arg::named<Json>("config"));
    table.add("port_arg", Mode::inline_call, [](std::uint16_t p) -> Answer { return OJson(p); },
              arg::named<std::uint16_t>("port"));
    table.add("share_node", Mode::inline_call, [](AppState&, Pair p) -> Answer { return OJson(p.id + "|" + p.note.value_or("-")); },
              arg::state(), arg::named<Pair>("input"));
    table.add("import_nodes", Mode::inline_call,
              [](AppState&, std::vector<ProxyNode> n) -> Answer { return OJson(n.size()); }, arg::state(),
              arg::named<std::vector<ProxyNode>>("nodes"));
    table.add("get_nodes", Mode::inline_call, [](AppState&) -> Answer { return OJson("nodes"); }, arg::state());
    table.add("task_cmd", Mode::task, [](std::string s) -> Answer { return OJson(s + "!"); },
              arg::named<std::string>("s"));
    table.add("failing", Mode::inline_call, []() -> Answer { return util::err("操作失败"); });
    table.add("pair_answer", Mode::inline_call,
              [](std::string id) -> util::Result<Pair> {
                if (id.empty()) return util::err("没有 id");
                return Pair{id, std::nullopt};
              },
              arg::named<std::string>("id"));
    // Takes the fixture's lock on the task path. Once an earlier holder has thrown, the lock call
    // itself fails and the command answers that failure's text.
    table.add("poisoned", Mode::task, [this]() -> Answer {
      poisoned_lock.lock();
      return OJson();
    });
    // The second argument is the prefix put before the text of an exception that escapes the
    // handler, giving "内部错误: boom".
    table.add_blocking("dedupe_nodes", "内部错误: ", []() -> Answer { throw std::runtime_error("boom"); });
  }

  // The answer as {"ok": ...} or {"err": ...}, or "unhandled".
  std::string call(const std::string& name, const Json& payload, bool raw = false, bool with_state = true) {
    // The callback holds a reference to this local promise, so a handled call must wait on the
    // future before returning, whether the handler ran inline or as a task. An unhandled name
    // returns first, because waiting for a callback that is not coming would block forever.
    std::promise<util::Result<std::string>> p;
    auto f = p.get_future();
    Context ctx{with_state ? state.get() : nullptr, nullptr};
    bool handled = ipc_dispatch(table, ctx, executor, name, Payload{raw, payload},
                                [&p](util::Result<std::string> r) { p.set_value(std::move(r)); });
    if (!handled) return "unhandled";
    auto r = f.get();
    return r.ok() ? "ok:" + *r : "err:" + r.error();
  }

  // Members are destroyed in reverse order, so the executor goes before the table and the state,
  // and the directory the state was built on goes last.
  test::TempDir dir;
  std::unique_ptr<AppState> state;
  CommandTable table;
  util::Executor executor;
  // The label is part of the error text: a poisoned lock reports "nodes mutex poisoned".
  util::Guarded<int> poisoned_lock{"nodes"};
};

TEST_F(DispatchTest, ArgumentsNestedBeyondTheLimitAreRefusedBeforeAnyRead) {
  // nested(2) is "[[]]". The same text serves as input and, after "ok:", as the expected echo.
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  // Wrapping the value in an object adds one level: 126 arrays make 127 levels and pass, 127
  // arrays make 128 and are refused.
  auto args = [&](const char* key, int levels) {
    Json o = Json::object();
    o[key] = Json::parse(nested(levels));
    return o;
  };
  const std::string too_deep = ": recursion limit exceeded (arrays and objects nested deeper than 127 levels)";
  struct Case {
    const char* what;
    const char* cmd;
    Json payload;
    std::string answer;
  };
  // The arguments object is the first level.
  const std::vector<Case> cases = {
      {"argument at 127 levels", "take_json", args("config", 126), "ok:" + nested(126)},
      {"argument at 128 levels", "take_json", args("config", 127), "err:invalid args `config` for command `take_json`" + too_deep},
      {"an argument no command reads", "get_nodes", args("x", 127), "err:invalid args `x` for command `get_nodes`" + too_deep},
      {"a task command", "task_cmd", args("x", 127), "err:invalid args `x` for command `task_cmd`" + too_deep},
      {"arguments that are no object", "get_nodes", Json::parse(nested(128)), "err:invalid args for command `get_nodes`" + too_deep},
      {"arguments that are no object, within", "get_nodes", Json::parse(nested(127)), "ok:\"nodes\""},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.payload), c.answer) << c.what;
  // A byte body is not JSON and is not looked into.
  EXPECT_EQ(call("get_nodes", Json::parse(nested(128)), true), "ok:\"nodes\"");
}

// Case, a trailing space, a shortened name and an empty name all count as different names. Such a
// call reports itself as unhandled and gives no answer; the "not found" text is built separately.
TEST_F(DispatchTest, NamesMatchExactly) {
  EXPECT_EQ(call("get_nodes", Json::object()), "ok:\"nodes\"");
  for (const char* n : {"Get_nodes", "get_nodes ", "get_node_list", "", "get_no", "a_name_that_is_far_too_long_xx"})
    EXPECT_EQ(call(n, Json::object()), "unhandled") << n;
  EXPECT_EQ(command_not_found("Get_nodes"), "Command Get_nodes not found");
}

// Each row pins the exact error text. A missing key and a null differ for a required string, and a
// required JSON argument accepts null as its value but still needs the key. 70000 is refused
// because u16 ends at 65535. A node given as an array may stop early, as with five values, but 25
// values are too many.
TEST_F(DispatchTest, ArgumentTexts) {
  struct Case {
    const char* cmd;
    const char* payload;
    const char* answer;
  };
  const Case cases[] = {
      {"get_node", "{}", "err:invalid args `id` for command `get_node`: command get_node missing required key id"},
      {"get_node", "[]", "err:invalid args `id` for command `get_node`: command get_node missing required key id"},
      {"get_node", R"({"id":5})",
       "err:invalid args `id` for command `get_node`: invalid type: integer `5`, expected a string"},
      {"get_node", R"({"id":null})", "err:invalid args `id` for command `get_node`: invalid type: null, expected a string"},
      {"get_node", R"({"id":"a","other":1})", "ok:\"a\""},
      {"port_arg", R"({"port":70000})",
       "err:invalid args `port` for command `port_arg`: invalid value: integer `70000`, expected u16"},
      {"port_arg", R"({"port":8080})", "ok:8080"},
      {"opt_args", R"({"s":null,"b":null,"j":null})", R"(ok:{"s":"none","b":"none","j":"none"})"},
      {"opt_args", "{}", R"(ok:{"s":"none","b":"none","j":"none"})"},
      {"opt_args", R"({"b":"true"})",
       "err:invalid args `b` for command `opt_args`: invalid type: string \"true\", expected a boolean"},
      {"take_json", R"({"config":null})", "ok:null"},
      {"take_json", "{}", "err:invalid args `config` for command `take_json`: command take_json missing required key config"},
      {"share_node", R"({"input":["n1"]})", "ok:\"n1|-\""},
      {"share_node", R"({"input":"x"})",
       "err:invalid args `input` for command `share_node`: invalid type: string \"x\", expected struct ShareNodeInput"},
      {"share_node", R"({"input":{}})", "err:invalid args `input` for command `share_node`: missing field `id`"},
      {"import_nodes", R"({"nodes":[["a","n","vmess","h",443]]})", "ok:1"},
      {"import_nodes", R"({"nodes":[["a","n","vmess","h",443,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]]})",
       "err:invalid args `nodes` for command `import_nodes`: invalid length 25, expected fewer elements in array"},
      {"task_cmd", R"({"s":5})", "err:invalid args `s` for command `task_cmd`: invalid type: integer `5`, expected a string"},
      {"task_cmd", R"({"s":"go"})", "ok:\"go!\""},
      {"failing", "{}", "err:操作失败"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.cmd, Json::parse(c.payload)), c.answer) << c.cmd << " " << c.payload;
}

// A bytes body has no keys to look up, so only commands with named arguments fail on it. Likewise,
// a null state matters only to handlers that ask for it: get_nodes fails, while task_cmd still
// answers.
TEST_F(DispatchTest, BytesPayloadAndUnmanagedState) {
  EXPECT_EQ(call("get_node", Json(), true),
            "err:invalid args `id` for command `get_node`: command get_node expected a value for key id but the IPC "
            "call used a bytes payload");
  EXPECT_EQ(call("get_nodes", Json(), true), "ok:\"nodes\"") << "a command without named arguments";
  std::string unmanaged = call("get_nodes", Json::object(), false, false);
  // rfind with position 0 is a prefix test, so whatever follows the quoted start of the message is
  // left open.
  EXPECT_EQ(unmanaged.rfind("err:state not managed for field `state` on command `get_nodes`", 0), 0u) << unmanaged;
  EXPECT_EQ(call("task_cmd", Json::parse(R"({"s":"x"})"), false, false), "ok:\"x!\"");
}

TEST_F(DispatchTest, FatalFaultsStillAnswer) {
  // Throwing while the guard is alive unwinds through it, and that is what poisons the lock. The
  // exception is swallowed here, so only the later command sees the effect.
  try {
    auto l = poisoned_lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("poisoned", Json::object()), "err:nodes mutex poisoned");
  EXPECT_EQ(call("dedupe_nodes", Json::object()), "err:内部错误: boom");
}

// The page's generated types are made from this listing: each argument's type, and the record a
// command answers when its handler answers one (written by the table).
TEST_F(DispatchTest, RecordAnswersAreWrittenAndListedWithTheArgumentTypes) {
  // The absent note is left out of the written record instead of appearing as null.
  EXPECT_EQ(call("pair_answer", Json{{"id", "n1"}}), R"(ok:{"id":"n1"})");
  EXPECT_EQ(call("pair_answer", Json{{"id", ""}}), "err:没有 id");
  const OJson types = table.types();
  // Flattens each command's arguments to "key:type " with a "?" after optional keys. Every
  // argument leaves a trailing space, which the expected strings below include.
  std::map<std::string, std::pair<std::string, std::string>> seen;  // name: (args, answer)
  for (const auto& c : types["commands"]) {
    std::string args;
    for (const auto& a : c["args"])
      args += a["key"].get<std::string>() + (a["optional"].get<bool>() ? "?" : "") + ":" + a["type"].get<std::string>() + " ";
    seen[c["name"].get<std::string>()] = {args, c["answer"].is_null() ? "-" : c["answer"].get<std::string>()};
  }
  // A handler returning a record type is listed with that record's name. share_node takes the same
  // record but returns a plain Answer, so its answer type is null in the listing and "-" here. Its
  // state argument is not listed, since the page does not send it.
  EXPECT_EQ(seen.at("pair_answer"), std::make_pair(std::string("id:string "), std::string("ShareNodeInput")));
  EXPECT_EQ(seen.at("share_node"), std::make_pair(std::string("input:ShareNodeInput "), std::string("-")));
  EXPECT_EQ(seen.at("opt_args").first, "s?:string | null b?:boolean | null j?:JsonValue | null ");
  EXPECT_EQ(seen.at("port_arg").first, "port:number ");
  EXPECT_EQ(seen.at("import_nodes").first, "nodes:ProxyNode[] ");
  EXPECT_EQ(types["records"]["ShareNodeInput"].get<std::string>(), "{\n  id: string;\n  note?: string | null;\n}");
  // ProxyNode is reached only as the element type of import_nodes' array, and that is enough for
  // its record to be listed.
  EXPECT_TRUE(types["records"].contains("ProxyNode"));
}

}  // namespace
}  // namespace zephlin::commands
