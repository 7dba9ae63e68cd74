// Decoding payloads into checked points on one core, as the delivery side
// does for every queued batch: line protocol (10,000 typical lines of 5 tags
// and 5 fields, and a 32 MiB payload of them) and protobuf (the copying and
// the streaming reader). Points/s are items_per_second; `faults` the minor
// page faults of an iteration, each a page of fresh heap touched first.
//
// The BM_PeakRSS_* cases decode once in a child process and report its
// peak resident set while decoding: `peak_x` is that peak over the
// payload's size (the payload and the benchmark's other data included),
// `growth_x` the rise from before the decode over the payload's size, and
// `refused` 1 when the decoder refused the payload under its memory bound.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "src/point/decode.h"
#include "src/point/encode.h"
#if __has_include("src/point/init.h")
#include "src/point/init.h"
#define QV_DECODE_MEMORY_BOUND 1
#else
#include "src/point/env.h"
#endif

namespace quorvane::point {
namespace {

// The starting commit has no memory bound; the same source builds there.
bool Refused(const base::Error& err) {
#ifdef QV_DECODE_MEMORY_BOUND
  return base::Is(err, ErrDecodeMemoryBound);
#else
  return err && false;
#endif
}

std::string MakeLineProtocol(size_t min_bytes, size_t min_points) {
  std::string out;
  out.reserve(min_bytes + 256);
  const int64_t ts = 1797510896000000000;
  for (size_t i = 0; out.size() < min_bytes || i < min_points; ++i) {
    out += "system_cpu,dc=ams";
    out += std::to_string(i % 5);
    out += ",host=server-";
    out += std::to_string(1000 + i % 997);
    out += ",rack=r";
    out += std::to_string(i % 41);
    out += ",region=eu-west-";
    out += std::to_string(i % 3);
    out += ",service=ingest usage_user=";
    out += std::to_string(i % 100);
    out += ".";
    out += std::to_string(i % 997);
    out += ",usage_system=0.";
    out += std::to_string(1 + i % 89);
    out += ",processes=";
    out += std::to_string(100 + i % 311);
    out += "i,online=true,state=\"running\" ";
    out += std::to_string(ts + static_cast<int64_t>(i) * 10000000);
    out += "\n";
  }
  return out;
}

const std::string& TypicalLines() {
  static const std::string* p = new std::string(MakeLineProtocol(0, 10000));
  return *p;
}

const std::string& Lines32MiB() {
  static const std::string* p = new std::string(MakeLineProtocol(32 << 20, 0));
  return *p;
}

const std::string& TypicalProtobuf() {
  static const std::string* p = [] {
    std::vector<Point> pts;
    auto dec = GetDecoder();
    if (!dec->Decode(TypicalLines(), &pts).ok()) std::abort();
    auto enc = GetEncoder({WithEncEncoding(Encoding::kProtobuf)});
    auto payloads = enc->Encode(pts);
    if (!payloads.ok() || payloads->size() != 1) std::abort();
    return new std::string((*payloads)[0]);
  }();
  return *p;
}

long MinorFaults() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

void Decode(benchmark::State& state, const std::string& payload,
            std::initializer_list<DecOption> dec_opts) {
  size_t points = 0;
  const long faults_before = MinorFaults();
  for (auto _ : state) {
    std::vector<Point> pts;
    auto dec = GetDecoder(dec_opts);
    if (base::Error err = dec->Decode(payload, &pts); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    points = pts.size();
    benchmark::DoNotOptimize(pts.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points));
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * payload.size()));
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(MinorFaults() - faults_before),
                         benchmark::Counter::kAvgIterations);
}

void BM_DecodeLineProtocol(benchmark::State& state) {
  Decode(state, TypicalLines(), {});
}
BENCHMARK(BM_DecodeLineProtocol)->Unit(benchmark::kMillisecond);

