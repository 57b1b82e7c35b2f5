/*
 * Renders pattern errors as text in two forms, a sentence for the user and a structured debug
 * form. Both forms are appended to the caller's string, so what it already holds is kept.
 * PatternError picks the wording by visiting its variant, with the branch for each alternative
 * chosen at compile time.
 */
#include "core/pattern_error.h"

namespace tembic {

void KindMatcherError::write_message(std::string& out) const {
  out += "Kind `";
  out += kind_name();
  out += "` is invalid.";
}

void KindMatcherError::write_debug(std::string& out, bool alternate) const {
  DebugForm(out, alternate, "InvalidKindName").text(kind_name()).finish();
}

void PatternError::write_message(std::string& out) const {
  // The final else serves NoSelectorInContext. A new alternative without its own branch would land
  // there and fail to compile unless it also had `selector` and `context`.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Parse>) {
          out += "Fails to parse the pattern query: `" + v.text + "`";
        } else if constexpr (std::is_same_v<T, NoContent>) {
          out += "No AST root is detected. Please check the pattern source `" + v.text + "`.";
        } else if constexpr (std::is_same_v<T, MultipleNode>) {
          out += "Multiple AST nodes are detected. Please check the pattern source `" + v.text + "`.";
        } else if constexpr (std::is_same_v<T, RootMultiMetaVar>) {
          out += "Standalone multi meta variable `" + v.text +
                 "` is invalid. Use `$VAR` or wrap `$$$VAR` in a larger pattern.";
        } else if constexpr (std::is_same_v<T, InvalidKind>) {
          // Same sentence as KindMatcherError::write_message, written out again here; a change to
          // one has to be made in the other.
          out += "Kind `" + v.error.kind_name() + "` is invalid.";
        } else {
          out += "Fails to create Contextual pattern: selector `" + v.selector +
                 "` matches no node in the context `" + v.context + "`.";
        }
      },
      v_);
}

void PatternError::write_debug(std::string& out, bool alternate) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Parse>) {
          DebugForm(out, alternate, "Parse").text(v.text).finish();
        } else if constexpr (std::is_same_v<T, NoContent>) {
          DebugForm(out, alternate, "NoContent").text(v.text).finish();
        } else if constexpr (std::is_same_v<T, MultipleNode>) {
          DebugForm(out, alternate, "MultipleNode").text(v.text).finish();
        } else if constexpr (std::is_same_v<T, RootMultiMetaVar>) {
          DebugForm(out, alternate, "RootMultiMetaVar").text(v.text).finish();
        } else if constexpr (std::is_same_v<T, InvalidKind>) {
          // Passes the whole inner error instead of its name, so the debug form keeps both levels.
          DebugForm(out, alternate, "InvalidKind").nested(v.error).finish();
        } else {
          // The one alternative with two strings, so each is labelled to tell them apart.
          DebugForm(out, alternate, "NoSelectorInContext")
              .field("context")
              .text(v.context)
              .field("selector")
              .text(v.selector)
              .finish();
        }
      },
      v_);
}

}  // namespace tembic
