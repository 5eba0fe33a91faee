#pragma once
// Contention in the locks of gRPC and its support library (abseil's absl::Mutex, which gpr_mu and
// grpc_core::Mutex are built on in Debian's gRPC) recorded in the mutex profile of
// runtime/profiling.h, beside that of the kit's own locks.
//
// abseil calls the hook this registers when a contended mutex is released, with the time its
// first waiter waited; as for the kit's locks, about one event in the mutex profile fraction f is
// recorded, weighted by f, with the stack of the thread that released the lock (the holder that
// made the others wait). Nothing is recorded while the fraction is 0.

namespace orvane::runtime {

// Registers the hook (abseil keeps one; later calls do nothing). The first call also measures
// abseil's clock against the kit's, with one contended wait of 3 ms on a thread of its own.
// Safe from any thread.
void RecordAbseilContention();

}  // namespace orvane::runtime
