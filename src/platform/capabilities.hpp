#pragma once
// The process's own privileges.
#include "util/result.hpp"

namespace zephlin::platform {

// Narrows this process, and every program it starts from now on, to CAP_NET_ADMIN, CAP_NET_RAW and
// CAP_NET_BIND_SERVICE (what a TUN device and low ports need): every other capability leaves the
// bounding, permitted, effective and inheritable sets, the kept ones become ambient so that the
// programs started inherit them, and no program started can gain privileges. A process holding
// nothing beyond those three only has them made ambient. The error tells what could not be dropped.
util::Status keep_only_net_capabilities();

}  // namespace zephlin::platform
