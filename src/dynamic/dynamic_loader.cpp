/*
 * Turns a batch of language descriptions into loaded grammars and publishes them together.
 * Descriptions are first resolved to a path, a symbol name and settings; then each library is
 * located, inspected, opened and asked for its grammar, whose ABI version must be accepted. The
 * first failure ends the call, and the handles gathered so far go with the local entry list.
 * Failures travel as a DynamicLangError naming the stage, with the loader's or system's own text
 * further down its cause chain.
 */
#include "dynamic/dynamic_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lang-registry/dynamic_registry.h"

namespace tembic {

#if defined(__x86_64__)
// Fixed at build time. A path map must contain exactly this string as a key, or the language
// counts as not configured.
const char* const kTargetTriple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
const char* const kTargetTriple = "aarch64-unknown-linux-gnu";
#else
const char* const kTargetTriple = "unknown-unknown-linux-gnu";
#endif

SharedLibraryError::SharedLibraryError(Kind kind, std::string system_text) : kind_(kind) {
  // Only these two kinds carry system text. For the others the text argument is dropped and
  // cause() returns null, which ends the error chain here.
  if (kind == Kind::OpenFailed || kind == Kind::SymbolFailed) cause_.emplace("Error", std::move(system_text));
}

void SharedLibraryError::write_message(std::string& out) const {
  switch (kind_) {
    case Kind::OpenFailed: out += "dlopen failed"; break;
    case Kind::OpenFailedUnknown: out += "dlopen failed, but system did not report the error"; break;
    case Kind::SymbolFailed: out += "dlsym failed"; break;
    case Kind::SymbolFailedUnknown: out += "dlsym failed, but system did not report the error"; break;
    case Kind::InteriorNul: out += "interior zero element in parameter"; break;
  }
}

void SharedLibraryError::write_debug(std::string& out, bool alternate) const {
  const char* name = "DlOpen";
  switch (kind_) {
    case Kind::OpenFailed: name = "DlOpen"; break;
    case Kind::OpenFailedUnknown: name = "DlOpenUnknown"; break;
    case Kind::SymbolFailed: name = "DlSym"; break;
    case Kind::SymbolFailedUnknown: name = "DlSymUnknown"; break;
    // The debug name differs from the enumerator here, so the two must not be assumed to match.
    case Kind::InteriorNul: name = "CreateCString"; break;
  }
  DebugForm f(out, alternate, name);
  if (cause_) f.field("desc").nested(*cause_);
  f.finish();
}

// The default member values already spell this error: tag NotConfigured, no cause, version 0 and
// OS code 0.
DynamicLangError DynamicLangError::not_configured() { return {}; }

DynamicLangError DynamicLangError::open_lib(SharedLibraryError e) {
  DynamicLangError d;
  d.tag_ = Tag::OpenLib;
  // Held through a shared pointer to const, so copies of the error share one cause.
  d.cause_ = std::make_shared<SharedLibraryError>(std::move(e));
  return d;
}

DynamicLangError DynamicLangError::read_symbol(SharedLibraryError e) {
  DynamicLangError d;
  d.tag_ = Tag::ReadSymbol;
  d.cause_ = std::make_shared<SharedLibraryError>(std::move(e));
  return d;
}

DynamicLangError DynamicLangError::incompatible_version(uint32_t version) {
  DynamicLangError d;
  d.tag_ = Tag::IncompatibleVersion;
  d.version_ = version;
  return d;
}

DynamicLangError DynamicLangError::get_lib_path(std::string io_text, int os_error) {
  DynamicLangError d;
  d.tag_ = Tag::GetLibPath;
  d.cause_ = std::make_shared<TextError>("Os", std::move(io_text));
  // The numeric code is kept beside the text so that callers can test it without parsing the
  // message.
  d.os_error_ = os_error;
  return d;
}

void DynamicLangError::write_message(std::string& out) const {
  switch (tag_) {
    case Tag::NotConfigured:
      out += "Target dynamic lib `";
      out += kTargetTriple;
      out += "` is not configure";
      break;
    case Tag::OpenLib: out += "cannot load lib"; break;
    case Tag::ReadSymbol: out += "cannot read symbol"; break;
    case Tag::IncompatibleVersion:
      out += "Incompatible tree-sitter parser version `" + std::to_string(version_) + "`";
      break;
    case Tag::GetLibPath: out += "cannot get the absolute path of dynamic lib"; break;
  }
}

void DynamicLangError::write_debug(std::string& out, bool alternate) const {
  // Indexed by the numeric value of the tag, so the order must follow the Tag enum:
  // IncompatibleVersion is 3 and picks the fourth name. A new tag needs a name at the same
  // position.
  static const char* const kNames[] = {"NotConfigured", "OpenLib", "ReadSymbol", "IncompatibleVersion",
                                       "GetLibPath"};
  DebugForm f(out, alternate, kNames[static_cast<int>(tag_)]);
  if (tag_ == Tag::NotConfigured) f.text(kTargetTriple);
  if (tag_ == Tag::IncompatibleVersion) f.raw(std::to_string(version_));
  if (cause_) f.nested(*cause_);
  f.finish();
}

const ErrorChainLink* DynamicLangError::cause() const { return cause_.get(); }

namespace {

// An absolute path ignores the base. Otherwise exactly one slash is supplied if the base lacks it:
// "/a" and "b.so" give "/a/b.so", as do "/a/" and "b.so". Dots and symbolic links are left for
// realpath later.
std::string join_path(const std::string& base, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (base.empty()) return path;
  if (base.back() == '/') return base + path;
  return base + "/" + path;
}

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Reads and clears dlerror(); empty when the loader reported nothing.
std::string take_dlerror() {
  // The text is copied at once because a later loader call may overwrite the buffer dlerror
  // returns.
  const char* e = dlerror();
  return e == nullptr ? std::string() : std::string(e);
}

}  // namespace

// Works on the description alone and never looks at the file system, so a path that does not exist
// is reported only when the batch is loaded.
Result<DynamicLangRegistration, DynamicLangError> resolve_dynamic_registration(const std::string& name,
                                                                               const DynamicLangConfig& config,
                                                                               const std::string& base_dir) {
  std::string path;
  // A single path is used on whatever platform this runs; only the map form is matched against the
  // build's triple.
  if (const auto* single = std::get_if<std::string>(&config.library_path)) {
    path = *single;
  } else {
    const auto& by_triple = std::get<std::map<std::string, std::string>>(config.library_path);
    auto it = by_triple.find(kTargetTriple);
    if (it == by_triple.end()) return fail(DynamicLangError::not_configured());
    path = it->second;
  }
  DynamicLangRegistration r;
  r.name = name;
  r.library_path = join_path(base_dir, path);
  // Without an explicit symbol, the language name "foo" gives "tree_sitter_foo". A symbol that is
  // present but empty is still used as given.
  r.symbol = config.language_symbol ? *config.language_symbol : "tree_sitter_" + name;
  r.extensions = config.extensions;
  r.meta_var_char = config.meta_var_char;
  r.expando_char = config.expando_char;
  return r;
}

namespace {

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool read_at(int fd, void* buf, size_t size, off_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, offset);
    // An interrupted read made no progress, so it is repeated with the same position and size.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes were read, which counts as failure just like
    // an error.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Checks that `path` is a regular file whose size covers every loadable
// segment its ELF header names, so that loading it can neither block (a FIFO)
// nor fault on pages past the end of the file (a truncated library). Returns
// the reason in the loader's own words, or nothing when it may be loaded. A
// file of another ELF class is left to the loader, which refuses it.
std::optional<std::string> unloadable_reason(const char* path) {
  const std::string where = std::string(path) + ": ";
  // O_NONBLOCK makes opening a FIFO without a writer return at once, so the regular-file test
  // below gets its chance to refuse it.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return where + "cannot open shared object file: " + std::strerror(errno);
  // Closes the descriptor on every return below, early or late.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return where + "cannot stat shared object file: " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return where + "not a regular file";
  const auto size = static_cast<uint64_t>(st.st_size);
  unsigned char ident[EI_NIDENT];
  if (size < sizeof(ident) || !read_at(fd, ident, sizeof(ident), 0)) return where + "file too short";
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return where + "invalid ELF header";
  if (ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
  Elf64_Ehdr eh{};
  if (size < sizeof(eh) || !read_at(fd, &eh, sizeof(eh), 0)) return where + "file too short";
  // The loop below steps through the table by sizeof(Elf64_Phdr), so any other entry size would
  // make it read entries at the wrong places.
  if (eh.e_phentsize != sizeof(Elf64_Phdr)) return where + "ELF file's phentsize not the expected size";
  const uint64_t table_end = eh.e_phoff + uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr);
  // The start is tested by itself because a huge e_phoff could make the sum wrap to a small
  // number. The table adds at most 65535 * 56 = 3669960 bytes.
  if (eh.e_phoff > size || table_end > size) return where + "file too short";
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (!read_at(fd, &ph, sizeof(ph), static_cast<off_t>(eh.e_phoff + uint64_t{i} * sizeof(ph))))
      return where + "file too short";
    // Other segment types are not mapped on their own, so their ranges are not examined.
    if (ph.p_type != PT_LOAD) continue;
    // Subtracting instead of adding avoids wraparound. With size 1000 and p_offset 900, 100 bytes
    // remain, so a p_filesz of 200 is refused.
    if (ph.p_offset > size || ph.p_filesz > size - ph.p_offset) return where + "file too short";
  }
  return std::nullopt;
}

}  // namespace

