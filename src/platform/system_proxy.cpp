/*
 * Answers each system proxy call with the same error and ignores the arguments, so callers can
 * tell an unavailable setting from a disabled proxy.
 */
#include "platform/system_proxy.hpp"

namespace zephlin::platform {

util::Result<util::Json> UnsupportedSystemProxy::read() { return util::err(kNoSystemProxy); }
util::Result<SystemProxyState> UnsupportedSystemProxy::state() { return util::err(kNoSystemProxy); }
util::Status UnsupportedSystemProxy::apply(const std::string&, std::uint16_t) { return util::err(kNoSystemProxy); }
util::Status UnsupportedSystemProxy::restore(const util::Json&) { return util::err(kNoSystemProxy); }

}  // namespace zephlin::platform
