// The process-wide registry of languages loaded at run time: an entry table
// and an extension table, each set at most once and never changed after, so
// readers need no lock (an unset table reads as empty).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct TSLanguage;

namespace tembic {

// Owns a shared-library handle; closing it unloads the grammar inside.
class LibraryHandle {
 public:
  LibraryHandle() = default;
  explicit LibraryHandle(void* handle) : handle_(handle) {}
  LibraryHandle(LibraryHandle&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  LibraryHandle& operator=(LibraryHandle&& o) noexcept;
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  ~LibraryHandle();
  void* get() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

struct DynamicLangEntry {
  std::string name;
  const TSLanguage* grammar = nullptr;
  LibraryHandle library;
  char32_t meta_var_char = U'$';
  char32_t expando_char = U'$';
};

struct DynamicExtension {
  std::string extension;
  uint32_t index = 0;
};

// The dynamic half of a language value: expando character and entry index.
struct DynamicLang {
  char32_t expando;
  uint32_t index;
};

// Sets the entry table, then the extension table, each only if still unset.
// A table that finds its cell set is discarded (closing its libraries).
// Returns whether this call set the entry table.
bool publish_dynamic_registry(std::vector<DynamicLangEntry> entries,
                              std::vector<DynamicExtension> extensions);

// Whether a registry has been published (possibly empty).
bool dynamic_registry_is_set();

std::span<const DynamicLangEntry> dynamic_entries();
std::span<const DynamicExtension> dynamic_extensions();
// The entry at `index`, or null when the index is outside the table (indices
// are made only from registry positions, so null means a programming error).
const DynamicLangEntry* dynamic_entry(uint32_t index);

// One value per entry, in entry order; empty while nothing is registered.
std::vector<DynamicLang> dynamic_languages_snapshot();

// Replaces every meta-variable character of the entry with its expando
// character; returns `pattern` itself when the two are equal (or when the
// index names no entry).
std::string_view pre_process_dynamic_pattern(DynamicLang lang, std::string_view pattern,
                                             std::string& storage);

}  // namespace tembic
