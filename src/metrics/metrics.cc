/*
 * Collects metric samples and renders them in the Prometheus text format. Registry::Gather passes
 * one Sink through its collectors, which add samples under their Desc; the Sink groups these into
 * families, and Gather sorts them and rejects duplicate names. CounterVec and HistogramVec keep
 * running totals per label set under a lock, while ProcessCollector reads its figures from /proc
 * and the system limits at each collection. WriteText turns the gathered families into text, with
 * AppendValue formatting the numbers.
 */
#include "src/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "src/base/strconv.h"

namespace quorvane::metrics {

// Families are found by the address of the Desc, not by its name. Two Desc objects with the same
// name therefore give two families, which Gather rejects. The returned reference may not survive
// the adding of another family.
Family& Sink::FamilyOf(const Desc& desc) {
  for (const auto& [d, i] : index_) {
    if (d == &desc) return families_[i];
  }
  index_.emplace_back(&desc, families_.size());
  Family& f = families_.emplace_back();
  f.name = desc.name;
  f.help = desc.help;
  f.type = desc.type;
  // Constant labels come first; NewSample puts their values in the same order, so names and values
  // match by position.
  for (const auto& [name, value] : desc.const_labels) {
    f.label_names.push_back(name);
  }
  for (const std::string& name : desc.labels) f.label_names.push_back(name);
  return f;
}

// Fills in only the constant label values. The caller must append its own values in the order of
// desc.labels.
Sample& Sink::NewSample(const Desc& desc, size_t n_values) {
  Family& f = FamilyOf(desc);
  Sample& s = f.samples.emplace_back();
  s.label_values.reserve(desc.const_labels.size() + n_values);
  for (const auto& [name, value] : desc.const_labels) {
    s.label_values.push_back(value);
  }
  return s;
}

void Sink::Add(const Desc& desc, double value,
               std::initializer_list<std::string_view> values) {
  Sample& s = NewSample(desc, values.size());
  for (std::string_view v : values) s.label_values.emplace_back(v);
  s.value = value;
}

void Sink::Add(const Desc& desc, double value,
               const std::vector<std::string>& values) {
  Sample& s = NewSample(desc, values.size());
  s.label_values.insert(s.label_values.end(), values.begin(), values.end());
  s.value = value;
}

void Sink::AddHistogram(const Desc& desc, const std::vector<double>& bounds,
                        const std::vector<std::string>& values,
                        const std::vector<uint64_t>& buckets, double sum,
                        uint64_t count) {
  Sample& s = NewSample(desc, values.size());
  // NewSample has already created this family, so the lookup adds nothing and `s` stays valid.
  FamilyOf(desc).bounds = bounds;
  s.label_values.insert(s.label_values.end(), values.begin(), values.end());
  // Incoming buckets count only their own range, while the exposition wants running totals: {1, 1,
  // 2} becomes {1, 2, 4}.
  uint64_t cumulative = 0;
  for (uint64_t b : buckets) {
    cumulative += b;
    s.buckets.push_back(cumulative);
  }
  s.sum = sum;
  s.count = count;
}

std::vector<Family> Sink::Take() {
  // The index holds positions in families_, which mean nothing once the vector is moved out.
  index_.clear();
  return std::move(families_);
}

void Registry::Register(std::shared_ptr<Collector> collector) {
  collectors_.push_back(std::move(collector));
}

// One failing collector fails the whole gathering, and samples already collected are dropped.
base::Result<std::vector<Family>> Registry::Gather() const {
  Sink sink;
  for (const std::shared_ptr<Collector>& c : collectors_) {
    QV_RETURN_IF_ERROR(c->Collect(sink));
  }
  std::vector<Family> families = sink.Take();
  // Sorting also brings equal names together, so the check below need only compare neighbours.
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  // Two collectors may not both own a name: the exposition would show the
  // family twice, which scrapers refuse.
  for (size_t i = 1; i < families.size(); ++i) {
    if (families[i].name == families[i - 1].name) {
      return base::Error::New("metrics: " + families[i].name +
                              " collected twice");
    }
  }
  auto by_labels = [](const Sample& a, const Sample& b) {
    return a.label_values < b.label_values;
  };
  for (Family& f : families) {
    // Collectors that walk sorted state add their series in order already.
    if (!std::is_sorted(f.samples.begin(), f.samples.end(), by_labels)) {
      std::sort(f.samples.begin(), f.samples.end(), by_labels);
    }
  }
  return families;
}

void CounterVec::Add(const std::vector<std::string>& values, double delta) {
  base::MutexLock l(&mu_);
  // A label set seen for the first time starts from zero.
  values_[values] += delta;
}

base::Error CounterVec::Collect(Sink& sink) {
  base::MutexLock l(&mu_);
  for (const auto& [labels, v] : values_) sink.Add(desc_, v, labels);
  return base::Error();
}

// Each value goes into the first bucket whose bound is not below it, so bounds_ must ascend. With
// bounds {1, 5}, the values 0.5, 5 and 9 leave buckets {1, 1} and a count of 3. The 9 fits no
// bucket and shows up only in the sum, the count and the "+Inf" line that WriteText derives from
// the count.
void HistogramVec::Observe(const std::vector<std::string>& values, double v) {
  base::MutexLock l(&mu_);
  Series& s = series_[values];
  // A new series has no buckets yet; they are sized here, before the loop indexes them.
  if (s.buckets.empty()) s.buckets.resize(bounds_.size());
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (v <= bounds_[i]) {
      ++s.buckets[i];
      break;
    }
  }
  s.sum += v;
  ++s.count;
}

