// Benchmarks of the letter drawing and the URL builder. Besides Google Benchmark's table it
// prints how RandomString(20) on the system source compares with the cheapest way to get the
// same letters from the kernel: the same loop over a getrandom(2) buffer, written inline.

#include <benchmark/benchmark.h>
#include <sys/random.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "login.hpp"
#include "util/util.hpp"

namespace {

// The yardstick: the letter loop with no abstraction, over words from a 512-byte buffer that
// one getrandom(2) call refills.
std::string bufferedLoop(int n) {
  static unsigned char bytes[512];
  static std::size_t next = sizeof bytes;
  const auto draw = [] {
    if (next + 8 > sizeof bytes) {
      if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::abort();
      }
      next = 0;
    }
    std::uint64_t w;
    std::memcpy(&w, bytes + next, sizeof w);
    next += sizeof w;
    return static_cast<std::int64_t>(w >> 1);
  };
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s(static_cast<std::size_t>(n), '\0');
  std::int64_t cache = draw();
  int remain = 10;
  for (int i = n - 1; i >= 0;) {
    if (remain == 0) {
      cache = draw();
      remain = 10;
    }
    if (const int idx = static_cast<int>(cache & 63); idx < 52) {
      s[static_cast<std::size_t>(i--)] = letters[idx];
    }
    cache >>= 6;
    --remain;
  }
  return s;
}

void BM_RandomStringSystem(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(util::RandomString(20));
  }
}
BENCHMARK(BM_RandomStringSystem);

void BM_BufferedGetrandomLoop(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(bufferedLoop(20));
  }
}
BENCHMARK(BM_BufferedGetrandomLoop);

void BM_RandomStringScripted(benchmark::State& state) {
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  const auto splitmix = [&x] {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return static_cast<std::int64_t>((z ^ (z >> 31)) >> 1);
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(util::RandomString(state.range(0), splitmix));
  }
}
BENCHMARK(BM_RandomStringScripted)->Arg(0)->Arg(20)->Arg(1000);

void BM_BuildAuthorizationUrl(benchmark::State& state) {
  const std::vector<std::string> scope = {"email", "profile", "openid"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(login::buildAuthorizationUrl(
        "https://login.example.com/oauth/authorize", "", login::redirectUri, "abcdefghijABCDEFGHIJ",
        login::responseType, scope));
  }
}
BENCHMARK(BM_BuildAuthorizationUrl);

// Keeps each benchmark's time per iteration (the median, when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }

  void printRatio() const {
    const auto system = times_.find("BM_RandomStringSystem");
    const auto buffered = times_.find("BM_BufferedGetrandomLoop");
    if (system != times_.end() && buffered != times_.end()) {
      std::printf(
          "RandomString(20), system source / buffered getrandom loop: %.2f (goal <= 1.30)\n",
          system->second / buffered->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  benchmark::Shutdown();
}
