// Identifier tokens, collected from the one token walk.
#include "base/identifier_tokens.h"

#include <utility>

namespace tembic {
namespace {

// Passed to walk_token_bytes: add() grows the current token, close() moves it to the output.
struct TokenCollector {
  std::vector<std::string> out;
  std::string token;
  void add(uint8_t b) { token.push_back(static_cast<char>(b)); }
  void close() {
    out.push_back(std::move(token));
    // A moved-from string has unspecified contents, so it is reset before the next token.
    token.clear();
  }
};

template <bool kAsciiShortcut>
std::vector<std::string> collect_tokens(std::string_view text) {
  TokenCollector c;
  walk_token_bytes<kAsciiShortcut>(text, c);
  // Returning a member of a local copies it unless it is moved explicitly.
  return std::move(c.out);
}

}  // namespace

namespace detail {
std::vector<std::string> identifier_tokens_unicode(std::string_view text) { return collect_tokens<false>(text); }
}  // namespace detail

std::vector<std::string> identifier_tokens(std::string_view text) { return collect_tokens<true>(text); }

}  // namespace tembic
