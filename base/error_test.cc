/*
 * Checks error handles and the chains they form: null as success, wrapping and joining, walk
 * order, errno and context kinds, and the search for a carried gRPC status. KindA adds a kind with
 * its own equality, which lets the tests tell link identity apart from a kind's own test. The
 * tests share no variables; each builds the chain it inspects or asks for the well-known errors.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

class KindA final : public ErrorImpl {
 public:
  explicit KindA(int id) : id(id) {}
  std::string Message() const override { return "kind a"; }
  // Two KindA values with the same id count as the same error.
  bool Is(const Error& target) const override {
    // A null target makes get() null, and dynamic_cast of null is null, so success never matches a
    // KindA.
    auto* t = dynamic_cast<const KindA*>(target.get());
    return t && t->id == id;
  }
  int id;
};

TEST(Error, NullIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  // Null stays null through Wrap, so a caller can wrap an outcome without testing it first.
  EXPECT_FALSE(Wrap(nullptr, "text"));
  EXPECT_FALSE(Join({nullptr, nullptr}));
}

TEST(Error, WrapKeepsCauseReachable) {
  Error cause = New("boom");
  Error wrapped = Wrap(Wrap(cause, "inner"), "failed to create handler with middlewares");
  EXPECT_EQ(wrapped.Message(), "failed to create handler with middlewares: inner: boom");
  EXPECT_TRUE(Is(wrapped, cause));
  EXPECT_FALSE(Is(wrapped, New("boom")));  // identity, not text
  // Each Unwrap peels off one Wrap layer, and the comparison is by link, not by text.
  EXPECT_EQ(wrapped->Unwrap()->Unwrap(), cause);
}

TEST(Error, ChainWalkIsDepthFirstWithListsInOrder) {
  Error a1 = MakeError<KindA>(1);
  Error a2 = MakeError<KindA>(2);
  // Here a2 sits one link deeper than a1 but earlier in the list. A depth-first walk meets id 2
  // first, while a breadth-first one would meet id 1.
  Error joined = Join({Wrap(New("x"), "y"), Wrap(a2, "second"), a1});
  EXPECT_EQ(joined.Message(), "y: x\nsecond: kind a\nkind a");
  const KindA* first = As<KindA>(Wrap(joined, "top"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 2);
  // A kind's own Is test answers for a different value with the same id.
  EXPECT_TRUE(Is(joined, MakeError<KindA>(1)));
  EXPECT_FALSE(Is(joined, MakeError<KindA>(3)));
  std::vector<std::string> order;
  // Returning false keeps the walk going to the end. The joined link's text starts with its first
  // element's text, hence "y: " twice in a row.
  WalkChain(Wrap(joined, "top"), [&](const Error& e) {
    order.push_back(e.Message().substr(0, 3));
    return false;
  });
  // top, the joined list, then each list element and its causes in order.
  EXPECT_EQ(order, (std::vector<std::string>{"top", "y: ", "y: ", "x", "sec", "kin", "kin"}));
}

TEST(Error, ErrnoErrorsAndOsWrappers) {
  Error refused = FromErrno(ECONNREFUSED);
  EXPECT_EQ(refused.Message(), "connection refused");
  Error denied = OsErrorFromErrno("open", "/etc/secret", EACCES);
  EXPECT_EQ(denied.Message(), "open /etc/secret: permission denied");
  EXPECT_TRUE(Is(denied, ErrPermission()));
  EXPECT_TRUE(Is(OsErrorFromErrno("kill", "", EPERM), ErrPermission()));
  EXPECT_FALSE(Is(refused, ErrPermission()));
  ASSERT_NE(As<ErrnoError>(Wrap(denied, "x")), nullptr);
  // The pointer stays valid after the temporary wrapper dies, because denied still owns the link.
  EXPECT_EQ(As<ErrnoError>(Wrap(denied, "x"))->code(), EACCES);
  EXPECT_EQ(FromErrno(ETIMEDOUT)->Timeout(), true);
  EXPECT_EQ(refused->Timeout(), false);
}

TEST(Error, ContextErrorsAreDistinguished) {
  EXPECT_EQ(Canceled().Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Message(), "context deadline exceeded");
  EXPECT_EQ(DeadlineExceeded()->Timeout(), true);
  EXPECT_EQ(DeadlineExceeded()->Temporary(), true);
  // No answer differs from a negative one: ECONNREFUSED above reports false, while cancellation
  // has no timeout query.
  EXPECT_EQ(Canceled()->Timeout(), std::nullopt);
  EXPECT_FALSE(Is(Canceled(), DeadlineExceeded()));
  EXPECT_EQ(ErrIOTimeout().Message(), "i/o timeout");
}

TEST(Error, CarriedGrpcStatusIsFoundThroughTheChain) {
  Error s = FromGrpcStatus({1, "gone", ""});
  EXPECT_EQ(s.Message(), "rpc error: code = Canceled desc = gone");
  // The walk must leave the plain error "a" and go through the wrapper "b" to reach the status,
  // which s keeps alive afterwards.
  const GrpcStatus* found = FindGrpcStatus(Join({New("a"), Wrap(s, "b")}));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 1);
  EXPECT_EQ(FindGrpcStatus(New("a")), nullptr);
}

}  // namespace
}  // namespace orvane::base
