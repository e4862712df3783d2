#pragma once
// The answers of the state commands; their field tables are in state_answers.cpp.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/connection/connection.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"

namespace zephlin::commands::state {

struct SelectedNode {
  std::string name;
};
struct AppStateView {
  bool connected = false;
  bool kernel_running = false;
  std::string connection_state;
  std::optional<SelectedNode> node;  // null when no node is picked
  std::optional<std::string> selected_node_id;
  std::optional<std::string> last_error;
  std::vector<std::string> active_groups;
  bool tun_active = false;
};

struct StatusError {
  std::string code = "KERNEL_ERROR";
  std::string message;
  bool retryable = true;
};
struct StatusView {
  bool ok = true;
  std::string service;
  std::string kernel = "sing-box";
  bool kernel_running = false;
  bool connected = false;
  std::string status;
  std::optional<std::string> message;  // null unless something is wrong while connected
  // The daemon's watchdog while connected with a daemon-held kernel; absent otherwise.
  std::optional<std::string> kernel_state;
  std::optional<bool> tun_held;
  std::optional<bool> tun_carrying;
  std::optional<bool> tun_active;  // only while connected with a TUN configuration
  // A system setting that could not be made while connected; absent otherwise.
  std::optional<connection::SystemChange> system_proxy;
  std::optional<connection::SystemChange> dns;
  std::optional<StatusError> last_error;
  std::optional<std::string> credential_warning;
  std::optional<std::vector<std::string>> generation_warnings;  // absent when there were none
};

struct FactoryReset {
  std::string message;
  bool ok = false;
};

struct EngineSnapshot {
  std::map<std::string, strategy_engine::GroupView> groups;
  bool ok = true;
};

}  // namespace zephlin::commands::state