Status<DynamicLangError> register_dynamic_languages(
    const std::vector<std::pair<std::string, DynamicLangConfig>>& configs, const std::string& base_dir) {
  std::vector<DynamicLangRegistration> regs;
  regs.reserve(configs.size());
  // All descriptions are resolved before any library is opened, so a missing map entry late in the
  // batch fails before any library code has run.
  for (const auto& [name, config] : configs) {
    auto r = resolve_dynamic_registration(name, config, base_dir);
    if (!r) return fail(std::move(r).error());
    regs.push_back(std::move(r).value());
  }

  std::vector<DynamicLangEntry> entries;
  std::vector<DynamicExtension> extensions;
  for (auto& reg : regs) {
    char resolved[PATH_MAX];
    // c_str() would end at an embedded NUL, and a different, shorter path would be opened.
    if (reg.library_path.find('\0') != std::string::npos)
      return fail(DynamicLangError::open_lib({SharedLibraryError::Kind::InteriorNul, ""}));
    if (::realpath(reg.library_path.c_str(), resolved) == nullptr) {
      // errno is saved first because building the error text may change it.
      int code = errno;
      return fail(DynamicLangError::get_lib_path(os_error_text(code), code));
    }
    // Inspects the resolved path, the same string that dlopen receives next.
    if (std::optional<std::string> reason = unloadable_reason(resolved))
      return fail(DynamicLangError::open_lib({SharedLibraryError::Kind::OpenFailed, std::move(*reason)}));
    // Discards any message left by earlier loader calls, so text read after a failure belongs to
    // this dlopen.
    take_dlerror();
    // RTLD_NOW binds undefined symbols here, so a missing function fails the load instead of a
    // later call. RTLD_LOCAL keeps this library's symbols from serving libraries loaded
    // afterwards.
    void* handle = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::string text = take_dlerror();
      return fail(DynamicLangError::open_lib(
          {text.empty() ? SharedLibraryError::Kind::OpenFailedUnknown : SharedLibraryError::Kind::OpenFailed, text}));
    }
    // Owns the handle from here on, so the failure returns below need no cleanup of their own. The
    // raw handle stays usable for dlsym meanwhile.
    LibraryHandle library(handle);

    std::string symbol = reg.symbol;
    // One trailing NUL is tolerated: "foo\0" becomes "foo", while "foo\0\0" still holds one after
    // this and is rejected below.
    if (!symbol.empty() && symbol.back() == '\0') symbol.pop_back();
    if (symbol.find('\0') != std::string::npos)
      return fail(DynamicLangError::read_symbol({SharedLibraryError::Kind::InteriorNul, ""}));
    take_dlerror();
    void* entry = dlsym(handle, symbol.c_str());
    // A symbol that exists with a null address also lands here; dlerror then has no text, which
    // gives SymbolFailedUnknown.
    if (entry == nullptr) {
      std::string text = take_dlerror();
      return fail(DynamicLangError::read_symbol(
          {text.empty() ? SharedLibraryError::Kind::SymbolFailedUnknown : SharedLibraryError::Kind::SymbolFailed,
           text}));
    }
    using EntryFn = const TSLanguage* (*)();
    // This runs code from the library. The returned grammar normally lives in the library's static
    // data, so the entry below stores it together with the handle.
    const TSLanguage* grammar = reinterpret_cast<EntryFn>(entry)();
    // The grammar record starts with its ABI version.
    uint32_t abi = grammar == nullptr ? 0 : *reinterpret_cast<const uint32_t*>(grammar);
    // Versions 13, 14 and 15 pass. A null grammar was given version 0 above, so it is refused here
    // too.
    if (abi < 13 || abi > 15) return fail(DynamicLangError::incompatible_version(abi));

    char32_t meta = reg.meta_var_char.value_or(U'$');
    // Falls back to the meta character already chosen: with neither set both are '$', and with
    // only the meta character set both take that value.
    char32_t expando = reg.expando_char.value_or(meta);
    // Taken before the push, so it equals the new entry's position: 0 for the first language.
    // Extensions refer to their language by this index, so entries must not be reordered.
    uint32_t index = static_cast<uint32_t>(entries.size());
    entries.push_back(DynamicLangEntry{reg.name, grammar, std::move(library), meta, expando});
    for (const auto& ext : reg.extensions) extensions.push_back({ext, index});
  }
  // Reached only when the whole batch has passed; an empty batch publishes two empty lists.
  publish_dynamic_registry(std::move(entries), std::move(extensions));
  return Unit{};
}

}  // namespace tembic
