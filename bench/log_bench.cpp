// Costs of the loggers: a call below the level, and a line that is written.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "kit/log/formatter.hpp"
#include "kit/log/log.hpp"
#include "kit/log/ztlogbridge/ztlogbridge.hpp"
#include "kit/ztlog/ztlog.hpp"

// Every allocation of this binary is counted, so the figures show whether a
// path allocates.
namespace {
// Shared by the replaced operators below and read by Measure. Relaxed order is enough, because
// only the total matters and no other data is published through it.
std::atomic<long> gAllocations{0};
}

// A request for zero bytes becomes one byte, because malloc(0) may return null while operator new
// must return a non-null pointer or throw.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted exactly once.
void* operator new[](std::size_t n) { return operator new(n); }
// Reports failure by returning null instead of throwing, as callers of the nothrow form expect.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Memory from the operators above comes from malloc, so each matching delete has to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Claims the whole line as written with no error, so a written line costs its formatting and the
// logger's work but no I/O.
class Discard final : public kit::Writer {
 public:
  kit::IoResult Write(std::string_view data) override { return {data.size(), {}}; }
};

// Uncoloured ZtLog format into a Discard; the level passed in decides whether a benchmark measures
// a dropped or a written call.
std::shared_ptr<kit::log::Logger> SystemLogger(kit::log::Level level) {
  auto l = kit::log::Logger::New();
  l->SetFormatter(kit::log::NewZtLogFormatter()->WithStandardLevels()->WithTimeStampFormat(std::string(kit::log::CompactTimestamp))->Color(false))
      .SetWriter(std::make_shared<Discard>())
      .SetLevel(level);
  return l;
}

// Runs body, then reports allocations per call; a dropped call must make none.
template <class F>
void Measure(benchmark::State& state, F&& body, bool mustNotAllocate) {
  // Setup done by the caller before this point is not counted. The average is taken before the
  // counter is stored, so that bookkeeping stays out too.
  long before = gAllocations.load();
  for (auto _ : state) body();
  double perCall = static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["allocs/call"] = perCall;
  // The limit is exactly zero: a single allocation in 1000 iterations gives 0.001 and already
  // fails the benchmark.
  if (mustNotAllocate && perCall > 0) state.SkipWithError("a dropped call allocated");
}

void BM_DroppedDebug_Logger(benchmark::State& state) {
  auto l = SystemLogger(kit::log::InfoLevel);
  Measure(state, [&] { l->Debug("dropped"); }, true);
}
BENCHMARK(BM_DroppedDebug_Logger);

void BM_DroppedDebug_Builder(benchmark::State& state) {
  // The fields are attached once, outside the measured body, so their allocations do not count
  // against the dropped call.
  auto b = SystemLogger(kit::log::InfoLevel)->WithFields("printerName", "p1", "jobID", 42);
  Measure(state, [&] { b.Debug("dropped"); }, true);
}
BENCHMARK(BM_DroppedDebug_Builder);

void BM_DroppedDebug_Package(benchmark::State& state) {
  // The default logger is process-wide, so it is put back afterwards. SkipWithError does not
  // throw, so the restore is reached even when the allocation check fails.
  auto previous = kit::log::Default();
  kit::log::SetDefault(SystemLogger(kit::log::InfoLevel));
  Measure(state, [] { kit::log::Debug("dropped"); }, true);
  kit::log::SetDefault(previous);
}
BENCHMARK(BM_DroppedDebug_Package);

void BM_DroppedDev_Ztlog(benchmark::State& state) {
  kit::ztlog::Logger legacy;
  legacy.SetLevel(kit::ztlog::SUPPORT);
  // The format arguments are passed along, so the check also fails if they are rendered into
  // allocated memory before the level is tested.
  Measure(state, [&] { legacy.Devf("dropped %s %d", "x", 1); }, true);
}
BENCHMARK(BM_DroppedDev_Ztlog);

// FromContext copies the builder out of the context; not free, so not gated.
void BM_FromContextThenDroppedDebug(benchmark::State& state) {
  auto ctx = SystemLogger(kit::log::InfoLevel)->WithFields("printerName", "p1").NewContext(kit::Context());
  Measure(state, [&] { kit::log::FromContext(ctx).Debug("dropped"); }, false);
}
BENCHMARK(BM_FromContextThenDroppedDebug);

void BM_WrittenLine_ZTLogFormat(benchmark::State& state) {
  // The level is Debug here, so the Info line passes and is formatted with both fields on every
  // iteration.
  auto b = SystemLogger(kit::log::DebugLevel)->WithFields("printerName", "p1", "jobID", 42);
  Measure(state, [&] { b.Info("Job submitted to the print server."); }, false);
}
BENCHMARK(BM_WrittenLine_ZTLogFormat);

void BM_WrittenLine_TextFormat(benchmark::State& state) {
  auto l = kit::log::Logger::New();
  // No level is set, so this benchmark relies on a new logger's initial level letting Info
  // through.
  l->SetFormatter(kit::log::NewTextFormatter()->Color(false)).SetWriter(std::make_shared<Discard>());
  auto b = l->WithFields("printerName", "p1", "jobID", 42);
  Measure(state, [&] { b.Info("Job submitted to the print server."); }, false);
}
BENCHMARK(BM_WrittenLine_TextFormat);

void BM_WrittenLine_ThroughBridge(benchmark::State& state) {
  auto previous = kit::log::Default();
  auto l = SystemLogger(kit::log::DebugLevel);
  kit::log::SetDefault(l);
  kit::ztlog::Logger legacy;
  // The legacy logger's own outputs are the same Discard that l writes to, so no line reaches the
  // terminal whichever of the two writes it.
  legacy.Out = legacy.ErrorOut = l->GetWriter();
  legacy.SetLevel(kit::ztlog::DEV);
  legacy.SetLogAppender(kit::log::ztlogbridge::DefaultLogAppender);
  Measure(state, [&] { legacy.Supportf("IPP: job %d for printer %s", 42, "p1"); }, false);
  kit::log::SetDefault(previous);
}
BENCHMARK(BM_WrittenLine_ThroughBridge);

}  // namespace

BENCHMARK_MAIN();
