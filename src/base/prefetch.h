// Asks for the cache line holding `p` ahead of its use. The compiler may drop
// a plain prefetch builtin that stands under a branch on a loaded value (a
// walk's "is this row wide" tests): its optimiser treats the builtin as
// free of effects. The instruction written out here always stays.
#pragma once

namespace tembic {

inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__aarch64__)
  asm volatile("prfm pldl1keep, [%0]" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace tembic
