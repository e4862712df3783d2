#pragma once
// {"reloaded"}: whether a change reached the running kernel, inside the answers of the operations
// that re-apply the configuration. Its field table is in kernel_reloaded.cpp.
namespace zephlin::util::rec {
template <class T>
struct Table;
}  // namespace zephlin::util::rec

namespace zephlin::kernel_reloaded {

struct KernelReloaded {
  bool reloaded = false;
};
const util::rec::Table<KernelReloaded>& record_table(const KernelReloaded*);

}  // namespace zephlin::kernel_reloaded
