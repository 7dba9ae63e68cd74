/*
 * Runs a real s3rver under node as a child process and reads back what it stored. Start checks for
 * the script, launches it on a free port with a new temporary folder, and hands out the object
 * once the port accepts connections. Objects does not ask the server: it walks that folder and
 * pairs each object file with its metadata file. The destructor drops the process and then the
 * folder, so stored data must be read while the S3rver lives.
 */
#include "src/aws/testutil/s3rver.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/base/json/parse.h"

namespace quorvane::aws::testutil {
namespace {

constexpr std::string_view kObjectSuffix = "._S3rver_object";

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::unique_ptr<S3rver> S3rver::Start(std::string_view bucket,
                                      std::string* why) {
  // Without the variable the script is looked up from the current directory.
  const char* root = getenv("QUORVANE_SOURCE_DIR");
  const std::string bin = std::string(root != nullptr ? root : ".") +
                          "/test/peers/s3rver/node_modules/s3rver/bin/s3rver.js";
  if (!std::filesystem::exists(bin)) {
    *why = "s3rver is not installed (make deps)";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<S3rver> s(new S3rver());
  s->port_ = testing::FreePort();
  char tmpl[] = "/tmp/qv-s3rver-XXXXXX";
  s->dir_ = mkdtemp(tmpl);
  s->process_ = std::make_unique<testing::Process>(
      "node",
      std::vector<std::string>{bin, "--address", "127.0.0.1", "--port",
                               std::to_string(s->port_), "--directory",
                               s->dir_, "--silent", "--configure-bucket",
                               std::string(bucket)});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool up = false;
  // Waiting in slices of 250 ms lets the loop notice a child that exited early instead of using up
  // the full 60 seconds.
  while (!up && s->process_->Running() &&
         std::chrono::steady_clock::now() < end) {
    up = testing::WaitForTcp(s->port_, std::chrono::milliseconds(250));
  }
  // Stderr is read before the return destroys `s`, and with it the process and the folder.
  if (!up) {
    *why = "s3rver did not start: " + s->process_->Stderr();
    return nullptr;
  }
  return s;
}

S3rver::~S3rver() {
  process_.reset();
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string S3rver::Endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<StoredObject> S3rver::Objects(std::string_view bucket) const {
  std::vector<StoredObject> out;
  const std::filesystem::path base = std::filesystem::path(dir_) / bucket;
  std::error_code ec;
  // A missing bucket folder sets `ec` at once and gives an empty list; an error during the walk
  // ends it with the objects found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (!path.ends_with(kObjectSuffix)) continue;
    StoredObject o;
    // For "<dir>/b/logs/a.gz._S3rver_object" the stem is "<dir>/b/logs/a.gz" and the key
    // "logs/a.gz". The metadata file shares the stem.
    const std::string stem = path.substr(0, path.size() - kObjectSuffix.size());
    o.key = std::filesystem::relative(stem, base).string();
    o.body = ReadAll(it->path());
    base::Result<base::json::Value> meta =
        base::json::Parse(ReadAll(stem + "._S3rver_metadata.json"));
    // Without a readable metadata object the entry is still returned, with both content fields
    // empty.
    if (meta.ok() && meta.value().is_object()) {
      if (const base::json::Value* v = meta.value().Find("content-type");
          v != nullptr && v->is_string()) {
        o.content_type = v->string_value();
      }
      if (const base::json::Value* v = meta.value().Find("content-encoding");
          v != nullptr && v->is_string()) {
        o.content_encoding = v->string_value();
      }
    }
    out.push_back(std::move(o));
  }
  // Directory iteration has no fixed order, so the sort is what makes results comparable.
  std::sort(out.begin(), out.end(),
            [](const StoredObject& a, const StoredObject& b) {
              return a.key < b.key;
            });
  return out;
}

}  // namespace quorvane::aws::testutil
