#include "runtime/throw_site.h"

#include <cstring>
#include <typeinfo>

namespace orvane::runtime {
namespace {

struct ThrowRecord {
  const void* object;  // the thrown object, as __cxa_throw and std::exception_ptr hold it
  const std::type_info* type;
  int depth;
  uintptr_t stack[kThrowSiteDepth];
};
struct ThrowRing {
  ThrowRecord records[kThrowSiteRing];
  unsigned next;  // where the next throw goes
};
// Zero-initialised: no guard on the thread's first use, nothing to construct inside a throw.
thread_local ThrowRing t_throws;

}  // namespace

CallStack ThrowSite(const std::exception_ptr& failure) {
  if (!failure) return {};
  // libstdc++'s exception_ptr is the pointer to the thrown object that __cxa_throw was given.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object;
  std::memcpy(&object, static_cast<const void*>(&failure), sizeof object);
  const std::type_info* type = failure.__cxa_exception_type();
  // Newest first: an object's memory may serve a later exception of this thread again.
  for (unsigned i = 1; i <= kThrowSiteRing; ++i) {
    const ThrowRecord& r = t_throws.records[(t_throws.next - i) % kThrowSiteRing];
    if (r.object == object && r.type != nullptr && *r.type == *type) return CallStack(r.stack, r.stack + r.depth);
  }
  return {};
}

}  // namespace orvane::runtime

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

// Records the throw, then throws. Only this thread's ring is written, so no lock is needed.
[[noreturn, gnu::noinline]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using orvane::runtime::t_throws;
  orvane::runtime::ThrowRecord& r = t_throws.records[t_throws.next % orvane::runtime::kThrowSiteRing];
  r.object = object;
  r.type = type;
  r.depth = orvane::runtime::CaptureStackInto(r.stack, orvane::runtime::kThrowSiteDepth, /*skip=*/1);
  ++t_throws.next;
  __real___cxa_throw(object, type, destroy);
}

}  // extern "C"
