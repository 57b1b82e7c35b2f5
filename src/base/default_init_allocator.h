// An allocator whose value-less construction leaves a trivially
// constructible element uninitialised: a vector of it resized to a large
// size that its users fill right after (in parallel) skips the serial zero
// fill, and its pages are first written, and cleared by the kernel, by the
// threads that fill them.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tembic {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

}  // namespace tembic
