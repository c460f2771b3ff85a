/*
 * Forks and execs a program with exactly the given environment and working directory, and collects
 * its standard output and standard error through one pipe. Output is read only when a wait method
 * calls ReadSome, which appends it to output_. The destructor kills and reaps a child that has not
 * yet been reaped.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvane::testsupport {

std::string ServerBinary() { return TOLVANE_SERVER_BINARY; }

ChildProcess::ChildProcess(const std::string& path, const std::map<std::string, std::string>& env,
                           const std::string& cwd) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the new program. The copies that dup2 places on
  // descriptors 1 and 2 lose that flag, so end of file arrives once the child closes them.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string p = path;
  char* argv[] = {p.data(), nullptr};

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    // Exit status 127 reports a failed chdir or execve.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(p.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  Kill();
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool ChildProcess::ReadSome(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return false;
  pollfd pfd{out_fd_, POLLIN, 0};
  int r = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  // End of file or an error closes the pipe. out_fd_ becomes -1, which later calls treat as no
  // more output.
  if (n <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return false;
    ReadSome(left);
  }
  return true;
}

int ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A child killed by a signal gets 128 plus the signal number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Reading while waiting keeps the child from blocking on a full pipe. When nothing was read,
    // this sleeps 10 ms before the next check.
    if (!ReadSome(std::chrono::milliseconds(20))) ::usleep(10000);
  }
  while (ReadSome(std::chrono::milliseconds(0))) {
  }
  return status_;
}

void ChildProcess::Kill() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exited_ = true;
    status_ = 128 + SIGKILL;
  }
}

}  // namespace tolvane::testsupport
