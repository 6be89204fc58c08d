// Wall time of the preparation step for a typical state root (nothing to move, the runtime
// without its own PostgreSQL so that discovery finds Debian's), and of its parts that wait on
// outside programs. Run: build/.../prepare_bench [--benchmark_repetitions=5]
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "base/files.hpp"
#include "platform/log.hpp"
#include "prepare/env.hpp"
#include "prepare/paths.hpp"
#include "prepare/prepare.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bm::prepare;

// A home with a state root and a runtime directory, made once for the whole run.
struct Setting {
  fs::path dir = fs::temp_directory_path() / ("bm-prepare-bench-" + std::to_string(::getpid()));
  fs::path runtime = dir / "runtime";
  Setting() {
    fs::create_directories(dir / "home/.brindlemoorix");
    fs::create_directories(runtime / "bin");
    (void)base::files::write(runtime / "release.env", "RELEASE=2.0.263\n");
    (void)base::files::write(dir / "home/.brindlemoorix/.env", "WEB_PORT=3200\n");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  }
  ~Setting() { fs::remove_all(dir); }
};

Setting& setting() {
  static Setting s;
  return s;
}

// Keeps the log's own cost (and its output) out of the numbers.
struct QuietLog {
  bm::log::Capture capture;
};

void BM_PrepareLayout(benchmark::State& state) {
  Setting& s = setting();
  QuietLog quiet;
  for (auto _ : state) {
    ShellContext context = prepare_layout(s.runtime.string(), {});
    benchmark::DoNotOptimize(context.child_env);
  }
}
BENCHMARK(BM_PrepareLayout)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoginShellPath(benchmark::State& state) {
  QuietLog quiet;
  for (auto _ : state) benchmark::DoNotOptimize(login_shell_path());
}
BENCHMARK(BM_LoginShellPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiscoverPostgres(benchmark::State& state) {
  QuietLog quiet;
  PgLayout pg;
  pg.data_dir = setting().dir / "pgdata";
  const char* path = std::getenv("PATH");
  for (auto _ : state) {
    benchmark::DoNotOptimize(discover_postgres(pg, std::nullopt, path ? std::string(path) : ""));
  }
}
BENCHMARK(BM_DiscoverPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnvAndPorts(benchmark::State& state) {
  const fs::path env = setting().dir / "home/.brindlemoorix/.env";
  for (auto _ : state) {
    const EnvFile file = read_env_file(env);
    benchmark::DoNotOptimize(resolve_ports(file.values));
  }
}
BENCHMARK(BM_EnvAndPorts)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
