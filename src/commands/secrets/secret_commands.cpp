#include "commands/secrets/secret_commands.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "util/validate.hpp"

namespace zephlin::commands::secrets {
namespace {
// The node store remembers what each of its entries holds; a change made here must not be
// mistaken for an unchanged value at its next save.
void forget_node_secret(AppState& st, const std::string& key) {
  if (key.rfind("node:", 0) == 0 && st.node_store) st.node_store->forget_secret(key);
}
// An account the front end names: an empty one would be an entry no other command could tell apart.
std::optional<std::string> key_problem(const std::string& key) { return util::validate::account("key", key); }
}  // namespace

void register_secret_commands(CommandTable& t) {
  // The front end names the account itself: no prefix is added and no reference is formed.
  t.add(
      "get_secret", Mode::inline_call,
      [](AppState& st, std::string key) -> util::Result<std::optional<std::string>> {
        if (auto p = key_problem(key)) return util::err(*p);
        return secret_store::get_entry(*st.secrets, key);
      },
      arg::state(), arg::named<std::string>("key"));
  t.add(
      "set_secret", Mode::inline_call,
      [](AppState& st, std::string key, std::string value) -> util::Status {
        if (auto p = key_problem(key)) return util::err(*p);
        auto s = secret_store::set_entry(*st.secrets, key, value);
        forget_node_secret(st, key);
        return s;
      },
      arg::state(), arg::named<std::string>("key"), arg::named<std::string>("value"));
  t.add(
      "delete_secret", Mode::inline_call,
      [](AppState& st, std::string key) -> util::Status {
        if (auto p = key_problem(key)) return util::err(*p);
        auto s = secret_store::delete_entry(*st.secrets, key);
        forget_node_secret(st, key);
        return s;
      },
      arg::state(), arg::named<std::string>("key"));
  t.add(
      "secrets_available", Mode::inline_call,
      [](AppState& st) -> util::Result<bool> { return secret_store::secrets_available(*st.secrets); },
      arg::state());
}

}  // namespace zephlin::commands::secrets
