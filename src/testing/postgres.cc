/*
 * Sets up a database server by running its command-line programs as child processes. The
 * constructor works in a fixed order: find the programs, choose a port, place the TLS files,
 * create the cluster, write its configuration, start it and wait for the port. The first step that
 * fails leaves its reason in why_ and ready_ false. Every program goes through Run(), which
 * switches user when as_nobody_ is set, and a nonzero port_ tells the destructor that there may be
 * a server to stop.
 */
#include "src/testing/postgres.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "src/testing/process.h"

namespace quorvane::testing {
namespace {

constexpr char kBin[] = "/usr/lib/postgresql/15/bin/";
// Used as the group id too.
constexpr uid_t kNobody = 65534;

// Hands the tree at `path` to the unprivileged user.
void GiveToNobody(const std::string& path) {
  ::chown(path.c_str(), kNobody, kNobody);
  // With an error code, a directory that cannot be opened yields an empty loop instead of an
  // exception. lchown then changes a symbolic link itself, not the file it points to.
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(path, ec)) {
    ::lchown(entry.path().c_str(), kNobody, kNobody);
  }
}

}  // namespace

bool PostgresServer::present() {
  return access((std::string(kBin) + "initdb").c_str(), X_OK) == 0 &&
         access((std::string(kBin) + "pg_ctl").c_str(), X_OK) == 0;
}

bool PostgresServer::Run(const std::string& program,
                         const std::vector<std::string>& args,
                         std::string* output) const {
  std::vector<std::string> argv;
  std::string path = std::string(kBin) + program;
  if (as_nobody_) {
    // setpriv takes its own options first, then the command: as root, initdb with "-D d" runs as
    // setpriv --reuid=65534 --regid=65534 --clear-groups /usr/lib/postgresql/15/bin/initdb -D d.
    argv = {"--reuid=" + std::to_string(kNobody),
            "--regid=" + std::to_string(kNobody), "--clear-groups", path};
    path = "setpriv";
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(path, argv, {{"LC_ALL", "C"}, {"HOME", dir_.path()}});
  const int rc = p.Wait(std::chrono::minutes(2));
  // The text is written on failure only, so why_ stays empty through the steps that succeed.
  if (rc != 0 && output != nullptr) {
    *output = program + " exited with " + std::to_string(rc) + ": " +
              p.Stdout() + p.Stderr();
  }
  return rc == 0;
}

PostgresServer::PostgresServer(const std::string& extra_conf) {
  if (!present()) {
    why_ = "PostgreSQL 15 is not installed";
    return;
  }
  // Must be settled before the first Run(), which reads it.
  as_nobody_ = geteuid() == 0;
  if (as_nobody_ && access("/usr/bin/setpriv", X_OK) != 0) {
    why_ = "running as root without setpriv";
    return;
  }
  port_ = FreePort();
  const std::string data = dir_.Join("data");
  // The server reads its key only when no one else may.
  WriteAll(dir_.Join("server.crt"), ReadAll(pki_.server_cert_file()));
  WriteAll(dir_.Join("server.key"), ReadAll(pki_.server_key_file()));
  ::chmod(dir_.Join("server.key").c_str(), 0600);
  // Comes after the certificate and key are written, so that they change owner with the directory,
  // and before initdb, which must create its data directory there.
  if (as_nobody_) GiveToNobody(dir_.path());
  if (!Run("initdb",
           {"-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
            "--locale=C", "--no-sync", "--no-instructions"},
           &why_)) {
    return;
  }
  // Rewriting the existing file keeps the owner initdb gave it. PostgreSQL takes the last of
  // repeated settings, so these lines win over the generated ones and extra_conf wins over both.
  WriteAll(data + "/postgresql.conf",
           ReadAll(data + "/postgresql.conf") +
               "\nlisten_addresses = '127.0.0.1'\n"
               "port = " + std::to_string(port_) + "\n"
               "unix_socket_directories = ''\n"
               "ssl = on\n"
               "ssl_cert_file = '" + dir_.Join("server.crt") + "'\n"
               "ssl_key_file = '" + dir_.Join("server.key") + "'\n"
               "fsync = off\n"
               "synchronous_commit = off\n"
               "full_page_writes = off\n"
               // Log lines name their user, for tests that have a role's
               // statements logged (ALTER ROLE ... SET log_statement).
               "log_line_prefix = '%u '\n" +
               extra_conf);
  // The first matching line decides, so the one for postgres has to precede the one for all users.
  WriteAll(data + "/pg_hba.conf",
           "host all postgres 127.0.0.1/32 trust\n"
           "host all all 127.0.0.1/32 scram-sha-256\n");
  if (!Run("pg_ctl",
           {"-D", data, "-l", dir_.Join("server.log"), "-w", "-t", "120",
            "start"},
           &why_)) {
    why_ += Log();
    return;
  }
  ready_ = WaitForTcp(port_);
  if (!ready_) why_ = "the server does not listen: " + Log();
}

PostgresServer::~PostgresServer() {
  if (port_ == 0) return;
  const std::string data = dir_.Join("data");
  // An immediate stop skips the shutdown checkpoint, which is fine for data about to be deleted.
  // It has to happen here because dir_ is removed right after this body.
  if (Run("pg_ctl", {"-D", data, "-m", "immediate", "-w", "stop"}, nullptr)) {
    return;
  }
  // pg_ctl could not stop it: the pid file's first line names the server.
  const std::string pid_text = ReadAll(data + "/postmaster.pid");
  // A missing file reads as empty text and gives 0. The test keeps kill() from getting 0 or a
  // negative number, which would address whole process groups.
  if (const int pid = std::atoi(pid_text.c_str()); pid > 1) kill(pid, SIGKILL);
}

// The server is returned even if it did not start, so callers look at ready() first.
PostgresServer& PostgresServer::Shared() {
  static PostgresServer server;
  return server;
}

std::string PostgresServer::Conninfo(const std::string& user) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user +
         " dbname=postgres";
}

std::string PostgresServer::Url(const std::string& user) const {
  return "postgresql://127.0.0.1:" + std::to_string(port_) +
         "/postgres?user=" + user;
}

std::string PostgresServer::Log() const {
  return ReadAll(dir_.Join("server.log"));
}

}  // namespace quorvane::testing
