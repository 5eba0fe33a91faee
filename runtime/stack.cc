#include <unwind.h>

#include "runtime/profiling.h"

namespace orvane::runtime {
namespace {

struct UnwindState {
  uintptr_t* out;
  int max;
  int skip;
  int n;
};

_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* context, void* arg) {
  auto* state = static_cast<UnwindState*>(arg);
  uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  if (state->skip > 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  if (state->n >= state->max) return _URC_END_OF_STACK;
  state->out[state->n++] = ip;
  return _URC_NO_REASON;
}

}  // namespace

// The unwinder reads .eh_frame, which every object of the static link has, so this works where
// frame pointers are missing (the Debian libraries are built without them).
[[gnu::noinline]] int CaptureStackInto(uintptr_t* out, int max, int skip) {
  UnwindState state{out, max, skip + 1, 0};  // + 1: this function itself
  _Unwind_Backtrace(CollectFrame, &state);
  return state.n;
}

[[gnu::noinline]] CallStack CaptureStack(int skip) {
  uintptr_t buffer[kMaxStackDepth];
  int n = CaptureStackInto(buffer, kMaxStackDepth, skip + 1);
  return CallStack(buffer, buffer + n);
}

}  // namespace orvane::runtime
