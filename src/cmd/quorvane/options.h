#pragma once

// The command line of `quorvane`: its options, their defaults and help
// texts, and the reading of an argument list.
//
// Reading follows the usual single-dash convention: "-name" or "--name";
// the value follows as the next argument or after "="; a boolean option
// given alone means true and takes a value only after "="; "--" or the
// first argument that is not an option ends the options, and the rest is
// ignored.
//
// Thread-safety: pure functions over values.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::cmd::quorvane {

inline constexpr std::string_view kProgram = "quorvane";

struct Options {
  bool version = false;
  std::string data_dir = "data";
  std::string role = "server";
  bool local_worker = true;
  std::string admin_listen = "127.0.0.1:8080";
  std::string ingest_listen = "127.0.0.1:8081";
  int64_t queue_bytes = int64_t{10} << 30;
  // Open connections per listener; 0 (or less): a quarter of the process's
  // descriptor limit.
  int64_t max_connections = 0;
  std::string manager_url{};
  std::string join_token_file{};
  std::string worker_name{};
  std::string manager_ca{};
  std::string manager_client_cert{};
  std::string manager_client_key{};
  std::string admin_tls_cert{};
  std::string admin_tls_key{};
  std::string worker_client_ca{};
};

struct ParsedOptions {
  enum class Outcome {
    kRun,    // `options` holds the command line
    kHelp,   // -h or -help: print Usage() and end with status 0
    kError,  // print `error` and Usage() and end with status 2
  };
  Outcome outcome = Outcome::kRun;
  Options options{};
  std::string error{};
};

// Reads the arguments after the program name.
ParsedOptions ParseOptions(std::span<const std::string_view> args);

// The option list: each option's name, kind, help text and default.
std::string Usage();

}  // namespace quorvane::cmd::quorvane
