// Objects dropped on a thread of their own once the caller has gone on: a
// build's prior generation holds mappings of hundreds of megabytes whose
// unmapping takes tens of milliseconds the caller need not wait for.
#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tembic {

// Runs `drop` on the release thread (started on first use, named "release",
// living as long as the process), after the drops handed over before it.
void run_on_release_thread(std::function<void()> drop);

// Takes `objects` and destroys them on the release thread.
template <class... T>
void release_in_background(T&&... objects) {
  auto held = std::make_shared<std::tuple<std::decay_t<T>...>>(std::forward<T>(objects)...);
  run_on_release_thread([held = std::move(held)]() mutable { held.reset(); });
}

// Waits until every drop handed over so far has run.
void wait_for_background_release();

}  // namespace tembic
