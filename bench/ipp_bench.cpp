// IPP codec: decoding a Print-Job header, decoding hostile inputs of growing size, encoding a printer-attributes
// answer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ipp/decoder.hpp"
#include "ipp/endjournal.hpp"
#include "ipp/encoder.hpp"
#include "ipp/tags.hpp"
#include "kit/ztlog/ztlog.hpp"
#include "testing/ippwire/ippwire.hpp"

namespace {

using testing_ippwire::Wire;

// The process's resident set, in KiB.
long residentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void Quiet() {
  static bool once = [] {
    kit::ztlog::SetLogAppender(
        [](kit::ztlog::Logger&, kit::ztlog::Level, const kit::ztlog::FormatLoc&, const std::vector<kit::Arg>&) {});
    return true;
  }();
  (void)once;
}

// No cap in the way: the hostile shapes below measure the cost per byte of
// each shape, at sizes far beyond what the listener takes.
const ipp::DecodeLimits kUncapped{.maxAttributeBytes = int64_t{1} << 40, .maxDecodedBytes = int64_t{1} << 40};

void Decode(benchmark::State& state, const std::string& body, bool wantOk, const ipp::DecodeLimits& limits = {}) {
  Quiet();
  for (auto _ : state) {
    auto r = ipp::ParseRequest(std::make_shared<kit::StringReader>(body), static_cast<int64_t>(body.size()), limits);
    if (r.Ok() != wantOk) {
      state.SkipWithError(r.err ? r.err.Text().c_str() : "decoded an input meant to fail");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetComplexityN(static_cast<int64_t>(body.size()));
}

void BM_DecodePrintJobHeader(benchmark::State& state) { Decode(state, testing_ippwire::PrintJobRequest(), true); }
BENCHMARK(BM_DecodePrintJobHeader);

// Hostile shapes, each filled up to the requested size. The decoder must stay
// linear in the input: no scan per additional value, no re-lookup per name.
std::string Header() { return Wire().Header(2, 0, 0x0002, 1).Group(0x01).str(); }

// One attribute and then nothing but additional values.
std::string AdditionalValues(size_t size) {
  std::string b = Header() + Wire().Value(0x44, "document-format", "x").str();
  const std::string v = Wire().Value(0x44, "", "y").str();
  while (b.size() + v.size() < size) b += v;
  return b + "\x03";
}

// The same name over and over, each followed by an additional value that
// joins the first of them.
std::string RepeatedNames(size_t size) {
  std::string b = Header();
  const std::string v = Wire().Value(0x44, "printer-uri", "u").Value(0x44, "", "v").str();
  while (b.size() + v.size() < size) b += v;
  return b + "\x03";
}

// Distinct names, each indexed once.
std::string DistinctNames(size_t size) {
  std::string b = Header();
  for (size_t i = 0;; i++) {
    std::string v = Wire().Value(0x44, "attribute-" + std::to_string(i), "v").str();
    if (b.size() + v.size() >= size) break;
    b += v;
  }
  return b + "\x03";
}

// One collection whose members are skipped byte by byte.
std::string SkippedCollectionBytes(size_t size) {
  std::string b = Header() + Wire().Value(0x34, "media-col", "").str();
  b.append(size - b.size() - 6, '\x01');
  return b + Wire().EndCollection().str() + "\x03";
}

// Collections nested to the depth cap, one after another.
std::string DeepCollections(size_t size) {
  Wire one;
  one.Value(0x34, "media-col", "");
  for (int i = 1; i < 64; i++) one.Member("m").BeginNested();
  for (int i = 0; i < 64; i++) one.EndCollection();
  std::string b = Header();
  while (b.size() + one.str().size() < size) b += one.str();
  return b + "\x03";
}

// Groups that are passed over without reading anything.
std::string PassedOverGroups(size_t size) {
  std::string b = Header();
  b.append(size - b.size() - 1, '\x05');
  return b + "\x03";
}

// Just over the attribute-byte cap never gets read in full.
std::string OverTheCap(size_t) {
  std::string b = Header();
  const std::string v = Wire().Value(0x41, "", std::string(32000, 'v')).str();
  b += Wire().Value(0x41, "a", "").str();
  while (b.size() < (size_t{9} << 20)) b += v;
  return b + "\x03";
}

void BM_DecodeHostile(benchmark::State& state, std::string (*make)(size_t)) {
  Decode(state, make(static_cast<size_t>(state.range(0))), true, kUncapped);
}

// The same shapes at the listener's limits: refused at the byte cap or the
// decoded-form cap, whichever comes first, after bounded work.
void BM_DecodeHostileCapped(benchmark::State& state, std::string (*make)(size_t)) {
  const std::string body = make(static_cast<size_t>(1) << 20);
  Decode(state, body, false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * std::min<int64_t>(64 << 10, body.size()));
}

// One-byte names, one after another: the shape whose decoded form is largest per byte.
std::string TinyAttributes(size_t size) {
  std::string b = Header();
  const std::string v = Wire().Value(0x44, "a", "").str();
  while (b.size() + v.size() < size) b += v;
  return b + "\x03";
}

#define HOSTILE(fn) \
  BENCHMARK_CAPTURE(BM_DecodeHostile, fn, fn)->RangeMultiplier(2)->Range(64 << 10, 1 << 20)->Complexity(benchmark::oN)
HOSTILE(AdditionalValues);
HOSTILE(RepeatedNames);
HOSTILE(DistinctNames);
HOSTILE(SkippedCollectionBytes);
HOSTILE(DeepCollections);
HOSTILE(PassedOverGroups);
HOSTILE(TinyAttributes);

#define CAPPED(fn) BENCHMARK_CAPTURE(BM_DecodeHostileCapped, fn, fn)
CAPPED(AdditionalValues);
CAPPED(DistinctNames);
CAPPED(SkippedCollectionBytes);
CAPPED(TinyAttributes);

void BM_DecodeOverTheCap(benchmark::State& state) { Decode(state, OverTheCap(0), false); }
BENCHMARK(BM_DecodeOverTheCap);

// A Get-Printer-Attributes answer as the printer service gives one: the
// sixteen fixed attributes, then the supported attributes with 30 media sizes
// and their three collection lists.
ipp::Response PrinterAttributesAnswer() {
  using ipp::Collection;
  using ipp::Value;
  auto attr = [](std::string name, ipp::Tag tag, std::vector<Value> values) {
    return std::make_shared<ipp::Attr>(ipp::Attr{std::move(name), tag, std::move(values)});
  };
  const std::string uri = "http://127.0.0.1:9167/ipp/printsrv.example_9164/4f6666696365/printers/Office";
  ipp::Response r;
  r.RequestID = 3;
  r.Version = {2, 0};
  r.OperationAttrGroup.push_back(attr("attributes-charset", ipp::TagCharset, {"utf-8"}));
  r.OperationAttrGroup.push_back(attr("attributes-natural-language", ipp::TagLanguage, {"en-us"}));
  auto& p = r.PrinterAttrGroup;
  p.push_back(attr("printer-state", ipp::TagEnum, {int32_t{3}}));
  p.push_back(attr("printer-state-reasons", ipp::TagKeyword, {"none-report"}));
  p.push_back(attr("printer-is-accepting-jobs", ipp::TagBoolean, {true}));
  p.push_back(attr("printer-state-message", ipp::TagText, {"Accepting"}));
  p.push_back(attr("printer-uri-supported", ipp::TagURI, {uri, uri}));
  p.push_back(attr("charset-configured", ipp::TagCharset, {"utf-8"}));
  p.push_back(attr("charset-supported", ipp::TagCharset, {"utf-8"}));
  p.push_back(attr("document-format-default", ipp::TagMimeType, {"application/pdf"}));
  p.push_back(attr("generated-natural-language-supported", ipp::TagLanguage, {"en-us"}));
  p.push_back(attr("ipp-versions-supported", ipp::TagKeyword, {"1.0", "1.1", "2.0", "2.1", "2.2"}));
  p.push_back(attr("natural-language-configured", ipp::TagLanguage, {"en-us"}));
  p.push_back(attr("pdl-override-supported", ipp::TagKeyword, {"attempted"}));
  p.push_back(attr("printer-up-time", ipp::TagInteger, {int32_t{1000}}));
  p.push_back(attr("uri-security-supported", ipp::TagKeyword, {"none", "tls"}));
  p.push_back(attr("queued-job-count", ipp::TagInteger, {int32_t{0}}));
  p.push_back(attr("uri-authentication-supported", ipp::TagKeyword, {"requesting-user-name", "basic"}));

  p.push_back(attr("document-format-supported", ipp::TagMimeType, {"application/pdf", "image/urf"}));
  p.push_back(attr("operations-supported", ipp::TagEnum,
                   {int32_t{2}, int32_t{4}, int32_t{5}, int32_t{6}, int32_t{8}, int32_t{9}, int32_t{10}, int32_t{11}}));
  p.push_back(attr("compression-supported", ipp::TagKeyword, {"none"}));
  p.push_back(attr("multiple-document-jobs-supported", ipp::TagBoolean, {false}));
  p.push_back(attr("print-color-mode-supported", ipp::TagKeyword, {"monochrome", "color"}));
  p.push_back(attr("sides-supported", ipp::TagKeyword, {"one-sided", "two-sided-long-edge", "two-sided-short-edge"}));
  p.push_back(attr("sides-default", ipp::TagKeyword, {"one-sided"}));
  p.push_back(attr("color-supported", ipp::TagBoolean, {true}));
  p.push_back(attr("copies-supported", ipp::TagRange, {ipp::ippRange{1, 999}}));
  std::vector<Value> names, cols;
  for (int i = 0; i < 30; i++) {
    names.emplace_back("media_" + std::to_string(i) + "_" + std::to_string(100 + i) + "x" + std::to_string(150 + i) +
                       "mm");
    cols.emplace_back(Collection{{"media-size", Collection{{"x-dimension", int32_t{10000 + i * 100}},
                                                           {"y-dimension", int32_t{15000 + i * 100}}}},
                                 {"media-bottom-margin", int32_t{400}},
                                 {"media-left-margin", int32_t{400}},
                                 {"media-top-margin", int32_t{400}},
                                 {"media-right-margin", int32_t{400}}});
  }
  p.push_back(attr("media-col-supported", ipp::TagBeginCollection, cols));
  p.push_back(attr("media-col-ready", ipp::TagBeginCollection, cols));
  p.push_back(attr("media-col-database", ipp::TagBeginCollection, cols));
  p.push_back(attr("media-col-default", ipp::TagBeginCollection, {cols.front()}));
  p.push_back(attr("media-supported", ipp::TagKeyword, names));
  p.push_back(attr("media-ready", ipp::TagKeyword, names));
  p.push_back(attr("media-default", ipp::TagKeyword, {names.front()}));
  p.push_back(attr("printer-location", ipp::TagText, {"Zentrel Nimbra Print"}));
  p.push_back(attr("printer-dns-sd-name", ipp::TagName, {"Office"}));
  p.push_back(attr("printer-name", ipp::TagName, {"Office"}));
  p.push_back(attr("urf-supported", ipp::TagKeyword, {"W8", "SRGB24", "CP255", "RS600", "DM1"}));
  p.push_back(attr("pdf-versions-supported", ipp::TagKeyword, {"iso-32000-1_2008"}));
  p.push_back(attr("finishings-supported", ipp::TagEnum, {int32_t{3}, int32_t{4}}));
  p.push_back(attr("finishings-default", ipp::TagEnum, {int32_t{3}}));
  p.push_back(attr("printer-make-and-model", ipp::TagText, {"Zentrel"}));
  return r;
}

void BM_EncodePrinterAttributes(benchmark::State& state) {
  Quiet();
  const ipp::Response r = PrinterAttributesAnswer();
  size_t size = 0;
  for (auto _ : state) {
    std::string out;
    if (ipp::WriteResponse(out, r)) {
      state.SkipWithError("encoding failed");
      return;
    }
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodePrinterAttributes);

// Opening a journal of job ends that holds many times what it keeps (4 000 000
// old lines): the time to open it, and how much the process grew meanwhile.
void BM_OpenOversizedEndJournal(benchmark::State& state) {
  Quiet();
  std::string tmpl = (std::filesystem::temp_directory_path() / "ipp_bench_journal.XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string path = dir + "/delivered-jobs";
  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::string big;
  for (int64_t id = 1; id <= state.range(0); id++) big += std::to_string(id) + " urn:uuid:" + std::to_string(id) + " " + now + "\n";
  double grewMB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << big;
    const long before = residentKB();
    state.ResumeTiming();
    auto j = ipp::JobEndJournal::Open({path});
    state.PauseTiming();
    if (j.err || j.value->Size() != 4096) state.SkipWithError("the journal did not open with what it holds");
    grewMB = std::max(grewMB, (residentKB() - before) / 1024.0);
    j.value.reset();
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(big.size()) / (1 << 20);
  state.counters["grew_MB"] = grewMB;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenOversizedEndJournal)->Arg(4000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
