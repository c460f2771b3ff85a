// Runs the real server binary as a child process, for the tests of start-up
// and exit behaviour.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tolvane::testsupport {

// The built server binary (set by the build).
std::string ServerBinary();

class ChildProcess {
 public:
  // Starts path with exactly the given environment in cwd; standard error and
  // standard output are collected.
  ChildProcess(const std::string& path, const std::map<std::string, std::string>& env, const std::string& cwd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the output contains text; false on time-out or exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit; returns the exit status, or -1 on time-out.
  int WaitForExit(std::chrono::milliseconds timeout);
  void Kill();
  const std::string& output() const { return output_; }

 private:
  bool ReadSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string output_;
};

}  // namespace tolvane::testsupport