base::Error HistogramVec::Collect(Sink& sink) {
  base::MutexLock l(&mu_);
  for (const auto& [labels, s] : series_) {
    sink.AddHistogram(desc_, bounds_, labels, s.buckets, s.sum, s.count);
  }
  return base::Error();
}

namespace {

const Desc kCpu{"process_cpu_seconds_total",
                "Total user and system CPU time spent in seconds.",
                Type::kCounter};
const Desc kOpenFds{"process_open_fds", "Number of open file descriptors.",
                    Type::kGauge};
const Desc kMaxFds{"process_max_fds",
                   "Maximum number of open file descriptors.", Type::kGauge};
const Desc kVirtual{"process_virtual_memory_bytes",
                    "Virtual memory size in bytes.", Type::kGauge};
const Desc kVirtualMax{"process_virtual_memory_max_bytes",
                       "Maximum amount of virtual memory available in bytes.",
                       Type::kGauge};
const Desc kResident{"process_resident_memory_bytes",
                     "Resident memory size in bytes.", Type::kGauge};
const Desc kStart{"process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.",
                  Type::kGauge};

// The fields of /proc/self/stat after the command name, numbered as in
// proc(5) from field 3 (state).
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself contain spaces or ')', so only the last
  // ')' reliably ends it.
  const size_t close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

// Looks for the "btime" line, skipping the rest of each other line. Returns 0 if there is none.
double BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

base::Error ProcessCollector::Collect(Sink& sink) {
  const std::vector<std::string> f = StatFields();
  // Fields 14/15 (utime/stime), 22 (starttime), 23 (vsize), 24 (rss).
  if (f.size() < 22) return base::Error::New("metrics: /proc/self/stat");
  auto num = [&](size_t field) {
    // Field 14, for example, is f[11].
    return std::strtod(f[field - 3].c_str(), nullptr);
  };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  sink.Add(kCpu, (num(14) + num(15)) / ticks);
  sink.Add(kVirtual, num(23));
  // The kernel gives rss in pages, unlike vsize, which is already in bytes.
  sink.Add(kResident, num(24) * page);
  // starttime counts clock ticks since boot, hence the division and the added boot time.
  sink.Add(kStart, BootTimeSeconds() + num(22) / ticks);

  int fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      // Skips "." and ".."; the other entries are descriptor numbers.
      if (e->d_name[0] != '.') ++fds;
    }
    closedir(d);
    --fds;  // the directory stream's own descriptor
  }
  sink.Add(kOpenFds, fds);
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // The soft limit is reported, with -1 standing for no limit. If getrlimit fails, the sample is
    // left out.
    sink.Add(kMaxFds, lim.rlim_cur == RLIM_INFINITY
                          ? -1
                          : static_cast<double>(lim.rlim_cur));
  }
  if (getrlimit(RLIMIT_AS, &lim) == 0) {
    sink.Add(kVirtualMax, lim.rlim_cur == RLIM_INFINITY
                              ? -1
                              : static_cast<double>(lim.rlim_cur));
  }
  return base::Error();
}

