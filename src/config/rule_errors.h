// The error types of the rule engine beyond patterns (core/pattern_error.h):
// rule building, selectors, nthChild positions, ranges, regexes, utilities,
// transforms and rule configurations. Each is a tagged union of owned values
// with a display form (its own message only), a debug form and a cause (the
// nested error it exposes), through ErrorChainLink.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_chain.h"
#include "core/pattern_error.h"

namespace tembic {

class RuleSerializeError;

// The regular-expression engine's compile error: its message text.
class RegexEngineError final : public ErrorChainLink {
 public:
  explicit RegexEngineError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  void write_message(std::string& out) const override { out += text_; }
  void write_debug(std::string& out, bool alternate) const override;

 private:
  std::string text_;
};

class RegexMatcherError final : public ErrorChainLink {
 public:
  // The only variant.
  struct Regex {
    RegexEngineError error;
  };
  RegexMatcherError(Regex v) : v_(std::move(v)) {}
  const RegexEngineError& engine_error() const { return v_.error; }
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
  const ErrorChainLink* cause() const override;

 private:
  Regex v_;
};

class NthChildError final : public ErrorChainLink {
 public:
  struct IllegalCharacter {
    char32_t character;
  };
  struct InvalidSyntax {};
  struct InvalidRule {
    std::shared_ptr<const RuleSerializeError> error;  // its own allocation: the nesting may repeat
  };
  using Variant = std::variant<IllegalCharacter, InvalidSyntax, InvalidRule>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  NthChildError(V v) : v_(std::move(v)) {}
  static NthChildError invalid_rule(RuleSerializeError e);
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
  const ErrorChainLink* cause() const override;

 private:
  Variant v_;
};

class RangeMatcherError final : public ErrorChainLink {
 public:
  // The only variant.
  struct InvalidRange {};
  RangeMatcherError(InvalidRange = {}) {}
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
};

class SelectorError final : public ErrorChainLink {
 public:
  struct IllegalCharacter {
    char32_t character;
  };
  struct UnexpectedToken {};
  struct MissingSelector {};
  struct InvalidKind {
    KindMatcherError error;
  };
  struct Unsupported {
    std::string_view construct;  // a text built into the program
  };
  struct ExpectedLeftParen {};
  struct ExpectedRightParen {};
  struct UnknownPseudoClass {
    std::string name;
  };
  struct InvalidNthChild {
    NthChildError error;
  };
  using Variant = std::variant<IllegalCharacter, UnexpectedToken, MissingSelector, InvalidKind, Unsupported,
                               ExpectedLeftParen, ExpectedRightParen, UnknownPseudoClass, InvalidNthChild>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  SelectorError(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
  const ErrorChainLink* cause() const override;

 private:
  Variant v_;
};

class ReferentRuleError final : public ErrorChainLink {
 public:
  struct UndefinedUtil {
    std::string id;
  };
  struct DuplicateRule {
    std::string id;
  };
  struct CyclicRule {
    std::string id;
  };
  using Variant = std::variant<UndefinedUtil, DuplicateRule, CyclicRule>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ReferentRuleError(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;

 private:
  Variant v_;
};

class UtilityError final : public ErrorChainLink {
 public:
  struct InvalidUtilityId {
    std::string id;
  };
  struct InvalidUtilityCall {};
  struct UnexpectedUtilityArguments {
    std::string id;
  };
  using Variant = std::variant<InvalidUtilityId, InvalidUtilityCall, UnexpectedUtilityArguments>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  UtilityError(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;

 private:
  Variant v_;
};

class RuleSerializeError final : public ErrorChainLink {
 public:
  struct MissPositiveMatcher {};
  struct InvalidKind {
    SelectorError error;
  };
  struct InvalidPattern {
    PatternError error;
  };
  struct NthChild {
    NthChildError error;
  };
  struct WrongRegex {
    RegexMatcherError error;
  };
  struct MatchesReference {
    ReferentRuleError error;
  };
  struct InvalidUtils {
    UtilityError error;
  };
  struct InvalidRange {
    RangeMatcherError error;
  };
  struct FieldNotSupported {};
  struct InvalidField {
    std::string field;
  };
  // The rule as written nests deeper than the compiler accepts.
  struct TooDeep {
    size_t limit;
  };
  using Variant = std::variant<MissPositiveMatcher, InvalidKind, InvalidPattern, NthChild, WrongRegex,
                               MatchesReference, InvalidUtils, InvalidRange, FieldNotSupported, InvalidField,
                               TooDeep>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  RuleSerializeError(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
  const ErrorChainLink* cause() const override;

 private:
  Variant v_;
};

class TransformParseError final : public ErrorChainLink {
 public:
  struct Syntax {
    std::string text;  // the whole transform text
  };
  struct InvalidTransform {
    std::string name;
  };
  struct InvalidArg {
    std::string name;
  };
  struct RequiredArg {
    std::string_view name;  // a text built into the program
  };
  struct ArgValue {
    ForeignError error;  // the YAML reader's error
  };
  struct Regex {
    RegexEngineError error;
  };
  using Variant = std::variant<Syntax, InvalidTransform, InvalidArg, RequiredArg, ArgValue, Regex>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  TransformParseError(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
  const ErrorChainLink* cause() const override;

 private:
  Variant v_;
};

class TransformError final : public ErrorChainLink {
 public:
  struct Parse {
    TransformParseError error;
  };
  struct Cyclic {
    std::string name;
  };
  struct AlreadyDefined {
    std::string name;
  };
  struct MalformedVar {
    std::string source;
  };
  // A source that is a meta-variable binding no name ($_, $$$): its value
  // could never be known, and it gives no name to order by.
  struct UnnamedVar {
    std::string source;
  };
  using Variant = std::variant<Parse, Cyclic, AlreadyDefined, MalformedVar, UnnamedVar>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  TransformError(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
  const ErrorChainLink* cause() const override;

 private:
  Variant v_;
};

// Why a `fix` failed to compile. It has no message of its own.
struct FixerError {
  struct Rule {
    RuleSerializeError error;  // of an expandStart or expandEnd rule
  };
  struct MissingTitle {};  // an entry of a `fix` list without `title`
  std::variant<Rule, MissingTitle> v;

