#pragma once
// A value behind its own named lock. An exception that escapes while the lock is held
// poisons it; every later lock fails with "<name> mutex poisoned".
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace zephlin::util {

class PoisonedLock : public std::runtime_error {
 public:
  explicit PoisonedLock(const std::string& name) : std::runtime_error(name + " mutex poisoned") {}
};

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Guarded& g) : g_(&g), lock_(g.mutex_), uncaught_(std::uncaught_exceptions()) {
      if (g_->poisoned_) throw PoisonedLock(g_->name_);
    }
    Lock(Lock&&) = default;
    ~Lock() {
      if (g_ && std::uncaught_exceptions() > uncaught_) g_->poisoned_ = true;
    }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  explicit Guarded(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}

  Lock lock() { return Lock(*this); }
  const std::string& name() const { return name_; }

  // Runs f with the value under the lock and returns its result.
  template <class F>
  auto with(F&& f) {
    auto l = lock();
    return f(*l);
  }
  T copy() {
    auto l = lock();
    return *l;
  }
  void set(T v) {
    auto l = lock();
    *l = std::move(v);
  }
  bool poisoned() {
    std::lock_guard<std::mutex> g(mutex_);
    return poisoned_;
  }

 private:
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace zephlin::util
