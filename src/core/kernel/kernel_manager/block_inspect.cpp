/*
 * Turns kernel log lines into log entries and, while inspection is on, into events for blocked
 * connections. An inbound line gives the target but not the verdict, so the target waits in
 * pending_connections_ under its connection id until a reject match or a rejected close with the
 * same id takes it out. The event then goes to a bounded list and a per-day counter, each behind
 * its own lock. A poisoned lock skips that piece of bookkeeping, and the log entry is still
 * written.
 */
#include "core/kernel/kernel_manager/kernel_manager.hpp"

#include <algorithm>

#include "util/record.hpp"
#include "util/text/unicode.hpp"
#include "util/time_util.hpp"
#include "util/record_define.hpp"

namespace zephlin::kernel_manager {
namespace {

using util::text::trim;

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

const char* kEmDash = "\xE2\x80\x94";
constexpr std::size_t kPendingCapacity = 4096;

}  // namespace

const util::rec::Table<BlockedEvent>& record_table(const BlockedEvent*) {
  using R = BlockedEvent;
  static const util::rec::Table<R> t{"BlockedEvent",
                                     {util::rec::required("at", &R::at), util::rec::required("network", &R::network),
                                      util::rec::required("rule", &R::rule), util::rec::required("target", &R::target)}};
  return t;
}

// Takes the id from the second bracket: "INFO[0001] [123456 5ms] text" gives "123456". A space
// must follow the digits unless the line ends there; "[123456] text" leaves "123456]", which fails
// the digit check.
std::optional<std::string> connection_id(std::string_view line) {
  auto p = line.find("] ");
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(p + 2);
  if (rest.empty() || rest.front() != '[') return std::nullopt;
  rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto end = rest.find(' ');
  std::string_view piece = rest.substr(0, end);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(piece);
}

std::string KernelManager::parse_blocked_event(std::string_view line, std::string_view default_level) {
  std::string level;
  if (contains(line, "using outbound/block[")) level = "info";
  else if (auto l = parse_log_level(line)) level = *l;
  else level = std::string(default_level);

  if (block_inspect_.load()) {
    std::string_view s = line;
    // Drops up to two bracketed prefixes, so "INFO[0001] [12 5ms] inbound connection to a:443" is
    // searched from "inbound" on.
    for (int i = 0; i < 2; ++i)
      if (auto p = s.find("] "); p != std::string_view::npos) s = s.substr(p + 2);
    const char* phrase = nullptr;
    std::string network;
    if (contains(s, "inbound packet connection to ")) {
      phrase = "inbound packet connection to ";
      network = "udp";
    } else if (contains(s, "inbound connection to ")) {
      phrase = "inbound connection to ";
      network = "tcp";
    }
    if (phrase) {
      auto id = connection_id(line);
      std::string_view target = trim(s.substr(s.rfind(phrase) + std::string_view(phrase).size()));
      if (id && !target.empty()) {
        try {
          auto pending = pending_connections_.lock();
          // Entries of 60 seconds or more go first; after the second loop at most 4095 remain,
          // which leaves room for the one added.
          if (pending->size() >= kPendingCapacity) {
            auto t = now();
            for (auto it = pending->begin(); it != pending->end();)
              if (std::chrono::duration_cast<std::chrono::seconds>(t - it->second.seen_at).count() >= 60)
                it = pending->erase(it);
              else
                ++it;
            // A burst of connections within the minute: the oldest go, so the table stays bounded.
            while (pending->size() >= kPendingCapacity) {
              auto oldest = std::min_element(pending->begin(), pending->end(), [](const auto& a, const auto& b) {
                return a.second.seen_at < b.second.seen_at;
              });
              pending->erase(oldest);
            }
          }
          (*pending)[*id] = PendingConnection{std::string(target), network, now()};
        } catch (const util::PoisonedLock&) {
        }
      }
    } else if (contains(s, "match[") && contains(s, "=>")) {
      std::string_view action = trim(s.substr(s.rfind("=>") + 2));
      // The prefix test lets "reject" carry options after it, and "(block)" catches a form such as
      // "route(block)".
      if (action.starts_with("reject") || action == "block" || contains(action, "(block)")) {
        // These defaults stay when no inbound line is on record for the id: the block is recorded
        // all the same, with tcp assumed.
        std::string target = kEmDash;
        std::string net = "tcp";
        if (auto id = connection_id(line)) {
          try {
            auto pending = pending_connections_.lock();
            auto it = pending->find(*id);
            if (it != pending->end()) {
              target = it->second.target;
              net = it->second.network;
              // Removed so that a closing line for the same id finds nothing and the block is not
              // counted twice.
              pending->erase(it);
            }
          } catch (const util::PoisonedLock&) {
          }
        }
        record_blocked_event(std::move(target), std::string(trim(s.substr(s.find("match[")))), std::move(net));
      }
    } else if (contains(s, "connection closed:") && contains(s, "reject")) {
      if (auto id = connection_id(line)) {
        try {
          auto pending = pending_connections_.lock();
          auto it = pending->find(*id);
          if (it != pending->end()) {
            PendingConnection c = std::move(it->second);
            pending->erase(it);
            // This call takes the event and counter locks while the pending table is still held,
            // so code holding either of those must not wait for the pending lock.
            record_blocked_event(std::move(c.target), "reject", std::move(c.network));
          }
        } catch (const util::PoisonedLock&) {
        }
      }
    }
  }
  push_log_entry(LogEntry{level, std::string(line), time_util::to_rfc3339_utc(now())});
  return level;
}

void KernelManager::record_blocked_event(std::string target, std::string rule, std::string network) {
  std::string at = time_util::to_rfc3339_utc(now());
  try {
    auto ev = blocked_events_.lock();
    while (ev->size() >= kBlockedCapacity) ev->pop_front();
    ev->push_back(BlockedEvent{std::move(target), std::move(rule), std::move(network), std::move(at)});
  } catch (const util::PoisonedLock&) {
  }
  // The counter is raised even when the list has dropped old events or its lock is poisoned, so it
  // can exceed the length of the list.
  std::string today = time_util::day_key(now());
  try {
    auto d = blocked_day_.lock();
    if (d->day == today) ++d->count;
    else {
      d->day = today;
      d->count = 1;
    }
  } catch (const util::PoisonedLock&) {
  }
}

std::vector<BlockedEvent> KernelManager::blocked_events() {
  try {
    auto ev = blocked_events_.lock();
    return std::vector<BlockedEvent>(ev->begin(), ev->end());
  } catch (const util::PoisonedLock&) {
    return {};
  }
}

std::uint64_t KernelManager::blocked_count_today() {
  std::string today = time_util::day_key(now());
  try {
    auto d = blocked_day_.lock();
    // No timer resets the counter at midnight; a count left from an earlier day reads as 0 until
    // the next block replaces it.
    return d->day == today ? d->count : 0;
  } catch (const util::PoisonedLock&) {
    return 0;
  }
}

void KernelManager::set_block_inspect(bool enabled) {
  block_inspect_.store(enabled);
  if (!enabled) return;
  try {
    // Closing lines seen while inspection was off removed nothing, so targets kept from before
    // would be stale.
    pending_connections_.lock()->clear();
  } catch (const util::PoisonedLock&) {
  }
}

}  // namespace zephlin::kernel_manager

ZEPHLIN_RECORD(zephlin::kernel_manager::BlockedEvent);
