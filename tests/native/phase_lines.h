// The phase-trace messages a piece of work writes, for tests that check what
// a build traced.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "scoped_env.h"

namespace tembic {

// Runs `run` with phase tracing on and returns the messages of its
// "[phase …] message" lines on stderr, in order: those that begin with one of
// `prefixes`, or every one when none is given.
inline std::vector<std::string> traced_phase_messages(const std::function<void()>& run,
                                                      std::initializer_list<std::string_view> prefixes = {}) {
  ScopedEnv trace("TEMBIC_PHASE_TRACE", "1");
  testing::internal::CaptureStderr();
  run();
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string_view line(err.data() + at, end - at);
    at = end + 1;
    const size_t close = line.find("] ");
    if (!line.starts_with("[phase ") || close == std::string_view::npos) continue;
    const std::string_view message = line.substr(close + 2);
    bool wanted = prefixes.size() == 0;
    for (std::string_view p : prefixes) wanted = wanted || message.starts_with(p);
    if (wanted) lines.emplace_back(message);
  }
  return lines;
}

}  // namespace tembic
