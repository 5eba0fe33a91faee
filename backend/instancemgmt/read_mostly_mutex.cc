#include "backend/instancemgmt/read_mostly_mutex.h"

#include <functional>
#include <thread>

namespace orvane::backend::instancemgmt {

size_t ReadMostlyMutex::ComputeThreadStripe() {
  // Thread ids are addresses of thread control blocks; the hash spreads them over the stripes.
  return std::hash<std::thread::id>{}(std::this_thread::get_id()) % kStripes;
}

void ReadMostlyMutex::lock() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  writers_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  for (Stripe& s : stripes_) {
    while (s.readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
}

}  // namespace orvane::backend::instancemgmt
