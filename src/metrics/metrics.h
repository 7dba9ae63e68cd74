#pragma once

// A Prometheus metrics registry of our own and the text exposition writer
// (format 0.0.4). Collectors describe their metrics once and add samples
// at every gather; the registry merges them into families, sorted by name
// and, within a family, by label values, as scrapers expect.
//
//   metrics::Registry reg;
//   auto requests = std::make_shared<metrics::CounterVec>(metrics::Desc{
//       "app_requests_total", "Requests.", metrics::Type::kCounter, {"code"}});
//   reg.Register(requests);
//   requests->Add({"200"}, 1);
//   std::string text;
//   metrics::WriteText(*reg.Gather(), &text);
//
// Thread-safety: Register before the first Gather; Gather may run on many
// threads at once. CounterVec and HistogramVec are safe from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/mutex.h"
#include "src/base/result.h"

namespace quorvane::metrics {

enum class Type { kCounter, kGauge, kHistogram };

// One metric's identity: its name, help text, type, the names of its
// variable labels and its constant labels (name, value).
struct Desc {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<std::string> labels{};
  std::vector<std::pair<std::string, std::string>> const_labels{};
};

// One series: its label values (constant labels first, then the variable
// ones in the order of the descriptor) and its value; a histogram's
// cumulative bucket counts beside its upper bounds, sum and count.
struct Sample {
  std::vector<std::string> label_values;
  double value = 0;
  std::vector<uint64_t> buckets{};
  double sum = 0;
  uint64_t count = 0;
};

struct Family {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  // Constant label names first, then the variable ones.
  std::vector<std::string> label_names;
  std::vector<double> bounds{};  // histograms only
  std::vector<Sample> samples;
};

// Where a collector puts the samples of one gather.
class Sink {
 public:
  // Adds one series of `desc`; `values` follow desc.labels.
  void Add(const Desc& desc, double value,
           std::initializer_list<std::string_view> values = {});
  void Add(const Desc& desc, double value,
           const std::vector<std::string>& values);
  // Adds one histogram series (`buckets` per bound, not cumulative).
  void AddHistogram(const Desc& desc, const std::vector<double>& bounds,
                    const std::vector<std::string>& values,
                    const std::vector<uint64_t>& buckets, double sum,
                    uint64_t count);

  // The families gathered, in no particular order.
  std::vector<Family> Take();

 private:
  Family& FamilyOf(const Desc& desc);
  Sample& NewSample(const Desc& desc, size_t n_values);

  std::vector<std::pair<const Desc*, size_t>> index_;  // desc -> families_
  std::vector<Family> families_;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Adds the samples of one gather. May run on several threads at once.
  virtual base::Error Collect(Sink& sink) = 0;
};

class Registry {
 public:
  void Register(std::shared_ptr<Collector> collector);
  // Every collector's samples as families sorted by name, series sorted by
  // label values. A collector's error fails the gather.
  base::Result<std::vector<Family>> Gather() const;

 private:
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// A counter with variable labels.
class CounterVec final : public Collector {
 public:
  explicit CounterVec(Desc desc) : desc_(std::move(desc)) {}
  void Add(const std::vector<std::string>& values, double delta)
      QV_EXCLUDES(mu_);
  base::Error Collect(Sink& sink) override QV_EXCLUDES(mu_);

 private:
  const Desc desc_;
  base::Mutex mu_;
  std::map<std::vector<std::string>, double> values_ QV_GUARDED_BY(mu_);
};

// A histogram with variable labels over fixed upper bounds.
class HistogramVec final : public Collector {
 public:
  HistogramVec(Desc desc, std::vector<double> bounds)
      : desc_(std::move(desc)), bounds_(std::move(bounds)) {}
  void Observe(const std::vector<std::string>& values, double v)
      QV_EXCLUDES(mu_);
  base::Error Collect(Sink& sink) override QV_EXCLUDES(mu_);

 private:
  struct Series {
    std::vector<uint64_t> buckets;  // one per bound, not cumulative
    double sum = 0;
    uint64_t count = 0;
  };
  const Desc desc_;
  const std::vector<double> bounds_;
  base::Mutex mu_;
  std::map<std::vector<std::string>, Series> series_ QV_GUARDED_BY(mu_);
};

// The process's own figures from /proc: CPU time, open and maximum file
// descriptors, virtual and resident memory, the largest virtual memory and
// the start time. A language runtime's collector has no counterpart here.
class ProcessCollector final : public Collector {
 public:
  base::Error Collect(Sink& sink) override;
};

// The text exposition of `families` appended to `out`.
void WriteText(const std::vector<Family>& families, std::string* out);

// A sample value as the exposition writes it: the shortest round-trip
// form, in exponent form from 1e+06 up and below 1e-04; "+Inf", "-Inf",
// "NaN".
void AppendValue(double v, std::string* out);

// The content type of WriteText's output.
inline constexpr std::string_view kTextContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace quorvane::metrics
