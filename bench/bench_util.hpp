// Small pieces shared by the benchmark programs: their "--name value"
// arguments, latency summaries, samples of a process's /proc status and the
// key=value lines that bench/compare.sh reads back.
//
//   bench::Args args(argc, argv);
//   int count = args.integer("count", 2000, 1, 100000);
//   bench::Latencies lat;  lat.add(bench::ms(t1 - t0));
//   lat.print("read");     // read_count=... read_median_ms=... read_p99_ms=...
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velora::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "--name value" pairs after the program name (and after a mode word, when
// the program has modes). An unknown or malformed argument ends the program.
class Args {
 public:
  Args(int argc, char** argv, int first = 1) {
    for (int i = first; i < argc; i += 2) {
      std::string name = argv[i];
      if (name.rfind("--", 0) != 0 || i + 1 >= argc) fail("expected --name value, got " + name);
      values_[name.substr(2)] = argv[i + 1];
    }
  }

  std::string text(const std::string& name, const std::string& fallback) {
    used_.push_back(name);
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }

  // An integer within [lo, hi]: every loop of these programs is bounded by
  // one of these.
  long integer(const std::string& name, long fallback, long lo, long hi) {
    std::string v = text(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (*end != '\0' || n < lo || n > hi) {
      fail("--" + name + " must be an integer in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
    }
    return n;
  }

  // Call after reading every argument: refuses names nobody asked for.
  void done() const {
    for (const auto& [k, v] : values_) {
      if (std::find(used_.begin(), used_.end(), k) == used_.end()) fail("unknown argument --" + k);
    }
  }

  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(2);
  }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> used_;
};

inline void printValue(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
}
inline void printValue(const std::string& key, long value) { std::printf("%s=%ld\n", key.c_str(), value); }
inline void printValue(const std::string& key, double value) { std::printf("%s=%.3f\n", key.c_str(), value); }

// Round-trip times in milliseconds, summarised by nearest rank.
class Latencies {
 public:
  void add(double msValue) { samples_.push_back(msValue); }
  std::size_t size() const { return samples_.size(); }

  double percentile(double p) const {
    if (samples_.empty()) return 0;
    std::vector<double> s = samples_;
    std::sort(s.begin(), s.end());
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(s.size())));
    return s[std::clamp<std::size_t>(rank, 1, s.size()) - 1];
  }

  double mean() const {
    double sum = 0;
    for (double v : samples_) sum += v;
    return samples_.empty() ? 0 : sum / static_cast<double>(samples_.size());
  }

  void print(const std::string& prefix) const {
    printValue(prefix + "_count", static_cast<long>(samples_.size()));
    printValue(prefix + "_median_ms", percentile(50));
    printValue(prefix + "_p90_ms", percentile(90));
    printValue(prefix + "_p99_ms", percentile(99));
    printValue(prefix + "_max_ms", percentile(100));
    printValue(prefix + "_mean_ms", mean());
  }

 private:
  std::vector<double> samples_;
};

// Threads, VmRSS and VmHWM of a process from /proc/<pid>/status; -1 where
// the line could not be read (the process has gone, or no /proc).
struct ProcSample {
  long threads = -1;
  long rssKiB = -1;
  long hwmKiB = -1;
};

inline ProcSample readProcStatus(long pid) {
  ProcSample s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto field = [&](std::string_view name, long& out) {
    if (line.rfind(name, 0) == 0) out = std::strtol(line.c_str() + name.size(), nullptr, 10);
  };
  while (std::getline(in, line)) {
    field("Threads:", s.threads);
    field("VmRSS:", s.rssKiB);
    field("VmHWM:", s.hwmKiB);
  }
  return s;
}

// The largest values seen over a series of samples.
struct ProcPeak {
  ProcSample peak;
  ProcSample last;
  long samples = 0;

  void add(const ProcSample& s) {
    if (s.threads < 0) return;
    last = s;
    ++samples;
    peak.threads = std::max(peak.threads, s.threads);
    peak.rssKiB = std::max(peak.rssKiB, s.rssKiB);
    peak.hwmKiB = std::max(peak.hwmKiB, s.hwmKiB);
  }

  void print(const std::string& prefix) const {
    printValue(prefix + "_samples", samples);
    printValue(prefix + "_peak_threads", peak.threads);
    printValue(prefix + "_peak_rss_kib", peak.rssKiB);
    printValue(prefix + "_hwm_kib", peak.hwmKiB);
    printValue(prefix + "_last_threads", last.threads);
    printValue(prefix + "_last_rss_kib", last.rssKiB);
  }
};

}  // namespace velora::bench
