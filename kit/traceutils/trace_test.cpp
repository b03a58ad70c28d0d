/*
 * Follows spans from StartClientSpan through their contexts into a Recorder, and checks that a
 * span of the default tracer can end without one.
 */
#include "kit/traceutils/trace.hpp"

#include <gtest/gtest.h>

namespace kit::traceutils {
namespace {

TEST(StartClientSpan, ChildOfTheSpanInTheContext) {
  Recorder rec;
  Context ctx = WithTracer(Context::Background(), rec.tracer());
  Context outer = StartClientSpan(ctx, "outer");
  Context inner = StartClientSpan(outer, "GET http://h/x");
  auto o = SpanFromContext(outer);
  auto i = SpanFromContext(inner);
  ASSERT_TRUE(o && i);
  // Starting a span derives a new context, so ctx itself still carries none.
  EXPECT_EQ(SpanFromContext(ctx), nullptr);

  i->SetStatus(StatusCode::Error, "boom");
  i->End();
  // Neither this second End nor the attribute set after it may change what was recorded.
  i->End();
  i->SetAttribute("late", "ignored");
  o->End();

  // Records arrive in the order of ending, so ended[0] is the inner span and ended[1] its parent.
  auto ended = rec.Ended();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].name, "GET http://h/x");
  EXPECT_EQ(ended[0].kind, SpanKind::Client);
  EXPECT_EQ(ended[0].status, StatusCode::Error);
  EXPECT_EQ(ended[0].statusDescription, "boom");
  EXPECT_TRUE(ended[0].attributes.empty());
  EXPECT_EQ(ended[0].traceID, ended[1].traceID);
  EXPECT_EQ(ended[0].parentSpanID, ended[1].spanID);
  EXPECT_TRUE(ended[1].parentSpanID.empty());
  EXPECT_EQ(ended[1].traceID.size(), 32u);
  EXPECT_EQ(ended[1].spanID.size(), 16u);
  EXPECT_GE(ended[0].end, ended[0].start);
}

TEST(StartClientSpan, DefaultTracerKeepsNothing) {
  Context ctx = StartClientSpan(Context::Background(), "x");
  auto s = SpanFromContext(ctx);
  ASSERT_TRUE(s);
  s->End();
  EXPECT_TRUE(s->Ended());
}

}  // namespace
}  // namespace kit::traceutils