  void write_debug(std::string& out, bool alternate) const;
};

class RuleConfigError final : public ErrorChainLink {
 public:
  struct Yaml {
    ForeignError error;  // the YAML reader's error
  };
  struct Utils {
    RuleSerializeError error;
  };
  struct Rule {
    RuleSerializeError error;
  };
  struct Constraints {
    RuleSerializeError error;
  };
  struct Transform {
    TransformError error;
  };
  struct UndefinedMetaVar {
    std::string name;
    std::string_view place;  // "constraints", "transform" or "fix"
  };
  struct Fixer {
    FixerError error;
  };
  struct LabelVariable {
    std::string name;
  };
  struct Graph {
    ForeignError error;  // what the reader found wrong, when it says
  };
  using Variant =
      std::variant<Yaml, Utils, Rule, Constraints, Transform, UndefinedMetaVar, Fixer, LabelVariable, Graph>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  RuleConfigError(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
  // Fixer exposes the rule error of a failed expand rule, if that is the reason.
  const ErrorChainLink* cause() const override;

 private:
  Variant v_;
};

// Why one rewriter of a configuration failed; no message of its own.
struct RewriterError {
  struct Core {
    RuleConfigError error;
  };
  struct NoFix {};
  struct Fixer {
    FixerError error;
  };
  std::variant<Core, NoFix, Fixer> v;
};

// The error of compiling an outline rule's configuration. Callers show only
// its message; it exposes no cause.
class OutlineRuleError {
 public:
  struct Yaml {
    ForeignError error;
  };
  struct Core {
    RuleConfigError error;
  };
  struct Rewriter {
    std::shared_ptr<const RewriterError> error;
    std::string id;
  };
  struct UndefinedRewriter {
    std::string id;
  };
  struct MissingPotentialKinds {};
  struct Predicate {
    RuleSerializeError error;
  };
  struct UnknownParentRule {
    std::string member, parent;
  };
  struct MemberAsParent {
    std::string member, parent;
  };
  using Variant = std::variant<Yaml, Core, Rewriter, UndefinedRewriter, MissingPotentialKinds, Predicate,
                               UnknownParentRule, MemberAsParent>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  OutlineRuleError(V v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  void write_message(std::string& out) const;
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace tembic
