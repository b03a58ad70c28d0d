/*
 * Starts, links and collects spans within the process. Tracer::Start takes the trace ID from the
 * span in the given context, or makes a new one, and returns a derived context that carries the
 * new span. A span accepts changes under its own mutex until End freezes it and hands a copy to
 * the sink it shares with its tracer. StartClientSpan prefers the tracer in the context to the
 * default one, and Recorder supplies a tracer whose sink appends to a locked vector.
 */
#include "kit/traceutils/trace.hpp"

#include <atomic>
#include <random>

namespace kit::traceutils {
namespace {

// Only the addresses of these two serve as context keys, so their equal values do not matter.
const char kSpanKey = 0;
const char kTracerKey = 0;

// Identifiers only need to be distinct within the process; they never leave it.
std::string RandomHex(size_t digits) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::lock_guard lock(mu);
  std::string out(digits, '0');
  uint64_t bits = 0;
  for (size_t i = 0; i < digits; i++) {
    // One 64-bit draw yields 16 digits of 4 bits each, so a 32-digit trace ID takes two draws.
    if (i % 16 == 0) bits = rng();
    out[i] = hex[bits & 0xf];
    bits >>= 4;
  }
  return out;
}

std::mutex defaultMu;
std::shared_ptr<const Tracer>& DefaultSlot() {
  // Never freed, so the slot still exists while static destructors run.
  static auto* slot = new std::shared_ptr<const Tracer>(std::make_shared<Tracer>());
  return *slot;
}

}  // namespace

void Span::SetStatus(StatusCode code, std::string_view description) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  data_.status = code;
  data_.statusDescription = code == StatusCode::Error ? std::string(description) : std::string();
}

void Span::SetAttribute(std::string_view key, std::string value) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  for (auto& [k, v] : data_.attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  data_.attributes.emplace_back(std::string(key), std::move(value));
}

void Span::End() {
  // Copied so that the sink runs after mu_ is released; a sink that reads this same span would
  // otherwise deadlock.
  SpanData copy;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    data_.end = std::chrono::system_clock::now();
    if (!sink_ || !*sink_) return;
    copy = data_;
  }
  (*sink_)(copy);
}

bool Span::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

SpanData Span::Data() const {
  std::lock_guard lock(mu_);
  return data_;
}

Tracer::Tracer(std::function<void(const SpanData&)> onEnd)
    : sink_(std::make_shared<const Span::Sink>(std::move(onEnd))) {}

std::pair<Context, std::shared_ptr<Span>> Tracer::Start(const Context& ctx, std::string name, SpanKind kind) const {
  SpanData d;
  d.name = std::move(name);
  d.kind = kind;
  d.spanID = RandomHex(16);
  if (auto parent = SpanFromContext(ctx)) {
    // A parent that has already ended still links its children, since its data stays readable.
    auto p = parent->Data();
    d.traceID = p.traceID;
    d.parentSpanID = p.spanID;
  } else {
    d.traceID = RandomHex(32);
  }
  d.start = std::chrono::system_clock::now();
  std::shared_ptr<Span> span(new Span(std::move(d), sink_));
  return {ctx.WithValue(&kSpanKey, span), span};
}

std::shared_ptr<const Tracer> DefaultTracer() {
  std::lock_guard lock(defaultMu);
  return DefaultSlot();
}

void SetDefaultTracer(std::shared_ptr<const Tracer> tracer) {
  std::lock_guard lock(defaultMu);
  DefaultSlot() = tracer ? std::move(tracer) : std::make_shared<Tracer>();
}

Context WithTracer(const Context& ctx, std::shared_ptr<const Tracer> tracer) {
  return ctx.WithValue(&kTracerKey, std::move(tracer));
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  // The cast is unchecked: it relies on Start being the one place that stores a value under
  // kSpanKey.
  return std::const_pointer_cast<Span>(std::static_pointer_cast<const Span>(ctx.Value(&kSpanKey)));
}

Context StartClientSpan(const Context& ctx, std::string name) {
  auto tracer = std::static_pointer_cast<const Tracer>(ctx.Value(&kTracerKey));
  if (!tracer) tracer = DefaultTracer();
  return tracer->Start(ctx, std::move(name), SpanKind::Client).first;
}

Recorder::Recorder() : state_(std::make_shared<State>()) {
  // Held weakly, so a span that ends after the Recorder is gone drops its record instead of
  // keeping the state alive.
  std::weak_ptr<State> weak = state_;
  tracer_ = std::make_shared<Tracer>([weak](const SpanData& d) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->spans.push_back(d);
    }
  });
}

std::vector<SpanData> Recorder::Ended() const {
  std::lock_guard lock(state_->mu);
  return state_->spans;
}

}  // namespace kit::traceutils
