#pragma once
// Loopback connections without sockets: a stream with fixed input that keeps what is written, and a
// listener that hands out the connections a test queued and records each answer.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loopback_listener.hpp"

namespace zephlin::test {

// A connection whose input is fixed and whose output is kept; reads come in pieces of `chunk`.
class MemoryStream final : public platform::ByteStream {
 public:
  explicit MemoryStream(std::string input, std::size_t chunk = 8192) : in_(std::move(input)), chunk_(chunk) {}
  long read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, chunk_, in_.size() - pos_});
    in_.copy(buffer, n, pos_);
    pos_ += n;
    return static_cast<long>(n);
  }
  bool write_all(std::string_view bytes) override {
    out.append(bytes);
    return true;
  }
  // A process of this user, as a Unix socket would tell.
  std::optional<std::uint32_t> peer_uid() const override { return ::geteuid(); }
  std::string out;

 private:
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

class FakeLoopbackListener final : public platform::LoopbackListener {
 public:
  explicit FakeLoopbackListener(std::uint16_t port = 40000) : port_(port) {}
  std::uint16_t port() const override { return port_; }
  // Never waits: with nothing queued both give nothing.
  std::unique_ptr<platform::ByteStream> accept(std::chrono::milliseconds) override { return next(); }
  std::unique_ptr<platform::ByteStream> poll_accept(std::chrono::milliseconds) override { return next(); }

  // A client that connects and sends `input` in pieces of `chunk`.
  void arrive(std::string input, std::size_t chunk = 8192) { waiting_.push_back({std::move(input), chunk}); }
  // What each accepted connection was sent, in the order accepted (kept after the connection goes).
  std::shared_ptr<std::vector<std::string>> answers = std::make_shared<std::vector<std::string>>();

 private:
  struct Waiting {
    std::string input;
    std::size_t chunk;
  };
  class Connection final : public platform::ByteStream {
   public:
    Connection(Waiting w, std::shared_ptr<std::vector<std::string>> answers, std::size_t index)
        : in_(std::move(w.input), w.chunk), answers_(std::move(answers)), index_(index) {}
    long read(char* buffer, std::size_t size) override { return in_.read(buffer, size); }
    bool write_all(std::string_view bytes) override {
      (*answers_)[index_].append(bytes);
      return true;
    }
    std::optional<std::uint32_t> peer_uid() const override { return in_.peer_uid(); }

   private:
    MemoryStream in_;
    std::shared_ptr<std::vector<std::string>> answers_;
    std::size_t index_;
  };
  std::unique_ptr<platform::ByteStream> next() {
    if (waiting_.empty()) return nullptr;
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    answers->emplace_back();
    return std::make_unique<Connection>(std::move(w), answers, answers->size() - 1);
  }
  std::uint16_t port_;
  std::deque<Waiting> waiting_;
};

}  // namespace zephlin::test
