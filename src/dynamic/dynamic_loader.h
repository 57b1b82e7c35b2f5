// Loading languages from shared libraries at run time: resolving each
// caller-supplied description, loading the library, finding and checking the
// grammar, and publishing the whole batch into the process-wide registry
// (only the first successful batch of a process is kept).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/error_chain.h"

namespace tembic {

// The target triple this build matches in a library-path map.
extern const char* const kTargetTriple;

// One path, or target triple to path (only this build's triple is used).
using LibraryPath = std::variant<std::string, std::map<std::string, std::string>>;

struct DynamicLangConfig {
  LibraryPath library_path;
  std::vector<std::string> extensions;
  std::optional<std::string> language_symbol;
  std::optional<char32_t> meta_var_char;
  std::optional<char32_t> expando_char;
};

struct DynamicLangRegistration {
  std::string name;
  std::string library_path;
  std::string symbol;
  std::vector<std::string> extensions;
  std::optional<char32_t> meta_var_char;
  std::optional<char32_t> expando_char;
};

// An error of the shared-library loader; its cause is the system's text.
class SharedLibraryError final : public ErrorChainLink {
 public:
  enum class Kind { OpenFailed, OpenFailedUnknown, SymbolFailed, SymbolFailedUnknown, InteriorNul };
  SharedLibraryError(Kind kind, std::string system_text);
  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
  const ErrorChainLink* cause() const override { return cause_ ? &*cause_ : nullptr; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  std::optional<TextError> cause_;
};

class DynamicLangError final : public ErrorChainLink {
 public:
  enum class Tag { NotConfigured, OpenLib, ReadSymbol, IncompatibleVersion, GetLibPath };
  static DynamicLangError not_configured();
  static DynamicLangError open_lib(SharedLibraryError e);
  static DynamicLangError read_symbol(SharedLibraryError e);
  static DynamicLangError incompatible_version(uint32_t version);
  // `io_text` is "{message} (os error {code})".
  static DynamicLangError get_lib_path(std::string io_text, int os_error);

  void write_message(std::string& out) const override;
  void write_debug(std::string& out, bool alternate) const override;
  const ErrorChainLink* cause() const override;
  Tag tag() const { return tag_; }
  // The operating-system error code of GetLibPath (0 otherwise).
  int os_error() const { return os_error_; }

 private:
  Tag tag_ = Tag::NotConfigured;
  std::shared_ptr<const ErrorChainLink> cause_;
  uint32_t version_ = 0;
  int os_error_ = 0;
};

Result<DynamicLangRegistration, DynamicLangError> resolve_dynamic_registration(const std::string& name,
                                                                               const DynamicLangConfig& config,
                                                                               const std::string& base_dir);

// Registers a batch: every config is resolved, loaded and checked before the
// registry is touched; on failure every library loaded by the call is released.
Status<DynamicLangError> register_dynamic_languages(
    const std::vector<std::pair<std::string, DynamicLangConfig>>& configs, const std::string& base_dir);

}  // namespace tembic
