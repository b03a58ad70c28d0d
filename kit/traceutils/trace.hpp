// Client spans: small in-process records of an operation; never exported or propagated.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/base/context.hpp"

namespace kit::traceutils {

enum class SpanKind { Internal, Server, Client };
enum class StatusCode { Unset, Ok, Error };

// What a span recorded, as a copy.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::string traceID;       // 32 hexadecimal digits, shared with the parent
  std::string spanID;        // 16 hexadecimal digits
  std::string parentSpanID;  // empty for a root span
  std::chrono::system_clock::time_point start{};
  std::chrono::system_clock::time_point end{};  // zero until ended
  StatusCode status = StatusCode::Unset;
  std::string statusDescription;
  std::vector<std::pair<std::string, std::string>> attributes;
};

class Tracer;

// One operation in progress; safe to use from several threads.
class Span {
 public:
  void SetStatus(StatusCode code, std::string_view description = "");
  void SetAttribute(std::string_view key, std::string value);
  // Only the first call counts; it hands the record to the tracer's sink.
  void End();
  bool Ended() const;
  SpanData Data() const;

 private:
  friend class Tracer;
  using Sink = std::function<void(const SpanData&)>;
  Span(SpanData data, std::shared_ptr<const Sink> sink) : data_(std::move(data)), sink_(std::move(sink)) {}

  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
  std::shared_ptr<const Sink> sink_;
};

// Starts spans; ended spans go to its sink (none: they are dropped).
class Tracer {
 public:
  explicit Tracer(std::function<void(const SpanData&)> onEnd = {});
  // A span that is a child of the span in ctx (when there is one), and a context carrying it.
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name, SpanKind kind) const;

 private:
  std::shared_ptr<const Span::Sink> sink_;
};

// The process-wide tracer: it keeps no spans. Replaced as a whole.
std::shared_ptr<const Tracer> DefaultTracer();
void SetDefaultTracer(std::shared_ptr<const Tracer> tracer);
// A context whose spans are started by tracer instead of the default one.
Context WithTracer(const Context& ctx, std::shared_ptr<const Tracer> tracer);

// The span carried by ctx, or null.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);

// Starts a client span named name as a child of any span in ctx; returns a context carrying it.
Context StartClientSpan(const Context& ctx, std::string name);

// Keeps every ended span, for tests and diagnostics.
class Recorder {
 public:
  Recorder();
  std::shared_ptr<const Tracer> tracer() const { return tracer_; }
  std::vector<SpanData> Ended() const;

 private:
  struct State {
    std::mutex mu;
    std::vector<SpanData> spans;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<const Tracer> tracer_;
};

}  // namespace kit::traceutils
