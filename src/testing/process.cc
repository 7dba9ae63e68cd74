/*
 * Starts a child with posix_spawnp and follows it by polling. Exited() is the non-blocking check
 * that Wait(), Running() and WaitForStderr() share; it records the result in status_, which is
 * negative until the child has been reaped. After that the system may give the pid to another
 * process, so Signal() and the destructor test status_ before they send anything. Output goes to
 * files in a directory of the object's own, so a child cannot stall on a full pipe and its text
 * can be read while it runs.
 */
#include "src/testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "src/testing/temp_dir.h"

extern char** environ;

namespace quorvane::testing {

// Binding to port 0 makes the kernel choose a port, which getsockname() then reads back; 0 is
// returned if either call fails. The socket is closed again, so another program could take the
// port before the caller does.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool WaitForTcp(int port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each attempt gets a new socket, because the state of one whose connect failed is
    // unspecified.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool up =
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return true;
    // Tested after the attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Process::Process(std::string program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  char tmpl[] = "/tmp/quorvane-child-XXXXXX";
  dir_ = mkdtemp(tmpl);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=' only: "A=b=c" gives the name A and the value "b=c".
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Going through a map leaves one entry for each name, with the caller's value replacing the
  // inherited one.
  for (const auto& kv : env) vars[kv.first] = kv.second;
  std::vector<std::string> env_text;
  for (const auto& kv : vars) env_text.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  // The pointers lead into the strings of env_text, which must therefore be complete by now and
  // stay unchanged until the spawn. The same holds for argv_text below.
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text = {std::move(program)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = dir_ + "/stdout";
  const std::string err = dir_ + "/stderr";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts with no signal blocked, whatever the test runner's
  // threads have.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag the signal mask set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  if (posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) !=
      0) {
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  // A child already reaped must not be signalled or waited for again. Otherwise the wait after the
  // kill keeps it from lingering as a zombie.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool Process::Exited() {
  // A program that did not start counts as exited, so Wait() returns -1 for it at once.
  if (status_ >= 0 || pid_ <= 0) return true;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
  // A normal exit keeps its code; a child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Exited()) return status_;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // No real status reaches 256, and being non-negative it makes Exited() and the destructor
      // treat the child as gone.
      status_ = 256;  // reaped; reported as a time-out
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::Signal(int signal) const {
  if (pid_ > 0 && status_ < 0) kill(pid_, signal);
}

std::string Process::Stdout() const { return ReadAll(dir_ + "/stdout"); }
std::string Process::Stderr() const { return ReadAll(dir_ + "/stderr"); }

bool Process::WaitForStderr(std::string_view part) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    if (Stderr().find(part) != std::string::npos) return true;
    // Reads once more after the exit, since the child may have written the text between the read
    // above and its end.
    if (Exited()) return Stderr().find(part) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Process::Running() { return pid_ > 0 && !Exited(); }

}  // namespace quorvane::testing
