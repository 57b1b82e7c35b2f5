/*
 * Publishes the two tables of run-time languages through atomic pointers and answers lookups on
 * them. A writer moves a table to the heap and swaps its pointer into an empty cell. Readers load
 * the pointer and get a span over that vector, so spans and entry pointers stay valid for the rest
 * of the process. The language snapshot and the pattern rewriting read the entry table through the
 * same accessors.
 */
#include "lang-registry/dynamic_registry.h"

#include <dlfcn.h>

#include <atomic>

#include "base/utf8.h"

namespace tembic {
namespace {

std::atomic<const std::vector<DynamicLangEntry>*> g_entries{nullptr};
std::atomic<const std::vector<DynamicExtension>*> g_extensions{nullptr};

template <class T>
bool set_once(std::atomic<const std::vector<T>*>& cell, std::vector<T> table) {
  auto* fresh = new std::vector<T>(std::move(table));
  const std::vector<T>* expected = nullptr;
  // Published tables live for the whole process; a loser is freed at once.
  if (cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

template <class T>
std::span<const T> read(const std::atomic<const std::vector<T>*>& cell) {
  // The acquire load pairs with the release half of the exchange in set_once, so a reader that
  // sees the pointer also sees the finished vector behind it.
  const auto* t = cell.load(std::memory_order_acquire);
  if (t == nullptr) return {};
  return {t->data(), t->size()};
}

}  // namespace

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

LibraryHandle::~LibraryHandle() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool publish_dynamic_registry(std::vector<DynamicLangEntry> entries,
                              std::vector<DynamicExtension> extensions) {
  // Entries go first: a reader that finds the extension table set then finds the entry table set
  // too, and the extension rows index into it.
  bool took = set_once(g_entries, std::move(entries));
  set_once(g_extensions, std::move(extensions));
  return took;
}

bool dynamic_registry_is_set() { return g_entries.load(std::memory_order_acquire) != nullptr; }

std::span<const DynamicLangEntry> dynamic_entries() { return read(g_entries); }
std::span<const DynamicExtension> dynamic_extensions() { return read(g_extensions); }

const DynamicLangEntry* dynamic_entry(uint32_t index) {
  auto entries = dynamic_entries();
  if (index >= entries.size()) return nullptr;
  return &entries[index];
}

std::vector<DynamicLang> dynamic_languages_snapshot() {
  std::vector<DynamicLang> out;
  auto entries = dynamic_entries();
  out.reserve(entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) out.push_back({entries[i].expando_char, i});
  return out;
}

std::string_view pre_process_dynamic_pattern(DynamicLang lang, std::string_view pattern,
                                             std::string& storage) {
  const DynamicLangEntry* e = dynamic_entry(lang.index);
  if (e == nullptr || e->meta_var_char == lang.expando) return pattern;
  std::string from, to;
  append_utf8(from, e->meta_var_char);
  append_utf8(to, lang.expando);
  storage.clear();
  storage.reserve(pattern.size());
  // One byte for one byte keeps the length; U+0024 to U+00B5 grows from one byte to two and takes
  // the search loop below.
  if (from.size() == 1 && to.size() == 1) {
    for (char c : pattern) storage += (c == from[0]) ? to[0] : c;
    return storage;
  }
  // With $ replaced by µ, $A+$B hits at 0 and 3; the A+ between them is copied unchanged and the
  // tail B is appended after the loop.
  size_t pos = 0;
  while (true) {
    size_t hit = pattern.find(from, pos);
    if (hit == std::string_view::npos) break;
    storage.append(pattern.substr(pos, hit - pos));
    storage += to;
    pos = hit + from.size();
  }
  storage.append(pattern.substr(pos));
  return storage;
}

}  // namespace tembic
