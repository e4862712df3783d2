/*
 * Describes the single JSON field of KernelReloaded in a table built on first use and shared by
 * reference afterwards.
 */
#include "control/kernel_reloaded/kernel_reloaded.hpp"

#include "util/record.hpp"

namespace zephlin::kernel_reloaded {

const util::rec::Table<KernelReloaded>& record_table(const KernelReloaded*) {
  static const util::rec::Table<KernelReloaded> t{"KernelReloaded", {util::rec::required("reloaded", &KernelReloaded::reloaded)}};
  return t;
}

}  // namespace zephlin::kernel_reloaded
