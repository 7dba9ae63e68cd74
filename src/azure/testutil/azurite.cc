/*
 * Runs the Azurite blob emulator as a child process for tests. Start launches it on a free port
 * with a fresh data folder and waits until it accepts connections; the destructor stops it and
 * deletes the folder. CreateContainer signs its own request with SharedKeyAuthorization, since
 * BlobClient has no call for it.
 */
#include "src/azure/testutil/azurite.h"

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <vector>

#include "src/azure/blob.h"

namespace quorvane::azure::testutil {

std::unique_ptr<Azurite> Azurite::Start(std::string* why) {
  const char* root = getenv("QUORVANE_SOURCE_DIR");
  const std::string main =
      std::string(root != nullptr ? root : ".") +
      "/test/peers/azurite/node_modules/azurite/dist/src/blob/main.js";
  if (!std::filesystem::exists(main)) {
    *why = "azurite is not installed (make deps)";
    return nullptr;
  }
  std::unique_ptr<Azurite> a(new Azurite());
  a->port_ = testing::FreePort();
  // mkdtemp replaces the X's in place, so this must be a writable array and not a string literal.
  char tmpl[] = "/tmp/qv-azurite-XXXXXX";
  a->dir_ = mkdtemp(tmpl);
  a->process_ = std::make_unique<testing::Process>(
      "node", std::vector<std::string>{main, "--blobHost", "127.0.0.1",
                                       "--blobPort", std::to_string(a->port_),
                                       "--location", a->dir_, "--silent",
                                       "--skipApiVersionCheck"});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool up = false;
  // Polls in slices of 250 ms, so a process that exits early ends the wait long before the 60
  // seconds are up.
  while (!up && a->process_->Running() &&
         std::chrono::steady_clock::now() < end) {
    up = testing::WaitForTcp(a->port_, std::chrono::milliseconds(250));
  }
  if (!up) {
    *why = "azurite did not start: " + a->process_->Stderr();
    // Dropping `a` runs the destructor, which cleans up the process and folder of a failed start.
    return nullptr;
  }
  return a;
}

Azurite::~Azurite() {
  // The process goes first, as it may still be writing to the folder.
  process_.reset();
  // With an error code, remove_all reports failure without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Azurite::ServiceURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(kAccount);
}

base::Error Azurite::CreateContainer(std::string_view container) const {
  QV_ASSIGN_OR_RETURN(SharedKey key, NewSharedKey(kAccount, kAccountKey));
  transport::HttpRequest req;
  req.method = "PUT";
  // The name goes in unescaped, so it must be plain, such as "box".
  req.url = ServiceURL() + "/" + std::string(container) + "?restype=container";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char date[40];
  std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  req.headers = {{"x-ms-date", date},
                 {"x-ms-version", std::string(kApiVersion)}};
  QV_ASSIGN_OR_RETURN(std::string auth, SharedKeyAuthorization(req, key));
  req.headers.push_back({"Authorization", auth});
  QV_ASSIGN_OR_RETURN(transport::HttpResponse resp,
                      transport::DefaultHttpClient()->Do(base::Context(), req));
  // 409 answers for a container that already exists, so creating one twice succeeds.
  if (resp.status != 201 && resp.status != 409) {
    return base::Error::New("create container: HTTP " +
                            std::to_string(resp.status));
  }
  return base::Error();
}

}  // namespace quorvane::azure::testutil
