#pragma once
// Outbounds: direct, block, socks, http, the selector and urltest groups, and the protocols
// this kernel only checks (each connection through them fails with a clear line).
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/config.hpp"
#include "kernel/log.hpp"
#include "kernel/net.hpp"
#include "kernel/test_switches.hpp"

namespace zephlin::kernel {

struct Dest {
  std::string host;  // domain or address text
  uint16_t port = 0;
  std::string str() const;
};

struct DialCtx {
  KernelLog* log = nullptr;
  const ConnLog* conn = nullptr;
  std::vector<std::string> chains;  // filled final first
  int timeout_ms = 5000;
};

struct DelayRecord {
  std::chrono::system_clock::time_point time;
  int delay = 0;
};

class Outbound {
 public:
  explicit Outbound(OutboundOptions o) : opts_(std::move(o)) {}
  virtual ~Outbound() = default;

  const std::string& tag() const { return opts_.tag; }
  const std::string& type() const { return opts_.type; }
  const OutboundOptions& options() const { return opts_; }
  std::string log_tag() const { return "outbound/" + opts_.type + "[" + opts_.tag + "]"; }
  // Name in the API's proxy objects ("Direct", "Reject", "Selector", ...).
  std::string display_type() const;

  virtual util::Result<Fd> dial(const Dest& d, DialCtx& ctx) = 0;
  virtual bool udp() const;
  virtual bool is_group() const { return false; }
  // The outbound a connection through this one really uses (a group's member, followed down).
  virtual Outbound* leaf() { return this; }

  // Last successful delay test of this outbound (groups: of their member).
  std::optional<DelayRecord> history();
  void set_history(std::optional<DelayRecord> r);

  // Resolves detour and members once every outbound exists.
  virtual void link(const std::map<std::string, Outbound*>& all);

 protected:
  util::Result<Fd> dial_server(DialCtx& ctx);
  OutboundOptions opts_;
  Outbound* detour_ = nullptr;
  std::mutex history_mu_;
  std::optional<DelayRecord> history_;
};

class GroupOutbound : public Outbound {
 public:
  using Outbound::Outbound;
  bool is_group() const override { return true; }
  void link(const std::map<std::string, Outbound*>& all) override;
  util::Result<Fd> dial(const Dest& d, DialCtx& ctx) override;
  bool udp() const override;
  Outbound* leaf() override;
  // Selected member tag ("now"); empty for a urltest group before its first round.
  std::string now() const;
  const std::vector<Outbound*>& members() const { return members_; }
  // Selector: false when the tag is not a member.
  bool select(const std::string& tag);
  // Urltest: applies one round's results (member tag -> delay).
  void apply_round(const std::map<std::string, int>& delays);

 private:
  Outbound* current() const;
  std::vector<Outbound*> members_;
  mutable std::mutex mu_;
  std::string selected_;
};

// The outbound of o's type, as the table of types (outbound_options.cpp) makes it.
std::unique_ptr<Outbound> make_outbound(const OutboundOptions& o);
// The type's name in the API's proxy objects ("Direct", "Reject", "Selector", ...; "Unknown").
std::string outbound_display_name(const std::string& type, bool endpoint);

// What the table of types makes: the outbounds this kernel carries, and the ones it only checks
// (a connection through those fails with a clear line).
std::unique_ptr<Outbound> make_direct_outbound(const OutboundOptions& o);
std::unique_ptr<Outbound> make_block_outbound(const OutboundOptions& o);
std::unique_ptr<Outbound> make_socks_outbound(const OutboundOptions& o);
std::unique_ptr<Outbound> make_http_outbound(const OutboundOptions& o);
std::unique_ptr<Outbound> make_group_outbound(const OutboundOptions& o);
std::unique_ptr<Outbound> make_foreign_outbound(const OutboundOptions& o);

// One delay test through an outbound: HTTP(S) HEAD, time to the response head.
struct DelayResult {
  bool ok = false;
  bool timed_out = false;
  int delay = 0;
  std::string error;
};
inline constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";
DelayResult url_test(Outbound& o, const std::string& url, int timeout_ms,
                     const std::map<std::string, ScriptedDelay>& scripted);

// Minimal URL split for the tests: scheme, host, port, path.
struct UrlParts {
  std::string scheme, host, path;
  uint16_t port = 0;
};
std::optional<UrlParts> split_url(const std::string& url);

std::string base64(std::string_view s);

}  // namespace zephlin::kernel
