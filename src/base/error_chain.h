// ErrorChainLink: the interface every rule-engine error offers. An error shows
// its own message only; its nested error, if any, is reached through cause(),
// so a caller that wants the whole story walks the chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tembic {

class ErrorChainLink {
 public:
  virtual ~ErrorChainLink() = default;
  // Appends the display form (the error's own message, no cause) to `out`.
  virtual void write_message(std::string& out) const = 0;
  // Appends the debug form; `alternate` puts each payload on its own line.
  virtual void write_debug(std::string& out, bool alternate) const = 0;
  // The nested error this error exposes, or null. Owned by this error.
  virtual const ErrorChainLink* cause() const { return nullptr; }

  std::string message() const;
  std::string debug(bool alternate = false) const;
};

// An error of another component (the YAML reader, say) carried by an engine
// error; shared because engine errors are copied freely.
using ForeignError = std::shared_ptr<const ErrorChainLink>;

// A plain error of another component: a message and the name its debug form shows.
class TextError final : public ErrorChainLink {
 public:
  TextError(std::string debug_name, std::string text)
      : debug_name_(std::move(debug_name)), text_(std::move(text)) {}
  void write_message(std::string& out) const override { out += text_; }
  void write_debug(std::string& out, bool alternate) const override;
  const std::string& text() const { return text_; }

 private:
  std::string debug_name_;
  std::string text_;
};

// The messages of `error` and of each cause in turn, outermost first.
std::vector<std::string> error_chain_messages(const ErrorChainLink& error);

// Builds debug forms: `Name`, `Name(a, b)` or `Name { f: a }`, and the
// alternate form with each payload on its own line indented by four spaces.
class DebugForm {
 public:
  DebugForm(std::string& out, bool alternate, std::string_view name)
      : out_(out), alternate_(alternate), name_(name) {}
  DebugForm& text(std::string_view s);
  DebugForm& character(char32_t c);
  DebugForm& nested(const ErrorChainLink& e);
  // A payload already rendered in the same mode (alternate or not).
  DebugForm& raw(std::string rendered);
  // The next payload is a named field.
  DebugForm& field(std::string_view name);
  void finish();

 private:
  struct Item {
    std::string field;
    std::string value;
  };
  std::string& out_;
  bool alternate_;
  std::string_view name_;
  std::string pending_field_;
  std::vector<Item> items_;
};

// A text as the debug form shows it: quoted, with escapes.
std::string debug_quoted(std::string_view s);

}  // namespace tembic
