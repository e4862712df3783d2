#pragma once
// The field table of an address's location, for code that writes it inside larger records.
#include "core/diagnostics/ip_geo/ip_geo.hpp"
#include "util/record.hpp"

namespace zephlin::ip_geo {
const util::rec::Table<IpInfo>& record_table(const IpInfo*);
}  // namespace zephlin::ip_geo
