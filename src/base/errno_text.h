// The one form of a failed system call's message: "<what> <path>: <the
// system's text for err>", as in "cannot remove /a/b: Permission denied".
#pragma once

#include <cstring>
#include <string>

namespace tembic {

inline std::string errno_text(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

}  // namespace tembic
