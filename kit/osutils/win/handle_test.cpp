/*
 * Exercises the owning wrappers with counting callbacks in place of real system calls, then the
 * text forms of session records and security identifiers. The counters show when a release runs:
 * on an explicit close, on move assignment or at the end of a scope.
 */
#include "kit/osutils/win/handle.hpp"

#include <gtest/gtest.h>

#include "kit/osutils/win/records.hpp"

namespace kit::osutils::win {
namespace {

TEST(Handle, ClosesAtMostOnce) {
  int calls = 0;
  const Error closeErr = Error::New("close failed");
  Handle h(0x40, [&](RawHandle raw) {
    ++calls;
    EXPECT_EQ(raw, 0x40u);
    return closeErr;
  });
  EXPECT_EQ(h.Close(), closeErr);
  // The first call already left the invalid value behind, even though its operation failed, so
  // this one returns no error without running the operation.
  EXPECT_FALSE(h.Close());
  EXPECT_EQ(h.Raw(), InvalidHandleValue);
  EXPECT_EQ(calls, 1);
}

TEST(Handle, ZeroRecordInvalidValueAndMoves) {
  Handle zero;
  EXPECT_FALSE(zero.Close());
  EXPECT_EQ(zero.Raw(), 0u);  // no operation, so nothing changes

  int calls = 0;
  auto count = [&](RawHandle) {
    ++calls;
    return Error{};
  };
  {
    // The raw value already equals the released marker, so neither Close nor the destructor
    // reaches the callback.
    Handle invalid(InvalidHandleValue, count);
    EXPECT_FALSE(invalid.Close());
  }
  EXPECT_EQ(calls, 0);

  {
    Handle a(7, count);
    Handle b = std::move(a);
    EXPECT_FALSE(a.Close());  // NOLINT: moved-from owns nothing
    EXPECT_EQ(calls, 0);
    Handle c(8, count);
    c = std::move(b);  // closes 8, takes 7
    EXPECT_EQ(calls, 1);
  }  // dropping c closes 7
  EXPECT_EQ(calls, 2);
}

TEST(Token, CloseOnceAndInvalid) {
  int calls = 0;
  Token t(0x10, [&](RawHandle) {
    ++calls;
    return Error{};
  });
  EXPECT_EQ(t.Handle(), 0x10u);
  EXPECT_FALSE(t.Close());
  EXPECT_FALSE(t.Close());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Token::Invalid().Valid());
}

TEST(EnvironmentBlock, DestroysOnce) {
  int calls = 0;
  int storage = 0;
  EnvironmentBlock block(&storage, [&](void* p) {
    ++calls;
    EXPECT_EQ(p, &storage);
    return Error{};
  });
  EXPECT_FALSE(block.Destroy());
  EXPECT_FALSE(block.Destroy());
  EXPECT_EQ(block.Pointer(), nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(EnvironmentBlock().Destroy());
}

// State is the last initializer but is printed after HostName, so the text does not follow
// declaration order.
TEST(SessionInfo, StringOrder) {
  SessionInfo s{7, 1, "Console", "host", "alice", "CORP", "farm", 0};
  EXPECT_EQ(s.String(),
            "ExecEnvID: 7, SessionID: 1, SessionName: Console, HostName: host, State: 0, UserName: alice, "
            "DomainName: CORP, FarmName: farm");
  EXPECT_EQ(SessionInfo{}.String(),
            "ExecEnvID: 0, SessionID: 0, SessionName: , HostName: , State: 0, UserName: , DomainName: , FarmName: ");
}

TEST(Sid, String) {
  // Revision 1, two sub-authorities, authority 22 in its last byte, then 1 and 0x03E8, which is
  // 1000, each stored low byte first.
  Sid sid{{1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 0x03, 0, 0}};
  EXPECT_EQ(sid.String(), "S-1-22-1-1000");
  EXPECT_EQ(Sid{}.String(), "");
}

}  // namespace
}  // namespace kit::osutils::win
