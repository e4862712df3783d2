#pragma once
// For a loop that saves again and again with nobody to answer: a failed save is logged with its
// reason once, not at every pass, and again when the reason changes or after it has worked again.
#include <string>
#include <string_view>

#include "util/log.hpp"
#include "util/result.hpp"

namespace zephlin::util {

class FailureNote {
 public:
  void note(Logger& log, std::string_view what, const Status& st) {
    if (st.ok()) {
      if (!last_.empty()) log.info(std::string(what) + " saved again");
      last_.clear();
      return;
    }
    if (st.error() == last_) return;
    last_ = st.error();
    log.warn(std::string(what) + " not saved: " + last_);
  }

 private:
  std::string last_;
};

}  // namespace zephlin::util
