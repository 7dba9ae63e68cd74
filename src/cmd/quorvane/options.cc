/*
 * Reads the program's arguments into an Options value and prints the option list, both from one
 * table. Each row ties an option name to a member of Options, and the type of that member decides
 * whether the option is a boolean, a text or an integer. ParseOptions goes through the arguments
 * from left to right, looks up the row and lets Set convert and store the value; the first bad
 * argument ends the reading with an error. Usage goes through the same rows and takes the defaults
 * from a fresh Options, so a new option needs just a member and a row.
 */
#include "src/cmd/quorvane/options.h"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "src/base/strconv.h"

namespace quorvane::cmd::quorvane {
namespace {

// One row of the option table: where the value goes, and the texts of the
// option list.
struct Spec {
  // Written without dashes; Find compares it exactly, case included.
  std::string_view name;
  std::string_view help;
  // The alternative held here is also the option's kind, which Set, IsBool and Usage read from it.
  std::variant<bool Options::*, std::string Options::*, int64_t Options::*>
      field;
};

// Sorted by name, as the option list shows them.
constexpr std::array kSpecs = {
    Spec{"admin-listen", "管理 UI 与 Worker 控制 API", &Options::admin_listen},
    Spec{"admin-tls-cert", "管理服务 HTTPS 证书", &Options::admin_tls_cert},
    Spec{"admin-tls-key", "管理服务 HTTPS 私钥", &Options::admin_tls_key},
    Spec{"data-dir",
         "本实例持久目录；server 元数据在 manager 子目录，本机 Worker "
         "使用根目录",
         &Options::data_dir},
    Spec{"ingest-listen", "Worker HTTP 接入地址", &Options::ingest_listen},
    Spec{"join-token-file", "首次接入凭证文件", &Options::join_token_file},
    Spec{"local-worker", "server 启动本机 Worker", &Options::local_worker},
    Spec{"manager-ca", "Worker 额外信任的管理服务 CA", &Options::manager_ca},
    Spec{"manager-client-cert", "Worker mTLS 客户端证书",
         &Options::manager_client_cert},
    Spec{"manager-client-key", "Worker mTLS 客户端私钥",
         &Options::manager_client_key},
    Spec{"manager-url", "远端 Worker 管理服务 HTTPS 地址",
         &Options::manager_url},
    Spec{"max-connections", "每个监听地址的最大连接数（0：文件描述符上限的四分之一）",
         &Options::max_connections},
    Spec{"queue-bytes", "每个 Worker 的队列容量", &Options::queue_bytes},
    Spec{"role", "server 或 worker", &Options::role},
    Spec{"version", "显示版本、提交及目标架构", &Options::version},
    Spec{"worker-client-ca", "要求 Worker 提供受此 CA 信任的客户端证书",
         &Options::worker_client_ca},
    Spec{"worker-name", "Worker 显示名称", &Options::worker_name},
};

// Returns a pointer into the static table, or nullptr for an unknown name. The scan is linear, so
// lookup does not depend on the sorting.
const Spec* Find(std::string_view name) {
  for (const Spec& s : kSpecs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool IsBool(const Spec& spec) {
  return std::holds_alternative<bool Options::*>(spec.field);
}

// Stores `value` into the option; false when it does not read as the
// option's kind.
bool Set(const Spec& spec, std::string_view value, Options* out) {
  if (auto* b = std::get_if<bool Options::*>(&spec.field)) {
    base::Result<bool> v = base::ParseBool(value);
    if (!v.ok()) return false;
    // `b` points at the member pointer inside the variant: one star fetches it, and ->* applies it
    // to `out`.
    out->** b = *v;
  } else if (auto* s = std::get_if<std::string Options::*>(&spec.field)) {
    out->** s = std::string(value);
  } else {
    base::Result<int64_t> v =
        base::ParseInt(value, 0);  // 0x, 0o, 0b and _ as well
    if (!v.ok()) return false;
    out->*std::get<int64_t Options::*>(spec.field) = *v;
  }
  return true;
}

// The options in the result are the defaults; values read before the error are dropped.
ParsedOptions Failed(std::string error) {
  ParsedOptions p;
  p.outcome = ParsedOptions::Outcome::kError;
  p.error = std::move(error);
  return p;
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string_view> args) {
  ParsedOptions parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The length check also stops at an empty argument and guarantees that name[0] exists below.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" too is an argument
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--"
    }
    // At most two dashes have been removed by now, so "---role=x" still starts with one and is
    // refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failed(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view value;
    // Splits at the first "=" only: "-data-dir=a=b" gives the value "a=b".
    const size_t eq = name.find('=');
    const bool has_value = eq != std::string_view::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Spec* spec = Find(name);
    if (spec == nullptr) {
      // Help ends the reading at once, so later arguments are not checked, whereas an error in an
      // earlier one has already been returned.
      if (name == "h" || name == "help") {
        ParsedOptions help;
        help.outcome = ParsedOptions::Outcome::kHelp;
        return help;
      }
      return Failed(fmt::format("flag provided but not defined: -{}", name));
    }
    // A boolean never consumes the next argument: in "-local-worker false" the option becomes
    // true, and "false" then ends the options.
    if (IsBool(*spec)) {
      if (!has_value) value = "true";
      if (!Set(*spec, value, &parsed.options)) {
        return Failed(fmt::format("invalid boolean value {} for -{}",
                                  base::Quote(value), name));
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 == args.size()) {
        return Failed(fmt::format("flag needs an argument: -{}", name));
      }
      // Takes the next argument whatever it looks like, even "-role", and moves `i` so that the
      // loop does not read it again as an option.
      value = args[++i];
    }
    if (!Set(*spec, value, &parsed.options)) {
      return Failed(fmt::format("invalid value {} for flag -{}",
                                base::Quote(value), name));
    }
  }
  return parsed;
}

std::string Usage() {
  const Options defaults;
  std::string out = fmt::format("Usage of {}:\n", kProgram);
  for (const Spec& s : kSpecs) {
    std::string kind;
    std::string shown;
    if (auto* b = std::get_if<bool Options::*>(&s.field)) {
      // A false boolean or an empty string shows no default, while an integer shows one even when
      // it is 0.
      if (defaults.**b) shown = "true";
    } else if (auto* str = std::get_if<std::string Options::*>(&s.field)) {
      kind = " string";
      if (!(defaults.**str).empty()) shown = base::Quote(defaults.**str);
    } else {
      kind = " int";
      shown = base::FormatInt(defaults.*std::get<int64_t Options::*>(s.field));
    }
    out += fmt::format("  -{}{}\n    \t{}", s.name, kind, s.help);
    if (!shown.empty()) out += fmt::format(" (default {})", shown);
    out += '\n';
  }
  return out;
}

}  // namespace quorvane::cmd::quorvane
