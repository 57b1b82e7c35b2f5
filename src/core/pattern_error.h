// PatternError: why a pattern failed to compile; KindMatcherError: a node-kind
// name the language does not know. Both are rule-engine errors (see
// config/rule_errors.h for the rest of the family).
#pragma once

#include <string>
#include <variant>

#include "base/error_chain.h"

namespace tembic {

class KindMatcherError final : public ErrorChainLink {
 public:
  // The only variant.
  struct InvalidKindName {
    std::string name;
  };

  KindMatcherError(InvalidKindName v) : v_(std::move(v)) {}
  const std::string& kind_name() const { return v_.name; }

  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;

 private:
  InvalidKindName v_;
};

class PatternError final : public ErrorChainLink {
 public:
  struct Parse {
    std::string text;  // the parser's failure text
  };
  struct NoContent {
    std::string text;  // the pattern text as the user wrote it
  };
  struct MultipleNode {
    std::string text;
  };
  struct RootMultiMetaVar {
    std::string text;
  };
  struct InvalidKind {
    KindMatcherError error;
  };
  struct NoSelectorInContext {
    std::string context;
    std::string selector;
  };
  using Variant = std::variant<Parse, NoContent, MultipleNode, RootMultiMetaVar, InvalidKind, NoSelectorInContext>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  PatternError(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }

  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
  // InvalidKind shows the kind name but exposes no cause.
  const ErrorChainLink* cause() const override { return nullptr; }

 private:
  Variant v_;
};

}  // namespace tembic
