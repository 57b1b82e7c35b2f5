// The resolver: decides what one reference means, as a target node with a
// grade and a reason, or no target. Reads the table, the interner, and
// optionally the return-type map and the include reach; keeps no state besides
// the caller's scratch, so any number of threads resolve at once, each with
// its own `ResolveScratch`.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "resolve/include_reach.h"
#include "resolve/interner.h"
#include "resolve/reference_item.h"
#include "resolve/resolution_table.h"

namespace tembic {

// Edge relation codes the resolver produces.
enum : uint16_t {
  kRelDefines = 0,
  kRelCalls = 1,
  kRelReferences = 2,
  kRelImports = 3,
  kRelImplements = 4,
  kRelOfType = 5,
};

// Resolution reason codes; the query side prints their names.
enum : uint8_t {
  kReasonNone = 0,
  kReasonImportPath = 1,
  kReasonQualifierMatch = 2,
  kReasonQualifierTie = 3,
  kReasonSameFile = 4,
  kReasonSameFileTie = 5,
  kReasonVisibleExport = 6,
  kReasonVisibleTie = 7,
  kReasonImportBound = 8,
  kReasonReceiverAnnotated = 9,
  kReasonReceiverConstructed = 10,
  kReasonReceiverParamTyped = 11,
  kReasonReceiverFieldTyped = 12,
  kReasonReceiverTypedTie = 13,
  kReasonReceiverChained = 14,
};

// Grades the resolver gives.
enum : uint8_t {
  kGradeExact = 100,
  kGradeConstrained = 90,
  kGradeReceiverTyped = 85,
  kGradeTie = 40,
};

inline constexpr size_t kMaxAlternates = 8;

struct ResolveOutcome {
  uint64_t resolved = 0;  // 1 when a target was chosen
  uint64_t target = 0;
  // Candidates the decision was taken on: 1 for a path key; the count before
  // the macro filter when it removed every candidate; else after it. An
  // unresolved outcome with total 0 is external, above 0 masked.
  uint64_t total = 0;
  std::array<uint32_t, kMaxAlternates> alternates{};  // a tie's other nodes
  uint8_t alternate_count = 0;
  uint16_t relation = 0;
  uint8_t reason = 0;
  uint8_t grade = 0;
};

// A name's id -> its return type's id; 0 = unknown or conflicting returns.
using ReturnTypeMap = std::unordered_map<InternId, InternId>;

// Per-caller lists reused from one reference to the next; contents between
// calls are meaningless.
struct ResolveScratch {
  std::vector<Candidate> eligible;
  std::vector<Candidate> kept;
  std::vector<Candidate> matched;
  std::vector<Candidate> same_file;
  std::vector<Candidate> visible;
  std::vector<Candidate> owned;
  std::string buffer;
};

// The relation a reference kind gives (unknown kinds are calls).
uint16_t relation_of_kind(uint8_t kind);

// Whether a candidate may be what the reference names at all: a kind the
// reference's relation can target (for a call of the C family or a shell
// command word never a variable or constant), in a family the referencing
// file reaches without a binding, and, for an unqualified call, in scope there (an enum
// variant only where the file imports the variant or its enum, or, outside
// Rust, declares it; a method only where calls reach members implicitly or
// the file imports its name). `family` is the referencing file's.
bool candidate_eligible(const ResolutionTable& table, const ReferenceItem& item, LanguageFamily family,
                        const Candidate& c);

// Decides one reference. Errors only on broken invariants (an id the
// interner did not issue). Where several candidates of a call tie (same
// file, visible, qualifier, receiver type), those whose parameter lists take
// the call's argument count are kept when some but not all do, and the
// definition holding the call drops out when others remain; one left decides
// as a single candidate would. A tie that stays resolves as before, except
// that in Python and TypeScript, among definitions of one file and owner, the
// last (the implementation after its overload stubs) is the target.
Result<ResolveOutcome> resolve_item(const ShardedInterner& interner, const ResolutionTable& table,
                                    const ReferenceItem& item, ResolveScratch& scratch,
                                    const ReturnTypeMap* returns, const IncludeReach* reach);

struct PathKeyTarget {
  uint64_t node = 0;
  InternId path = 0;  // 0 = no target
};

// Resolves an import or include text against the referencing file: exact,
// relative, with the referencing file's extension, then by unique best suffix
// (depth of the common leading directories, then include-root support); a
// bare name from a C-family file by the same rank among the file of that name
// at the tree's root and those under include roots that includes support.
Result<PathKeyTarget> resolve_path_key(const ShardedInterner& interner, const ResolutionTable& table, InternId file,
                                       InternId key, std::string& buffer);

// Same file, then visible candidates of other files (exported, or seen by
// the module or package rules), then unresolved. `resolve_item` also lets
// the files including a file-local C definition see it.
Result<ResolveOutcome> resolve_by_visibility(const ShardedInterner& interner, std::span<const Candidate> list,
                                             const ReferenceItem& item, uint16_t relation, uint64_t total,
                                             bool ties_allowed, bool qualifier_origin,
                                             std::vector<Candidate>& same_file, std::vector<Candidate>& visible);

// One candidate, a tie (first wins, grade 40) or, without ties, unresolved.
ResolveOutcome finish_resolution(std::span<const Candidate> list, uint16_t relation, uint8_t grade, uint64_t total,
                                 bool ties_allowed, bool qualifier_origin);

// Whether a non-exported definition in file `p` is visible from file `q`
// (module-directory rule for ".rs", package-directory rule for ".java" and
// ".go").
bool visible_across_files(std::string_view p, std::string_view q);

}  // namespace tembic
