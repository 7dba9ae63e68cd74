// The raw cost of one durable append on a disk, for reading the load run's
// latencies against: `count` appends of 4 KiB to a fresh file in <dir>, each
// followed by fdatasync, and the median and 99th percentile of the pairs.
//
//   sync_latency <dir> [count]
//
// Prints "fdatasync 4KiB x<count>: median <us> us, p99 <us> us". The file
// is removed at the end.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <dir> [count]\n", argv[0]);
    return 2;
  }
  const int count = argc == 3 ? std::atoi(argv[2]) : 300;
  if (count <= 0) {
    std::fprintf(stderr, "sync_latency: count must be positive\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/sync-latency.tmp";
  const int fd = open(
      path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("sync_latency: open");
    return 1;
  }
  std::vector<char> block(4096, 'x');
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  int status = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (write(fd, block.data(), block.size()) !=
            static_cast<ssize_t>(block.size()) ||
        fdatasync(fd) != 0) {
      std::perror("sync_latency: write or fdatasync");
      status = 1;
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(
                         std::chrono::steady_clock::now() - start)
                         .count());
  }
  close(fd);
  unlink(path.c_str());
  if (status != 0) return status;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1,
                           static_cast<size_t>(q * micros.size()))];
  };
  std::printf("fdatasync 4KiB x%d: median %.0f us, p99 %.0f us\n", count,
              at(0.5), at(0.99));
  return 0;
}
