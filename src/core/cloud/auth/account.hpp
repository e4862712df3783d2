#pragma once
// What the account flows work with: the sync state, the cloud client, the clock and where session
// warnings go.
#include <optional>
#include <string>

#include "core/cloud/cloud/cloud_client.hpp"
#include "core/cloud/cloud/cloud_error.hpp"
#include "core/cloud/devices/sync_state.hpp"
#include "core/cloud/devices/token_upkeep.hpp"
#include "util/time_util.hpp"

namespace zephlin::auth {

struct Account {
  devices::DeviceStore& store;
  const cloud::Client& client;
  const util::Clock& clock;
  devices::SessionWarning warn;

  std::optional<std::string> access_token() const {
    return devices::ensure_access_token(store, client, clock.now(), warn);
  }
};

// The name given when it is not blank (used as given), else the computer's name.
std::string sign_in_device_name(const Account& account, const std::optional<std::string>& name);

// The common end of every account sign-in: tokens stored, the profile read, and this device bound to
// the account unless it is bound to that account already.
cloud::CloudResult<devices::SyncState> store_session_and_bind(const Account& account, const cloud::CloudSession& session,
                                                              const std::string& device_name);

// A guest token's pairing: a pairing code for it, the claim, the guest entries stored, the overview
// recorded (its failure ignored).
cloud::CloudResult<devices::SyncState> bind_guest(const Account& account, const std::string& guest_token,
                                                  const std::optional<std::string>& recovery_code,
                                                  const std::string& device_name);

// Lets go of the pairing: tells the site when it can, then forgets it here. Answers the credential
// entries that could not be removed.
std::vector<std::string> unpair(const Account& account);

// Ends the account session (the service told when a token is at hand) and unpairs.
std::vector<std::string> sign_out(const Account& account);

}  // namespace zephlin::auth
