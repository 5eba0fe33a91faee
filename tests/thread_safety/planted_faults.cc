// Lock faults the thread-safety check must reject, one per value of ORVANE_PLANTED; with 0 every
// use is under its lock and the unit must pass. scripts/check-thread-safety compiles each before
// the kit's own units, so that a check that has stopped seeing faults (annotations that expand to
// nothing, a guard that lost its attributes) fails instead of passing everything.
#include "runtime/mutex.h"

namespace orvane::runtime {

class Counter {
 public:
  int Use();

 private:
  void Bump() ORVANE_REQUIRES(mu_) { ++n_; }

  Mutex mu_;
  SharedMutex smu_;
  CondVar cv_;
  int n_ ORVANE_GUARDED_BY(mu_) = 0;
  int s_ ORVANE_GUARDED_BY(smu_) = 0;
  int* p_ ORVANE_PT_GUARDED_BY(mu_) = nullptr;
};

int Counter::Use() {
#if ORVANE_PLANTED == 0
  {
    MutexLock lock(mu_);
    Bump();
    *p_ = 1;
  }
  {
    UniqueLock lock(mu_);
    cv_.wait(lock, [&]() ORVANE_REQUIRES(mu_) { return n_ > 0; });
    lock.unlock();
    lock.lock();
    ++n_;
  }
  int v = 0;
  {
    SharedLock lock(smu_);
    v = s_;
    lock.unlock();
  }
  MutexLock lock(smu_);
  return v + ++s_;
#elif ORVANE_PLANTED == 1  // a guarded member read without its lock
  return n_;
#elif ORVANE_PLANTED == 2  // read after the UniqueLock gave the lock back
  UniqueLock lock(mu_);
  lock.unlock();
  return n_;
#elif ORVANE_PLANTED == 3  // written under a shared lock
  SharedLock lock(smu_);
  return ++s_;
#elif ORVANE_PLANTED == 4  // a function that needs the lock, called without it
  Bump();
  return 0;
#elif ORVANE_PLANTED == 5  // a predicate that reads a guarded member without stating the lock
  UniqueLock lock(mu_);
  cv_.wait(lock, [&] { return n_ > 0; });
  return 0;
#elif ORVANE_PLANTED == 6  // a lock still held when the function returns
  mu_.lock();
  return 0;
#elif ORVANE_PLANTED == 7  // the pointee of a pointer guarded by the lock, written without it
  *p_ = 1;
  return 0;
#endif
}

}  // namespace orvane::runtime
