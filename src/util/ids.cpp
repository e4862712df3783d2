#include "util/ids.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <random>
#include <stdexcept>

namespace zephlin::util {

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string new_id(std::string_view prefix) { return std::string(prefix) + new_uuid_v4(); }

namespace {
class RandomIds final : public IdSource {
 public:
  std::string uuid() override { return new_uuid_v4(); }
};
}  // namespace
IdSource& random_ids() {
  static RandomIds r;
  return r;
}

}  // namespace zephlin::util
