#pragma once
// Stack walking that signal handlers and allocator hooks may use; CaptureStack and
// CaptureStackInto (runtime/profiling.h) are this walk too.
//
// The walk reads the call-frame information (.eh_frame, found through .eh_frame_hdr) that every
// object of the link carries on x86-64, Debian's libraries included, so stacks pass through code
// built without frame pointers. It allocates nothing, takes no lock and calls no function of the
// C library or of the compiler's unwinder: libgcc 12's _Unwind_Backtrace takes a mutex for every
// lookup in a static executable (its frame registry) and may allocate on the first lookup, so a
// signal landing inside it or inside malloc would deadlock, and an allocator hook calling it
// would re-enter malloc under that lock. Stack memory is read only after the
// kernel has confirmed that its page is readable (process_vm_readv on this process), so a
// corrupt frame ends the walk instead of faulting. Where process_vm_readv is refused (EPERM or
// ENOSYS: seccomp profiles, some kernels), each page is probed with a system call that only
// copies a word from it (rt_sigprocmask with an invalid `how`), one call per page instead of one
// per walk.
//
// The walk needs the table of loaded objects, which RefreshUnwindTables builds outside signal
// handlers (the CPU profiler and the thread listing call it before they signal); objects that are
// never listed end the walk at their first frame. Entries are only added, never removed: an
// object unloaded with dlclose must not be walked afterwards (the kit never unloads any).

#include <ucontext.h>

#include <cstdint>

namespace orvane::runtime {

// Lists the loaded objects (dl_iterate_phdr). Not for signal handlers; safe from any thread.
void RefreshUnwindTables();

// The errno (EPERM, ENOSYS) with which process_vm_readv was refused, so that the walks use the
// slower probe; 0 while it works. Tries it once when no walk has yet. Not for signal handlers.
int StackReadsRefused();
// Makes the walks see process_vm_readv refused with EPERM (true) or as it is (false).
void RefuseProcessVmReadvForTesting(bool refuse);

// True when `pc` lies in an executable segment of a loaded object. Async-signal-safe.
bool IsCodeAddress(uintptr_t pc);

// Walks the stack of the interrupted code described by `uc` (a signal handler's third argument):
// out[0] is the interrupted instruction's address + 1, so that every entry reads as a return
// address, then the return addresses outward. Async-signal-safe. Gives the count written.
int UnwindFromSignalContext(const ucontext_t* uc, uintptr_t* out, int max);

// The same walk from the caller of this function (for tests and measurements), skipping `skip`
// frames above the caller.
int UnwindHere(uintptr_t* out, int max, int skip = 0);

}  // namespace orvane::runtime