void AppendValue(double v, std::string* out) {
  // NaN and the infinities are settled first, because the integer conversion further down needs a
  // finite value.
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The bound keeps the cast in range and leaves 1000000 to the exponent form, "1e+06".
  if (v == std::trunc(v) && std::fabs(v) < 1e6) {
    // The common case: a count or a flag.
    out->append(base::FormatInt(static_cast<int64_t>(v)));
    return;
  }
  // The shortest digits that read back as `v`, in exponent form when the
  // exponent is below -4 or from 6 up, else in plain form.
  char buf[64];
  // The scientific form is made first because its exponent decides the layout. 0.25 gives
  // "2.5e-01", exponent -1, and is printed again as "0.25"; 0.00001 gives "1e-05" and stays as it
  // is.
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  const char* digits = sci.data() + e + 1;
  // from_chars accepts a minus sign but not a plus.
  if (*digits == '+') ++digits;
  std::from_chars(digits, sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out->append(sci);
    return;
  }
  // Overwrites buf, so `sci` must not be used after this.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

namespace {

// Quotes are escaped only in label values, which stand between quotes; help text keeps them as
// they are.
void AppendEscaped(std::string_view s, bool quote, std::string* out) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '"':
        if (quote) {
          out->append("\\\"");
          break;
        }
        [[fallthrough]];
      default:
        out->push_back(c);
    }
  }
}

// name{labels[,extra]} value\n
void AppendSeries(std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& names,
                  const std::vector<std::string>& values,
                  std::string_view extra_name, std::string_view extra_value,
                  double value, std::string* out) {
  out->append(name);
  out->append(suffix);
  // Without labels the braces are left out altogether.
  const bool any = !names.empty() || !extra_name.empty();
  if (any) out->push_back('{');
  bool first = true;
  // Stops at the shorter list, so a name without a value, or a value without a name, is not
  // printed.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!first) out->push_back(',');
    first = false;
    out->append(names[i]);
    out->append("=\"");
    AppendEscaped(values[i], true, out);
    out->push_back('"');
  }
  if (!extra_name.empty()) {
    if (!first) out->push_back(',');
    out->append(extra_name);
    out->append("=\"");
    // Not escaped: the callers pass only a formatted number or "+Inf".
    out->append(extra_value);
    out->push_back('"');
  }
  if (any) out->push_back('}');
  out->push_back(' ');
  AppendValue(value, out);
  out->push_back('\n');
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kHistogram:
      return "histogram";
    // Leaves the switch for the return below, which also serves any value outside the enumeration.
    case Type::kGauge:
      break;
  }
  return "gauge";
}

}  // namespace

// Appends to `out` without clearing it. A histogram sample becomes one "_bucket" line per bound, a
// "+Inf" bucket, then "_sum" and "_count".
void WriteText(const std::vector<Family>& families, std::string* out) {
  for (const Family& f : families) {
    // A family without samples gets no HELP or TYPE header either.
    if (f.samples.empty()) continue;
    out->append("# HELP ");
    out->append(f.name);
    out->push_back(' ');
    AppendEscaped(f.help, false, out);
    out->append("\n# TYPE ");
    out->append(f.name);
    out->push_back(' ');
    out->append(TypeName(f.type));
    out->push_back('\n');
    for (const Sample& s : f.samples) {
      if (f.type != Type::kHistogram) {
        AppendSeries(f.name, "", f.label_names, s.label_values, "", "",
                     s.value, out);
        continue;
      }
      std::string le;
      for (size_t i = 0; i < f.bounds.size() && i < s.buckets.size(); ++i) {
        le.clear();
        AppendValue(f.bounds[i], &le);
        AppendSeries(f.name, "_bucket", f.label_names, s.label_values, "le",
                     le, static_cast<double>(s.buckets[i]), out);
      }
      // The "+Inf" bucket is the total count, so it also covers values above the last bound:
      // buckets {1, 2} with a count of 3 print 1, 2 and 3.
      AppendSeries(f.name, "_bucket", f.label_names, s.label_values, "le",
                   "+Inf", static_cast<double>(s.count), out);
      AppendSeries(f.name, "_sum", f.label_names, s.label_values, "", "",
                   s.sum, out);
      AppendSeries(f.name, "_count", f.label_names, s.label_values, "", "",
                   static_cast<double>(s.count), out);
    }
  }
}

}  // namespace quorvane::metrics
