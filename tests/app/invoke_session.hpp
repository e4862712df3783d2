/*
 * The constructor starts the child with one pipe for its input and one for its output, and from
 * then on the session works in lockstep: call() writes a JSON line, flushes it and blocks until
 * one line comes back. ok() puts a test expectation on top of call() and unwraps the answer.
 * finish() and kill9() both wait for the child and set pid_ to -1, so a test may end the process
 * itself and the finish() in the destructor then has nothing left to wait for.
 */
#pragma once
// One zephlin-invoke process kept running: each call is written to its standard input and its answer
// line read back, so a test can act between calls while the program keeps its state.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zephlin::test {

class InvokeSession {
 public:
  InvokeSession(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    // dup2 clears close-on-exec on the copies at 0 and 1, so those survive the exec while the
    // original pipe ends do not.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // An inherited variable that env also sets is dropped here, so the child sees one value for
      // it.
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken once envs is complete, since a later push_back could move the strings.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With the parent's copy of the write end closed, getline sees end of file once the child is
    // gone.
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~InvokeSession() {
    finish();
    if (from_) fclose(from_);
  }

  int pid() const { return pid_; }

  // {"ok": ...} or {"err": ...}; null when the program gave no answer.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    std::string line = nlohmann::json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    // Without the flush the line could stay in the stdio buffer while both sides wait for each
    // other.
    if (!to_ || fputs(line.c_str(), to_) < 0 || fflush(to_) != 0) return nullptr;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, from_);
    std::string answer = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    free(buf);
    if (answer.empty()) return nullptr;
    return nlohmann::json::parse(answer);
  }
  nlohmann::json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(cmd, args);
    EXPECT_TRUE(r.is_object() && r.contains("ok")) << cmd << ": " << r.dump();
    return r.is_object() && r.contains("ok") ? r["ok"] : nlohmann::json();
  }

  // Ends input and waits for the exit code.
  int finish() {
    if (to_) {
      // Closing comes before waitpid: the child reads calls until its input ends.
      fclose(to_);
      to_ = nullptr;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal gives -1, as does a second finish().
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (to_) {
      fclose(to_);
      to_ = nullptr;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace zephlin::test
