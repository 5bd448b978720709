/*
 * Exercises error values through their public interface: the text that wrapping produces, and
 * whether sentinels and errno values can still be found beneath it. The sentinels are file-level
 * constants because their addresses are what the lookups compare.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

constexpr Sentinel ErrA{"pkg: a failed"};
constexpr Sentinel ErrB{"pkg: b failed"};
// Has the text of ErrA but its own address, so a lookup that compared texts would wrongly match
// it.
constexpr Sentinel ErrSameText{"pkg: a failed"};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(Is(e, ErrA));
  EXPECT_EQ(e.Message(), "");
}

TEST(Error, WrapReadsContextColonCauseAndKeepsSentinelAtAnyDepth) {
  Error e = Wrapf(Wrapf(ErrA, "step {}", 2), "outer {}", "x");
  EXPECT_EQ(e.Message(), "outer x: step 2: pkg: a failed");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, ErrB));
}

TEST(Error, SentinelIdentityIsNotItsText) {
  Error e = Wrapf(ErrA, "ctx");
  EXPECT_FALSE(Is(e, ErrSameText));
  EXPECT_FALSE(Is(Error::New("pkg: a failed"), ErrA));
}

TEST(Error, TwoCausesAreBothFound) {
  Error inner = Wrapf(ErrB, "inner");
  // The message is composed by hand here, since WithCauses does not add the causes' texts itself.
  Error e = Error::WithCauses(fmt::format("{}: price: {}", ErrA.msg, inner.Message()), ErrA, inner);
  Error outer = Wrapf(e, "skip t");
  EXPECT_EQ(outer.Message(), "skip t: pkg: a failed: price: inner: pkg: b failed");
  EXPECT_TRUE(Is(outer, ErrA));
  EXPECT_TRUE(Is(outer, ErrB));
}

TEST(Error, SysKeepsErrnoThroughWrapping) {
  // The errno sits on the inner node, so finding it requires descending through the wrapper.
  Error e = Wrapf(Error::Sys("open", "/nope", ENOENT), "load");
  EXPECT_EQ(e.Message(), "load: open /nope: No such file or directory");
  EXPECT_TRUE(IsErrno(e, ENOENT));
  EXPECT_FALSE(IsErrno(e, EACCES));
}

}  // namespace
}  // namespace base
