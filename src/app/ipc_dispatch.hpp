#pragma once
// The one handler of the front end's invoke calls.
#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Executor;
}

namespace zephlin::commands {
class CommandTable;
struct Context;
struct Payload;
}  // namespace zephlin::commands

namespace zephlin::app {

// Called exactly once with the answer: a JSON text, or an error text.
using Responder = std::function<void(util::Result<std::string>)>;

// A name in the table: handled (inline now, tasks later) and true. Any other name: false and the
// responder is not called; the shell then answers "Command {} not found".
bool ipc_dispatch(const commands::CommandTable& table, commands::Context ctx, util::Executor& executor,
                  const std::string& name, commands::Payload payload, Responder respond);

std::string command_not_found(const std::string& name);

// The answer for arguments nested deeper than every reader takes, found without recursion so that it
// runs before anything copies or converts them; none when they are fine. ipc_dispatch checks this
// itself; a caller that must copy the arguments first checks it before the copy.
std::optional<std::string> refuse_too_deep(const std::string& name, const util::Json& args);
// The answer for a text past the limit of what it is (an id, or anything else), naming its path;
// none when every text fits. ipc_dispatch checks this after the depth.
std::optional<std::string> refuse_too_long(const std::string& name, const util::Json& args);

}  // namespace zephlin::app
