#pragma once
// Where an exception was thrown. The link of every executable that uses this library wraps
// __cxa_throw (runtime/CMakeLists.txt): before the throw goes on, the wrapper walks the thrower's
// stack (the allocation-free walk of runtime/stack.h, at most kThrowSiteDepth return addresses)
// into a ring of the last kThrowSiteRing throws of that thread. Nothing is symbolized at the
// throw; a caller symbolizes the record only when it reports the failure.
//
// Only throws of code in the link pass through the wrapper: a shared C++ library's own throws
// (the sanitizer builds link libstdc++ so) and exceptions that another thread threw have no
// record here. Safe from any thread; the record belongs to
// the thread that threw.

#include <exception>

#include "runtime/profiling.h"

namespace orvane::runtime {

inline constexpr int kThrowSiteDepth = 64;
inline constexpr int kThrowSiteRing = 4;

// The stack at the throw of `failure`, innermost first (its first address lies in the function
// that threw), when this thread threw it among its last kThrowSiteRing throws; empty otherwise.
CallStack ThrowSite(const std::exception_ptr& failure);

}  // namespace orvane::runtime
