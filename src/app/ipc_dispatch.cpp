#include "app/ipc_dispatch.hpp"

#include "util/validate.hpp"

#include <memory>

#include "commands/table/command_table.hpp"
#include "util/executor.hpp"
#include "util/json_limits.hpp"
#include "util/validate.hpp"

namespace zephlin::app {
using commands::ArgError;
using commands::CommandTable;
using commands::Context;
using commands::Mode;
using commands::Answer;
using commands::AnswerText;
using commands::Payload;

namespace {

// Runs the handler; an exception answers the call instead (false).
template <class F>
bool guarded(const CommandTable::Entry& e, const Responder& respond, F&& handle) {
  try {
    handle();
    return true;
  } catch (const ArgError& a) {
    respond(util::err(a.message));
  } catch (const std::exception& ex) {
    // A fatal fault (a poisoned lock) still answers the call, so the front end never waits for ever.
    respond(util::err(e.mode == Mode::blocking && !e.failure_prefix.empty() ? e.failure_prefix + ex.what()
                                                                            : std::string(ex.what())));
  } catch (...) {
    respond(util::err(e.mode == Mode::blocking && !e.failure_prefix.empty() ? e.failure_prefix + "unknown failure"
                                                                            : std::string("unknown failure")));
  }
  return false;
}

void run(const CommandTable::Entry& e, Context& ctx, const Payload& payload, const std::string& name,
         const Responder& respond) {
  if (e.text_handler) {
    util::Result<AnswerText> text = util::err("");
    if (!guarded(e, respond, [&] { text = e.text_handler(ctx, payload, name); })) return;
    if (!text.ok()) respond(util::err(text.error()));
    else respond(std::move(text->json));
    return;
  }
  Answer answer = util::err("");
  if (!guarded(e, respond, [&] { answer = e.handler(ctx, payload, name); })) return;
  if (!answer.ok()) {
    respond(util::err(answer.error()));
    return;
  }
  try {
    respond(util::dump_compact(*answer));
  } catch (const std::exception& ex) {
    respond(util::err(ex.what()));
  }
}

}  // namespace

std::string command_not_found(const std::string& name) { return "Command " + name + " not found"; }

std::optional<std::string> refuse_too_deep(const std::string& name, const util::Json& args) {
  // The arguments object is the first level; each argument is named in the answer.
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it)
      if (!util::fits_at(it.value(), 1)) return commands::detail::invalid_args(it.key(), name, util::too_deep_message());
    return std::nullopt;
  }
  if (!util::fits_at(args, 0)) return "invalid args for command `" + name + "`: " + util::too_deep_message();
  return std::nullopt;
}

namespace {

// The limit of a text by the name it comes under: ids are short, everything else is at most a document.
// Commands hold their own closer limits; this one holds for every text of every command.
std::size_t limit_for(std::string_view key) {
  const bool id = key == "id" || key == "ids" || key.ends_with("Id") || key.ends_with("Ids");
  return id ? util::validate::kIdText : util::validate::kDocumentText;
}

// The path of the first text past its limit, with that limit; called once the depth is known to be fine.
std::optional<std::pair<std::string, std::size_t>> first_too_long(const util::Json& v, const std::string& key,
                                                                  const std::string& path) {
  if (v.is_string()) {
    const std::size_t max = limit_for(key);
    if (v.get_ref<const std::string&>().size() > max) return std::pair{path, max};
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto bad = first_too_long(it.value(), it.key(), path + "." + it.key())) return bad;
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto bad = first_too_long(v[i], key, path + "[" + std::to_string(i) + "]")) return bad;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refuse_too_long(const std::string& name, const util::Json& args) {
  if (!args.is_object()) return std::nullopt;
  for (auto it = args.begin(); it != args.end(); ++it)
    if (auto bad = first_too_long(it.value(), it.key(), it.key()))
      return commands::detail::invalid_args(it.key(), name,
                                            bad->first + " 过长（最多 " + std::to_string(bad->second) + " 字节）");
  return std::nullopt;
}

bool ipc_dispatch(const CommandTable& table, Context ctx, util::Executor& executor, const std::string& name,
                  Payload payload, Responder respond) {
  const CommandTable::Entry* e = table.find(name);
  if (!e) return false;
  if (!payload.raw_bytes) {
    if (auto bad = refuse_too_deep(name, payload.value)) {
      respond(util::err(std::move(*bad)));
      return true;
    }
    if (auto bad = refuse_too_long(name, payload.value)) {
      respond(util::err(std::move(*bad)));
      return true;
    }
  }
  switch (e->mode) {
    case Mode::inline_call:
      run(*e, ctx, payload, name, respond);
      break;
    case Mode::task:
      executor.spawn([e, ctx, payload = std::move(payload), name, respond]() mutable {
        run(*e, ctx, payload, name, respond);
      });
      break;
    case Mode::blocking:
      executor.spawn_blocking([e, ctx, payload = std::move(payload), name, respond]() mutable {
        run(*e, ctx, payload, name, respond);
      });
      break;
  }
  return true;
}

}  // namespace zephlin::app
