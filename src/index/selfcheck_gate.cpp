/*
 * Runs the installed canaries through three gates and turns the failures of each into one error.
 * The state lives as long as the process: the first gate stores a single verdict, the per-language
 * gate one verdict for each language it ran, the dynamic gate none. Callbacks run on a copy of the
 * canary table, outside `mu`, and where both locks are held `once_mu` is taken before `mu`.
 */
#include "index/selfcheck_gate.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "base/env.h"
#include "language/qz_lang.h"

namespace tembic {

namespace {

constexpr std::string_view kSkipWarning =
    "warning: TEMBIC_NO_SELFCHECK=1 \u2014 skipping the extraction self-check; a broken binary will index silently\n";

struct SelfCheckState {
  std::mutex mu;
  SelfCheckCanaries canaries;
  // Check point 1: computed once; `done` guarded by `mu`, waits on `once_mu`.
  std::mutex once_mu;
  bool done = false;
  std::optional<std::string> process_result;
  // No entry means not yet run; an entry holding nullopt means passed.
  std::map<SupportLang, std::optional<std::string>> per_language;
};

SelfCheckState& state() {
  static SelfCheckState* s = new SelfCheckState;  // outlives every build
  return *s;
}

bool switched_off() {
  auto v = env_text("TEMBIC_NO_SELFCHECK");
  if (!v || *v != "1") return false;
  // write may take only part of the text, so the rest is sent in further rounds; an error ends the
  // warning, but the check is still skipped.
  size_t done = 0;
  while (done < kSkipWarning.size()) {
    ssize_t n = ::write(STDERR_FILENO, kSkipWarning.data() + done, kSkipWarning.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

SelfCheckCanaries canaries_copy() {
  std::lock_guard g(state().mu);
  return state().canaries;
}

}  // namespace

// Verdicts already cached stay in force under a new table until reset_selfcheck_state.
void set_selfcheck_canaries(SelfCheckCanaries canaries) {
  std::lock_guard g(state().mu);
  state().canaries = std::move(canaries);
}

void reset_selfcheck_state() {
  SelfCheckState& s = state();
  std::lock_guard once(s.once_mu);
  std::lock_guard g(s.mu);
  s.done = false;
  s.process_result.reset();
  s.per_language.clear();
}

// Only the call that runs the canaries looks at `rules`; later calls repeat its verdict, a failure
// included.
Status<> selfcheck_process_wide(const CompiledRules& rules) {
  if (switched_off()) return Unit{};
  SelfCheckState& s = state();
  std::lock_guard once(s.once_mu);  // concurrent first uses wait for the one run
  if (!s.done) {
    SelfCheckCanaries c = canaries_copy();
    std::vector<std::string> failures;
    if (c.check)
      for (size_t i = 0; i < c.languages.size(); ++i)
        if (auto f = c.check(rules, i)) failures.push_back(std::move(*f));
    if (!failures.empty())
      s.process_result = c.failure_message ? c.failure_message(failures) : failures.front();
    // Set last, so that a check that throws leaves the run to be done again by the next call.
    s.done = true;
  }
  if (s.process_result) return fail_msg(*s.process_result);
  return Unit{};
}

Status<> selfcheck_dynamic(const CompiledRules& rules, const std::vector<DynamicCanary>& canaries) {
  if (canaries.empty()) return Unit{};
  SelfCheckCanaries c = canaries_copy();
  if (!c.dynamic) return Unit{};
  if (auto f = c.dynamic(rules, canaries)) return fail_msg(*f);
  return Unit{};
}

Status<> selfcheck_present_languages(const CompiledRules& rules, const Manifest& manifest) {
  if (switched_off()) return Unit{};
  SelfCheckCanaries c = canaries_copy();
  if (!c.check || c.languages.empty()) return Unit{};
  std::set<SupportLang> present;
  for (const ManifestEntry& e : manifest.entries) {
    auto lang = lang_of_path(e.path);
    if (lang && lang->is_builtin() && (lang->second & 0xFF) != 255) present.insert(lang->support_lang());
  }
  SelfCheckState& s = state();
  std::vector<std::string> failures;
  for (size_t i = 0; i < c.languages.size(); ++i) {
    SupportLang lang = c.languages[i];
    if (!present.count(lang)) continue;
    // The outer optional tells whether a verdict is cached, the inner one whether it is a failure.
    std::optional<std::optional<std::string>> cached;
    {
      std::lock_guard g(s.mu);
      auto it = s.per_language.find(lang);
      if (it != s.per_language.end()) cached = it->second;
    }
    if (!cached) {
      // Two threads may both miss and run the same canary; each stores its verdict, and the later
      // one stays.
      cached = c.check(rules, i);  // run without the lock
      std::lock_guard g(s.mu);
      s.per_language[lang] = *cached;
    }
    if (*cached) failures.push_back(**cached);
  }
  if (failures.empty()) return Unit{};
  return fail_msg(c.failure_message ? c.failure_message(failures) : failures.front());
}

}  // namespace tembic
