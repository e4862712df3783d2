#pragma once
// The answers of the profile commands; their field tables are in profile_answers.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zephlin::commands::profiles {

// get_profiles' answer: the two profiles with what each holds.
struct ProfileEntry {
  std::string id;
  std::string name;
  bool builtin = false;
  bool modified = false;
  std::optional<std::string> updatedAt;  // null until the profile's document was saved
  std::uint64_t strategies = 0;
  std::uint64_t ruleSets = 0;
  std::uint64_t rules = 0;
};
struct ProfileList {
  std::string active;
  bool ok = true;
  std::vector<ProfileEntry> profiles;
};

}  // namespace zephlin::commands::profiles
