#pragma once
// The provider's plan information from the "subscription-userinfo" header, as the display object
// the front end shows beside a subscription.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zephlin::subscription_download {

// A PlanInfo object {"expire", "items", "remaining", "total", "used"} or null when the header holds no
// usable item. Never fails.
util::Json parse_userinfo(std::string_view header);

// "512 B", "1.5 KB", "100 KB", "10.0 GB": 1024 steps, units up to TB.
std::string format_size(std::uint64_t bytes);

}  // namespace zephlin::subscription_download