void BM_DecodeLineProtocol32MiB(benchmark::State& state) {
  Decode(state, Lines32MiB(), {});
}
BENCHMARK(BM_DecodeLineProtocol32MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The same after one untimed decode of it, as every batch but a process's
// first finds the heap: the allocator keeps what the last batch freed
// (the start-up's allocator setting), so no page is faulted in again. The first decode pays for
// faulting in every page its points take, which on some hosts (tens of
// microseconds a page under virtualised paging) costs several times the
// decoding; the case above includes it in one iteration of three.
void BM_DecodeLineProtocol32MiBWarmHeap(benchmark::State& state) {
  {
    std::vector<Point> pts;
    if (base::Error err = GetDecoder()->Decode(Lines32MiB(), &pts); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  Decode(state, Lines32MiB(), {});
}
BENCHMARK(BM_DecodeLineProtocol32MiBWarmHeap)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_DecodeProtobuf(benchmark::State& state) {
  Decode(state, TypicalProtobuf(), {WithDecEncoding(Encoding::kProtobuf)});
}
BENCHMARK(BM_DecodeProtobuf)->Unit(benchmark::kMillisecond);

void BM_DecodeProtobufStreaming(benchmark::State& state) {
  Decode(state, TypicalProtobuf(),
         {WithDecEncoding(Encoding::kProtobuf), WithDecStreaming(true)});
}
BENCHMARK(BM_DecodeProtobufStreaming)->Unit(benchmark::kMillisecond);

// Resident kilobytes: the current ("VmRSS") or peak ("VmHWM") figure.
long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kib = std::atol(line + n + 1);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

// Decodes `payload` once in a child; reports the child's peak and the rise
// of its resident set from just before the decode, both over the payload.
void PeakRSS(benchmark::State& state, const std::string& payload,
             std::initializer_list<DecOption> dec_opts) {
  double peak = 0;
  double growth = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // Heap kept from earlier cases goes back, so the decode cannot reuse
      // it unseen; then the peak back to the current figure, so only the
      // decode counts.
      malloc_trim(0);
      const int fd = open("/proc/self/clear_refs", O_WRONLY);
      if (fd >= 0) {
        if (write(fd, "5", 1) != 1) _exit(2);
        close(fd);
      }
      const long before = StatusKiB("VmRSS");
      std::vector<Point> pts;
      auto dec = GetDecoder(dec_opts);
      base::Error err = dec->Decode(payload, &pts);
      // 2: refused by the memory bound; 1: any other failure.
      long out[3] = {before, StatusKiB("VmHWM"),
                     err.ok()       ? 0L
                     : Refused(err) ? 2L
                                    : 1L};
      if (write(fds[1], out, sizeof out) != sizeof out) _exit(2);
      _exit(0);
    }
    close(fds[1]);
    long in[3] = {0, 0, 0};
    const bool got = read(fds[0], in, sizeof in) == sizeof in;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || in[2] == 1) {
      state.SkipWithError("decode failed in the child");
      break;
    }
    state.counters["refused"] = in[2] == 2 ? 1 : 0;
    const double size = static_cast<double>(payload.size());
    peak = static_cast<double>(in[1]) * 1024 / size;
    growth = static_cast<double>(in[1] - in[0]) * 1024 / size;
    state.counters["peak_MiB"] = static_cast<double>(in[1]) / 1024;
    state.counters["growth_MiB"] = static_cast<double>(in[1] - in[0]) / 1024;
  }
  state.counters["peak_x"] = peak;
  state.counters["growth_x"] = growth;
}

void BM_PeakRSS_LineProtocol32MiB(benchmark::State& state) {
  PeakRSS(state, Lines32MiB(), {});
}
BENCHMARK(BM_PeakRSS_LineProtocol32MiB)->Iterations(1);

// 1 MiB of empty points: each is two bytes on the wire.
void BM_PeakRSS_EmptyProtobufPoints1MiB(benchmark::State& state) {
  static const std::string payload = [] {
    std::string s;
    for (size_t i = 0; i < (1 << 20) / 2; ++i) s.append("\x0A\x00", 2);
    return s;
  }();
  PeakRSS(state, payload, {WithDecEncoding(Encoding::kProtobuf)});
}
BENCHMARK(BM_PeakRSS_EmptyProtobufPoints1MiB)->Iterations(1);

void BM_PeakRSS_EmptyProtobufPoints1MiBStreaming(benchmark::State& state) {
  static const std::string payload = [] {
    std::string s;
    for (size_t i = 0; i < (1 << 20) / 2; ++i) s.append("\x0A\x00", 2);
    return s;
  }();
  PeakRSS(state, payload,
          {WithDecEncoding(Encoding::kProtobuf), WithDecStreaming(true)});
}
BENCHMARK(BM_PeakRSS_EmptyProtobufPoints1MiBStreaming)->Iterations(1);

}  // namespace
}  // namespace quorvane::point
