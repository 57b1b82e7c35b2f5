// Tuning runs on a real built generation: which queries are measured, how a
// ranking is scored against the expected text, the verdicts, what apply
// writes and refuses, and that a later search of the same process sees the
// switches apply wrote.
#include "index/tune/index_tune.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ann/ann_fixtures.h"
#include "ann/dense_files_writer.h"
#include "ann/encoder/encoder_model.h"
#include "ann/encoder/tiny_encoder_dir.h"
#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "index/generation/generation.h"
#include "index/search/open_index_cache.h"
#include "index/search/ranked_search.h"
#include "index/search/search_fixtures.h"
#include "index/search/search_results.h"
#include "index/tune/reciprocal_rank.h"
#include "index/tune/tune_apply.h"
#include "index/tune/tune_tally.h"
#include "kg/node_access.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic {

// GoogleTest finds this by argument-dependent lookup in the report's own namespace, so it stands
// outside the unnamed namespace below, where that lookup would not reach it. Whole reports are
// compared with EXPECT_EQ, and a mismatch then prints its tallies and switches in place of raw
// bytes.
inline void PrintTo(const TuneReport& r, std::ostream* os) {
  // A verdict has three states, so the nested conditional tests first whether there is one and
  // then its value; printing it as a plain bool would show "no decision" like a decision. Three
  // queries with two wins print as "bm25{3 0.333333→1 2W/0L true} ".
  auto tally = [os](const char* name, const FeatureTally& t) {
    *os << name << "{" << t.queries << " " << t.meanOff << "→" << t.meanOn << " " << t.wins << "W/" << t.losses
        << "L " << (t.verdict ? (*t.verdict ? "true" : "false") : "none") << "} ";
  };
  tally("reranker", r.reranker);
  tally("bm25", r.bm25);
  tally("dense", r.dense);
  *os << "labelled " << r.labelled << " encoderPresent " << r.encoderPresent << " densePresent "
      << r.densePresent << " wroteEncoder " << r.wroteEncoder.value_or("-") << " wroteBm25 "
      << (r.wroteBm25 ? (*r.wroteBm25 ? "true" : "false") : "-") << " wroteDense "
      << (r.wroteDense ? (*r.wroteDense ? "true" : "false") : "-");
}

namespace {

// Fills in the two fields the table below matches on, the node's name and its path; the rest of
// the hit keeps its defaults.
SearchHit hit_of(const std::string& name, const std::string& path) {
  SearchHit h;
  h.node.name = name;
  h.node.path = path;
  return h;
}

// The score is one over the position of the first hit whose name or path contains the expected
// text, and 0 when no hit does. Both sides are compared after full lower-casing, so "ledger.py" is
// found in "App/Ledger.PY" at position two and scores 0.5.
TEST(TuneReciprocalRank, Table) {
  // "İ" lower-cases fully to "i" and a combining dot above; its simple
  // mapping would be "i" alone.
  const std::string dotted_capital_i = "\xC4\xB0";
  const std::string dotted_small_i = "i\xCC\x87";
  struct Case {
    const char* name;
    std::vector<SearchHit> hits;
    std::string expected;  // as given by the caller, lower-cased by the test
    double rr;
  };
  const std::vector<Case> cases = {
      {"first hit by name", {hit_of("TallyLedger", "app/a.py"), hit_of("x", "app/b.py")}, "tallyledger", 1.0},
      {"second hit by path in lower case only",
       {hit_of("render", "app/invoice.py"), hit_of("total", "App/Ledger.PY")},
       "ledger.py",
       0.5},
      {"name of a later hit beats nothing earlier",
       {hit_of("a", "x/a.py"), hit_of("b", "x/b.py"), hit_of("Audit_Trail", "x/c.py")},
       "AUDIT_trail",
       1.0 / 3.0},
      {"no hit holds it", {hit_of("a", "x/a.py")}, "ledger", 0.0},
      {"no hits", {}, "ledger", 0.0},
      {"full mapping on both sides", {hit_of("x", "y"), hit_of(dotted_capital_i + "STANBUL", "p")},
       dotted_capital_i + "stanbul", 0.5},
      {"the simple mapping's text does not match", {hit_of(dotted_capital_i + "STANBUL", "p")}, "istanbul", 0.0},
  };
  for (const Case& c : cases) {
    // The scorer takes text that is already lower-cased, so the lowering happens here. The doubles
    // are compared exactly, which holds for 1.0 / 3.0 because the same division gives the same
    // double.
    EXPECT_EQ(reciprocal_rank(c.hits, full_lower_text(c.expected)), c.rr) << c.name;
  }
  // Inputs mapped to their full lower-case form. The ill-formed entry is written as two adjacent
  // literals because a hex escape takes in as many hex digits as follow: in one literal the B
  // after \xFF would become part of the escape.
  const std::map<std::string, std::string> lowered = {
      {"MiXed_Case/Path.PY", "mixed_case/path.py"},
      {dotted_capital_i, dotted_small_i},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},  // À É
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // capital sharp s
      {"A\xFF" "B\xE2\x82", "a\xFF" "b\xE2\x82"},  // ill-formed bytes kept
  };
  for (const auto& [in, out] : lowered) EXPECT_EQ(full_lower_text(in), out) << in;
}

// The table pins the decision rule. On wins when its mean is strictly higher and it has at least
// as many wins as losses. Equal means with equal wins and losses, which includes no queries at
// all, give no verdict. Everything else in the table is false: the pairs {1, 0.5}, {0, 0.25}, {0,
// 0.25} sum to 1 on both sides, so two wins against one loss do not turn the feature on.
TEST(TuneTally, Verdicts) {
  struct Case {
    const char* name;
    // Each pair is one query's reciprocal rank with the feature off, then with it on.
    std::vector<std::pair<double, double>> off_on;
    std::optional<bool> verdict;
  };
  const std::vector<Case> cases = {
      {"no queries", {}, std::nullopt},
      {"equal means, equal wins and losses", {{1, 0.5}, {0.5, 1}}, std::nullopt},
      {"all ties", {{0.5, 0.5}, {0, 0}}, std::nullopt},
      {"means favour on, more losses than wins", {{0, 1}, {0.5, 0.25}, {0.5, 0.25}}, false},
      {"means favour on, as many wins as losses", {{0, 1}, {0.5, 0.25}}, true},
      {"means favour on, only wins", {{0.5, 1}, {1, 1}}, true},
      {"equal means, more wins than losses", {{1, 0.5}, {0, 0.25}, {0, 0.25}}, false},
      {"means favour off", {{1, 0.5}}, false},
  };
  for (const Case& c : cases) {
    // The expected counts and means are worked out beside the sums rather than listed in the
    // table. The ranks used are binary fractions such as 0.5 and 0.25, so their sums are exact and
    // the means can be compared without a tolerance.
    TallySums sums;
    double off = 0, on = 0;
    uint64_t wins = 0, losses = 0;
    for (auto [o, n] : c.off_on) {
      sums.add(o, n);
      off += o;
      on += n;
      wins += n > o;
      losses += o > n;
    }
    const FeatureTally t = finish_tally(sums);
    EXPECT_EQ(t.verdict, c.verdict) << c.name;
    EXPECT_EQ(t.queries, c.off_on.size()) << c.name;
    EXPECT_EQ(t.wins, wins) << c.name;
    EXPECT_EQ(t.losses, losses) << c.name;
    // With no queries the divisor is 1, so the expected mean is 0. Dividing by zero would give
    // NaN, which compares unequal even to itself.
    const double n = c.off_on.empty() ? 1 : static_cast<double>(c.off_on.size());
    EXPECT_EQ(t.meanOff, off / n) << c.name;
    EXPECT_EQ(t.meanOn, on / n) << c.name;
  }
}

// The means are shown with three decimals, so 0.41234 becomes 0.412 and 0.45 becomes 0.450. The
// verdict is not part of the text. The apply tests below expect this same wording in the tier
// record, so a change here changes those expectations too.
TEST(TuneBm25Note, Text) {
  FeatureTally t;
  t.queries = 12;
  t.meanOff = 0.41234;
  t.meanOn = 0.45;
  t.wins = 3;
  t.losses = 1;
  t.verdict = true;
  EXPECT_EQ(tune_bm25_note(t), "manual: tembic tune (bm25: 12 queries, mean RR 0.412→0.450, 3W/1L)");
}

// Functions whose answers for the secret queries only BM25 finds: the
// postings give each target two terms its name lacks, and a decoy shares
// one of them, so the vector channel ranks the decoy first.
const SourceFiles& tune_tree() {
  // Built on the first call and then shared. frobnicate_total and zeppelin_widget are the decoys:
  // each has in its name one term that secret_terms gives to another function.
  static const SourceFiles files = {
      {"app/ledger.py", "def tally_ledger():\n    pass\n\ndef frobnicate_total():\n    pass\n"},
      {"app/invoice.py", "def render_invoice():\n    pass\n\ndef zeppelin_widget():\n    pass\n"},
      {"app/audit.py", "def audit_trail():\n    return tally_ledger()\n"},
  };
  return files;
}

const std::map<std::string, std::vector<std::string>>& secret_terms() {
  // Keyed by node name, which is how tune_index finds the document to extend. The first term of
  // each pair also occurs in a decoy's name; the second, "quux" or "marmot", stands nowhere in the
  // sources.
  static const std::map<std::string, std::vector<std::string>> terms = {
      {"tally_ledger", {"frobnicate", "quux"}},
      {"render_invoice", {"zeppelin", "marmot"}},
  };
  return terms;
}

// The labelled queries whose answers only BM25 finds, and one the name
// channel answers either way.
std::vector<TuneQuery> bm25_queries() {
  // Three of the four entries are labelled, and the tests count on that number: the last has no
  // expected text and must not enter a tally.
  return {{"frobnicate quux", "tally_ledger"},
          {"zeppelin marmot", "render_invoice"},
          {"audit_trail", "audit_trail"},
          {"unlabelled query", std::nullopt}};
}

// A read failure comes back as text instead of stopping the test, so a snapshot still holds an
// entry for a file it could not read, and a comparison shows the reason.
std::string read_text(const std::string& path) {
  auto text = read_file_no_follow(path, 1 << 20);
  return text ? *text : "<unreadable: " + text.error().message + ">";
}

// Every entry under `dir` with its content ("<dir>" for a directory), so
// that a test can tell that nothing was written.
void snapshot(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  // Recurses with keys relative to the starting directory, so they can be compared with the
  // index-relative names in the test tables. Directories get keys as well, which makes a leftover
  // empty one visible. A directory that cannot be listed adds nothing below its own key.
  auto names = list_dir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = path_join(dir, name), key = rel.empty() ? name : rel + "/" + name;
    if (entry_type(path) == EntryType::Directory) {
      out[key] = "<dir>";
      snapshot(path, key, out);
    } else {
      out[key] = read_text(path);
    }
  }
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  snapshot(dir, "", out);
  return out;
}

// The tree is built once for the suite, and tests work on copies of it made by tune_index. Nothing
// may write into the shared build, since later tests copy from it.
class IndexTune : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation(tune_tree(), *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  // The build's outcome is checked here and not in SetUpTestSuite because a fatal failure in SetUp
  // keeps the test body from running, so no test goes on to use a build that is not there.
  void SetUp() override { ASSERT_FALSE(built_->dir.empty()) << "the tune tree did not build"; }

  // A copy of the built index under `root` with the secret postings and,
  // unless `tier_record` is none, that tier record (no BM25 decision).
  static std::string tune_index(const TempTree& root, const std::string& name,
                                const std::optional<ModelTierRecord>& tier_record = lexical_tier_record()) {
    const std::string index = root / name;
    copy_tree(built_->index_dir, index);
    // Resolved from the copy, so the fixtures written below land in the copy's generation and not
    // in the shared one.
    const std::string gen = current_generation_dir(index);
    // Starts from the documents the graph itself yields and adds the secret terms on top. The
    // document of tally_ledger keeps its own terms and gains "frobnicate" and "quux"; a node whose
    // name is not in secret_terms is left as it was.
    std::vector<PostingsDocument> docs = documents_of_graph(built_->graph);
    for (PostingsDocument& d : docs) {
      auto row = node_row(built_->graph, d.node);
      if (!row) continue;
      auto it = secret_terms().find(std::string(row->name));
      if (it != secret_terms().end()) d.terms.insert(d.terms.end(), it->second.begin(), it->second.end());
    }
    // The postings carry the stamp and node count of the shared build, whose generation the copy
    // reproduces, so they belong to the graph they are stored beside.
    write_postings_fixture(gen, postings_of_documents(built_->stamp, built_->graph.node_count, docs));
    // Without a record the copy has no committed one, and an apply that has a BM25 verdict to
    // store must then fail. The tables below use this for their error cases.
    if (tier_record) write_tier_record_fixture(gen, *tier_record);
    return index;
  }

  static inline BuiltGeneration* built_ = nullptr;
};

// The phrase-query tally: one tie whose reciprocal rank both sides share.
FeatureTally tie_of(double rr) {
  // Wins, losses and verdict stay at their defaults: a query both sides answer alike decides
  // nothing, whether it scores 1.0 or 0.0.
  FeatureTally t;
  t.queries = 1;
  t.meanOff = rr;
  t.meanOn = rr;
  return t;
}

// Runs the whole tuning for each case and compares the index directory before and after. Cases
// with apply set are held to the same check, because they either reach no verdict or fail before a
// write.
TEST_F(IndexTune, RunTable) {
  Watchdog watchdog("tuning run table");
  std::string sixty_five_phrases;
  // Joins "p0" to "p64" with AND, which makes 65 quoted phrases, one more than a conjunction
  // accepts.
  for (int i = 0; i < 65; ++i) sixty_five_phrases += (i ? " AND \"p" : "\"p") + std::to_string(i) + "\"";
  struct Case {
    const char* name;
    std::vector<TuneQuery> queries;
    uint64_t k = 10;
    bool apply = false;
    // Whether tune_index puts a tier record into this case's copy.
    bool tier_record = true;
    // The report, or the error text.
    std::function<void(const TuneReport&)> check;
    // When this is set the run must fail with exactly this message, and check may be null because
    // it is not called.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no labelled entries, with apply",
       {{"frobnicate quux", std::nullopt}, {"audit_trail", std::nullopt}},
       10,
       true,
       true,
       [](const TuneReport& r) { EXPECT_EQ(r, TuneReport{}); }},
      {"no entries at all", {}, 10, true, true, [](const TuneReport& r) { EXPECT_EQ(r, TuneReport{}); }},
      {"without encoder the BM25 tally counts every labelled query",
       bm25_queries(),
       10,
       false,
       true,
       [](const TuneReport& r) {
         // The unlabelled fourth query is left out of both counts.
         EXPECT_EQ(r.labelled, 3u);
         EXPECT_EQ(r.bm25.queries, 3u);
         EXPECT_EQ(r.bm25.meanOn, 1.0);
         // With BM25 on, all three expected answers come first. With it off, the two secret
         // queries put their answers lower and audit_trail is a tie, hence two wins and no loss.
         EXPECT_LT(r.bm25.meanOff, r.bm25.meanOn);
         EXPECT_EQ(r.bm25.wins, 2u);
         EXPECT_EQ(r.bm25.losses, 0u);
         EXPECT_EQ(r.bm25.verdict, true);
         EXPECT_EQ(r.reranker, FeatureTally{});
         EXPECT_EQ(r.dense, FeatureTally{});
         EXPECT_FALSE(r.encoderPresent);
         EXPECT_FALSE(r.densePresent);
         EXPECT_FALSE(r.wroteEncoder || r.wroteBm25 || r.wroteDense);
       }},
      {"k = 0 behaves as k = 1: the decoy leads the off ranking of one hit",
       bm25_queries(),
       0,
       false,
       true,
       [](const TuneReport& r) {
         EXPECT_EQ(r.bm25.queries, 3u);
         // One hit is looked at per ranking. With BM25 off the decoy takes it for both secret
         // queries, which score 0, and audit_trail scores 1, so the mean is (0 + 0 + 1) / 3.
         EXPECT_EQ(r.bm25.meanOff, 1.0 / 3.0);
         EXPECT_EQ(r.bm25.meanOn, 1.0);
         EXPECT_EQ(r.bm25.wins, 2u);
       }},
      {"a query of quoted phrases is a tie",
       {{"\"tally\" AND \"ledger\"", "tally_ledger"}},
       10,
       true,
       true,
       [](const TuneReport& r) {
         // The query counts as labelled and enters the BM25 tally, but both sides have the same
         // ranking. A tie gives no verdict, so nothing is written although apply is set.
         EXPECT_EQ(r.labelled, 1u);
         EXPECT_EQ(r.bm25, tie_of(1.0));
         EXPECT_EQ(r.dense, FeatureTally{});
         EXPECT_FALSE(r.wroteBm25);
       }},
      {"a tie the conjunction does not answer",
       {{"\"tally\" AND \"invoice\"", "tally_ledger"}},
       10,
       false,
       true,
       [](const TuneReport& r) { EXPECT_EQ(r.bm25, tie_of(0.0)); }},
      {"apply with a BM25 verdict and no tier record",
       bm25_queries(),
       10,
       true,
       false,
       nullptr,
       "no committed tier record — build/warm the index first"},
      {"a query of 65 phrases",
       {{"frobnicate quux", "tally_ledger"}, {sixty_five_phrases, "p1"}},
       10,
       false,
       true,
       nullptr,
       "query \"" + [&] {
         // The message quotes the query with its inner quotes escaped, so the expected text puts a
         // backslash before each one. The labelled query ahead of it in the case is valid, yet the
         // run as a whole must still fail.
         std::string q;
         for (char c : sixty_five_phrases) q += c == '"' ? std::string("\\\"") : std::string(1, c);
         return q;
       }() + "\": conjunction supports at most 64 phrases (support-mask width)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree root;
    const std::string index =
        tune_index(root, "index" + std::to_string(n++),
                   c.tier_record ? std::optional<ModelTierRecord>(lexical_tier_record()) : std::nullopt);
    const std::map<std::string, std::string> before = snapshot(index);
    Result<TuneReport> report = run_index_tune(index, c.queries, c.k, c.apply);
    if (c.error.empty()) {
      ASSERT_TRUE(report) << report.error().message;
      c.check(*report);
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().message, c.error);
    }
    // Stands outside the branch so that a failed run is checked for writes too.
    EXPECT_EQ(snapshot(index), before) << "nothing is written";
  }
  // k = 0 and k = 1 give one report; the largest k sizes nothing and, on a
  // tree of fewer nodes than 10, ranks as 10 does.
  TempTree root;
  const std::string index = tune_index(root, "index");
  // With fewer than ten nodes neither k = 10 nor the largest k cuts a ranking short, which is what
  // makes the two reports equal. If the tree grows past that, the last comparison no longer has to
  // hold.
  ASSERT_LT(built_->graph.node_count, 10u);
  const std::vector<TuneQuery> queries = bm25_queries();
  Result<TuneReport> k0 = run_index_tune(index, queries, 0, false);
  Result<TuneReport> k1 = run_index_tune(index, queries, 1, false);
  Result<TuneReport> k10 = run_index_tune(index, queries, 10, false);
  Result<TuneReport> k_max = run_index_tune(index, queries, std::numeric_limits<uint64_t>::max(), false);
  ASSERT_TRUE(k0 && k1 && k10 && k_max);
  EXPECT_EQ(*k0, *k1);
  EXPECT_EQ(*k_max, *k10);
}

TEST_F(IndexTune, OpenErrorIsTheRunsError) {
  // The run must pass on the open error unchanged. The expected message is taken from opening the
  // same path directly, so rewording it does not break this test.
  TempTree root;
  const std::string missing = root / "no-index";
  Result<TuneReport> report = run_index_tune(missing, bm25_queries(), 10, true);
  ASSERT_FALSE(report);
  Result<std::shared_ptr<const Searcher>> open = open_generation_for_search(missing);
  ASSERT_FALSE(open);
  EXPECT_EQ(report.error().message, open.error().message);
}

// A report that has measured everything, for the apply steps.
TuneReport measured_report() {
  // There is no verdict yet, so applying this report as it stands writes nothing; each case sets
  // the verdicts it needs. The four queries reappear in the note stored with the tier record.
  TuneReport r;
  r.labelled = 4;
  r.bm25.queries = 4;
  return r;
}

// Feeds hand-made reports to the apply step, without running a search. Its order is encoder.dir,
// then the tier record, then dense.channel. A failing step ends the run, and what earlier steps
// wrote stays in place and stays recorded in the report.
TEST_F(IndexTune, ApplyTable) {
  // What stands on disk before the apply: the index's own encoder.dir, the per-user file, or an
  // obstacle where a temporary file would go.
  enum class Setup {
    None,
    OwnEncoderDir,
    OwnOff,
    OwnLink,
    OwnHuge,
    OwnNotUtf8,
    PerUser,
    PerUserNotUtf8,
    BlockEncoderTmp,
    BlockTierTmp,
    BlockDenseTmp
  };
  struct Case {
    const char* name;
    std::function<void(TuneReport&)> report;
    std::vector<Setup> setup;
    bool tier_record = true;
    std::map<std::string, std::string> written;  // index-relative file -> content; others unchanged
    // The values apply must leave in the report's three wrote fields; none means that step wrote
    // nothing.
    std::optional<std::string> wrote_encoder;
    std::optional<bool> wrote_bm25;
    std::optional<bool> wrote_dense;
    // A text ending in ": " is matched as a prefix, because the system's own error text follows it
    // and is not fixed here.
    std::string error;
  };
  // Makes a report edit for a case. The inner lambda captures by value because it is called long
  // after this call has returned. Passing false for present gives a verdict for a reranker that
  // was not measured, which apply must ignore.
  auto reranker = [](std::optional<bool> v, bool present = true) {
    return [v, present](TuneReport& r) {
      r.encoderPresent = present;
      r.reranker.queries = 4;
      r.reranker.verdict = v;
    };
  };
  auto dense = [](std::optional<bool> v, bool present = true) {
    return [v, present](TuneReport& r) {
      r.densePresent = present;
      r.dense.queries = 4;
      r.dense.verdict = v;
    };
  };
  // A false reranker verdict writes "off" over whatever is there. A true one looks for a directory
  // to keep: the index's own first, then the per-user one, and with neither it writes nothing. An
  // own file that says "off", is a link, is too large or is not UTF-8 counts as having no
  // directory.
  const std::vector<Case> cases = {
      {"reranker false writes off", reranker(false), {}, true, {{"encoder.dir", "off\n"}}, "off"},
      {"reranker false over the index's own directory",
       reranker(false),
       {Setup::OwnEncoderDir},
       true,
       {{"encoder.dir", "off\n"}},
       "off"},
      {"reranker true keeps the index's own directory, trimmed",
       reranker(true),
       {Setup::OwnEncoderDir, Setup::PerUser},
       true,
       {{"encoder.dir", "/models/own dir\n"}},
       "/models/own dir"},
      {"reranker true over an index switched off takes the per-user enable",
       reranker(true),
       {Setup::OwnOff, Setup::PerUser},
       true,
       {{"encoder.dir", "/home/u/.tembic/models/coderankembed-f16\n"}},
       "/home/u/.tembic/models/coderankembed-f16"},
      {"reranker true without the index's own directory takes the per-user enable",
       reranker(true),
       {Setup::PerUser},
       true,
       {{"encoder.dir", "/home/u/.tembic/models/coderankembed-f16\n"}},
       "/home/u/.tembic/models/coderankembed-f16"},
      {"the index's own file through a link is not read",
       reranker(true),
       {Setup::OwnLink, Setup::PerUser},
       true,
       {{"encoder.dir", "/home/u/.tembic/models/coderankembed-f16\n"}},
       "/home/u/.tembic/models/coderankembed-f16"},
      {"an oversized own file is not read",
       reranker(true),
       {Setup::OwnHuge, Setup::PerUser},
       true,
       {{"encoder.dir", "/home/u/.tembic/models/coderankembed-f16\n"}},
       "/home/u/.tembic/models/coderankembed-f16"},
      // The search reads neither (configured_encoder_dir), so neither is kept.
      {"an own file that is not UTF-8 is not read",
       reranker(true),
       {Setup::OwnNotUtf8, Setup::PerUser},
       true,
       {{"encoder.dir", "/home/u/.tembic/models/coderankembed-f16\n"}},
       "/home/u/.tembic/models/coderankembed-f16"},
      {"a per-user file that is not UTF-8 keeps nothing", reranker(true), {Setup::PerUserNotUtf8}, true, {}},
      {"reranker true with nothing to keep writes nothing", reranker(true), {}, true, {}},
      {"a reranker verdict without a measured reranker", reranker(false, false), {}, true, {}},
      {"no reranker verdict", reranker(std::nullopt), {}, true, {}},
      {"dense true writes on", dense(true), {}, true, {{"dense.channel", "on\n"}}, std::nullopt, std::nullopt, true},
      {"dense false writes off",
       dense(false),
       {},
       true,
       {{"dense.channel", "off\n"}},
       std::nullopt,
       std::nullopt,
       false},
      {"a dense verdict without a measured dense channel", dense(true, false), {}, true, {}},
      {"BM25 true rewrites the tier record",
       [](TuneReport& r) {
         // Together with the four queries of measured_report and a meanOff left at 0, these values
         // give the "4 queries, mean RR 0.000→1.000, 2W/0L" in the expected record.
         r.bm25.wins = 2;
         r.bm25.meanOn = 1;
         r.bm25.verdict = true;
       },
       {},
       true,
       {{"GEN/ann.model.json",
         "{\"model_id\":\"lexical-hash\",\"dim\":256,\"normalization\":\"l2\",\"version\":2,\"learned\":false,"
         "\"tier\":\"lexical\",\"weights_hash\":null,\"retrofit\":\"none\",\"train_kinds\":\"all\","
         "\"bm25\":true,\"bm25_gate\":\"manual: tembic tune (bm25: 4 queries, mean RR 0.000→1.000, 2W/0L)\"}\n"}},
       std::nullopt,
       true},
      {"every step in order, the BM25 failure after encoder.dir",
       [&](TuneReport& r) {
         reranker(false)(r);
         dense(true)(r);
         // A false verdict has to be recorded just like a true one, so it fails as well without a
         // tier record. The dense step comes later and is not reached, which is why dense.channel
         // is missing from the expected files.
         r.bm25.verdict = false;
       },
       {},
       false,
       {{"encoder.dir", "off\n"}},
       "off",
       std::nullopt,
       std::nullopt,
       "no committed tier record — build/warm the index first"},
      {"encoder.dir cannot be written",
       [&](TuneReport& r) {
         // Both verdicts call for a write, but the encoder step fails first, so the case expects
         // no change at all.
         reranker(false)(r);
         dense(true)(r);
       },
       {Setup::BlockEncoderTmp},
       true,
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "writing encoder.dir: "},
      {"the tier record cannot be rewritten",
       [&](TuneReport& r) {
         // The dense verdict is there to show that its step does not run once the tier record has
         // failed.
         dense(true)(r);
         r.bm25.verdict = true;
       },
       {Setup::BlockTierTmp},
       true,
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "rewriting tier record: "},
      {"dense.channel cannot be written",
       [&](TuneReport& r) {
         // With no BM25 verdict the middle step is skipped; "off" is already in encoder.dir when
         // the dense step fails, and it is not rolled back.
         reranker(false)(r);
         dense(false)(r);
       },
       {Setup::BlockDenseTmp},
       true,
       {{"encoder.dir", "off\n"}},
       "off",
       std::nullopt,
       std::nullopt,
       "writing dense.channel: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree root;
    const std::string index =
        tune_index(root, "index" + std::to_string(n++),
                   c.tier_record ? std::optional<ModelTierRecord>(lexical_tier_record()) : std::nullopt);
    const std::string gen = current_generation_dir(index);
    // The generation's path without the index path and its slash, which is the form the snapshot
    // keys have.
    const std::string gen_rel = gen.substr(index.size() + 1);
    std::optional<std::string> per_user;
    for (Setup s : c.setup) {
      switch (s) {
        case Setup::None:
          break;
        case Setup::OwnEncoderDir:
          // The blanks around the path must be trimmed and the one inside it kept, giving
          // "/models/own dir".
          put_old(path_join(index, "encoder.dir"), " \t/models/own dir \n\n");
          break;
        case Setup::OwnOff:
          put_old(path_join(index, "encoder.dir"), "off\n");
          break;
        case Setup::OwnLink:
          // The link's target lies beside the index and not in it, so the snapshot holds the link
          // alone.
          put_old(root / "elsewhere", "/models/linked\n");
          ASSERT_EQ(::symlink((root / "elsewhere").c_str(), path_join(index, "encoder.dir").c_str()), 0);
          break;
        case Setup::OwnHuge:
          put_old(path_join(index, "encoder.dir"), "/models/" + std::string(70000, 'x') + "\n");
          break;
        case Setup::OwnNotUtf8:
          // The byte 0xFF occurs nowhere in valid UTF-8.
          put_old(path_join(index, "encoder.dir"), "/models/own \xff dir\n");
          break;
        case Setup::PerUser:
          per_user = root / "home/.tembic/encoder.dir";
          put_old(*per_user, "\n  /home/u/.tembic/models/coderankembed-f16\n");
          break;
        case Setup::PerUserNotUtf8:
          per_user = root / "home/.tembic/encoder.dir";
          // 0xC3 opens a two-byte sequence, and the newline after it cannot complete one.
          put_old(*per_user, "/home/u/.tembic/models/\xc3\n");
          break;
        case Setup::BlockEncoderTmp:
          // A directory that is not empty stands at the temporary file's name. It cannot be opened
          // for writing, unlinked or replaced by a file, so the write fails whatever rights the
          // test runs with. The two cases below block their files in the same way.
          ASSERT_TRUE(make_dirs(path_join(index, "encoder.dir.tmp/x")));
          break;
        case Setup::BlockTierTmp:
          ASSERT_TRUE(make_dirs(path_join(gen, "ann.model.json.tmp/x")));
          break;
        case Setup::BlockDenseTmp:
          ASSERT_TRUE(make_dirs(path_join(index, "dense.channel.tmp/x")));
          break;
      }
    }
    if (!per_user) per_user = root / "home/.tembic/encoder.dir";  // a file that is not there
    // Taken after the setup, so the planted files and obstacles are part of the expected state.
    // With the case's files laid over it, the final comparison catches a wrong content, an
    // unexpected change elsewhere and a leftover temporary file alike.
    std::map<std::string, std::string> expected = snapshot(index);
    for (const auto& [rel, text] : c.written) {
      // Cutting three characters drops "GEN" and keeps the slash, so "GEN/ann.model.json" becomes
      // the same file under the real generation name, which the table cannot know.
      const std::string name = rel.starts_with("GEN/") ? gen_rel + rel.substr(3) : rel;
      expected[name] = text;
    }
    TuneReport report = measured_report();
    c.report(report);
    // Copied after the case's edits and before the apply, so the comparison below lets apply
    // change the wrote fields and nothing else.
    TuneReport want = report;
    want.wroteEncoder = c.wrote_encoder;
    want.wroteBm25 = c.wrote_bm25;
    want.wroteDense = c.wrote_dense;
    Status<> applied = apply_tune_verdicts(index, report, per_user);
    if (c.error.empty()) {
      EXPECT_TRUE(applied) << applied.error().message;
    } else {
      ASSERT_FALSE(applied);
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(applied.error().message.starts_with(c.error)) << applied.error().message;
        EXPECT_GT(applied.error().message.size(), c.error.size()) << "the system error follows";
      } else {
        EXPECT_EQ(applied.error().message, c.error);
      }
    }
    // Checked after a failure too: the report must then name exactly the steps that were
    // completed.
    EXPECT_EQ(report, want);
    EXPECT_EQ(snapshot(index), expected);
  }
}

// A labelled query the rerank ranks better than fusion on `index`: the
// first query and node name whose expected hit the reranked order puts
// earlier than the fused one.
std::optional<TuneQuery> query_the_rerank_helps(const std::string& index) {
  auto searcher = open_generation_for_search(index);
  if (!searcher) return std::nullopt;
  for (const char* query : {"tally ledger", "render invoice", "audit trail", "frobnicate total", "zeppelin widget"}) {
    // Searches ten deep, as the tuning run that uses the result does, so an improvement found here
    // shows up as a win there. No reranked order means no encoder is in use, and trying further
    // queries would not help.
    auto ranked = run_index_search_ranked(**searcher, query, 10, SearchFilter{});
    if (!ranked || !ranked->reranked) return std::nullopt;
    // Each fused hit is tried in turn as the expected answer, so the fused rank is above zero and
    // the comparison is between two real positions.
    for (const SearchHit& hit : ranked->fused) {
      const std::string expected = full_lower_text(hit.node.name);
      if (reciprocal_rank(*ranked->reranked, expected) > reciprocal_rank(ranked->fused, expected))
        return TuneQuery{query, hit.node.name};
    }
  }
  return std::nullopt;
}

// An index whose encoder is the user's enable: tuning measures the
// reranker on every free-text query (a conjunction has no reranked order),
// and a true verdict with apply writes the user's trimmed enable into the
// index's own "encoder.dir".
TEST_F(IndexTune, TheUsersEncoderIsMeasuredAndKeptByApply) {
  Watchdog watchdog("tuning with an encoder");
  TempTree root, model, home;
  // Points the per-user settings at an empty temporary directory, so the encoder comes from the
  // file written below and not from the home of whoever runs the test.
  ScopedEnv home_env("TEMBIC_HOME", home.root().c_str());
  write_small_dir(model, small_config(), small_weights());
  home.write("encoder.dir", "\n  " + model.root() + " \t\n");
  const std::string index = tune_index(root, "index");
  // Which hit the tiny encoder moves up is looked up rather than written down, so the test does
  // not rest on one particular ranking.
  const std::optional<TuneQuery> helped = query_the_rerank_helps(index);
  ASSERT_TRUE(helped) << "the tiny encoder moves no hit up on this tree";
  const std::vector<TuneQuery> queries = {*helped, {"\"tally\" AND \"ledger\"", "tally_ledger"}};
  Result<TuneReport> measured = run_index_tune(index, queries, 10, false);
  ASSERT_TRUE(measured) << measured.error().message;
  EXPECT_TRUE(measured->encoderPresent);
  // Two queries are labelled, but the conjunction is left out of this tally.
  EXPECT_EQ(measured->reranker.queries, 1u);
  EXPECT_EQ(measured->reranker.wins, 1u);
  EXPECT_EQ(measured->reranker.verdict, true);
  EXPECT_FALSE(measured->densePresent) << "the index has no dense rows";
  EXPECT_EQ(measured->dense, FeatureTally{});
  // Without apply, a true verdict must leave the index as it was.
  EXPECT_FALSE(measured->wroteEncoder);
  EXPECT_EQ(entry_type(path_join(index, "encoder.dir")), EntryType::Missing);

  Result<TuneReport> applied = run_index_tune(index, queries, 10, true);
  ASSERT_TRUE(applied) << applied.error().message;
  // The second run opens the same index and must measure the same before it writes.
  EXPECT_EQ(applied->reranker, measured->reranker);
  EXPECT_EQ(applied->wroteEncoder, model.root());
  EXPECT_EQ(read_text(path_join(index, "encoder.dir")), model.root() + "\n");
}

// With dense rows for the generation the dense channel is measured on
// every labelled query, whatever "dense.channel" says; without an encoder
// neither the reranker nor the dense channel is.
TEST_F(IndexTune, DenseRowsAreMeasuredWhateverTheirSwitch) {
  Watchdog watchdog("tuning the dense channel");
  TempTree root, model, home;
  ScopedEnv home_env("TEMBIC_HOME", home.root().c_str());
  write_small_dir(model, small_config(), small_weights());
  // Opened for the digest of its weights, which goes into the fill record and names the encoder
  // the rows belong to.
  auto opened = open_encoder_dir(model.root(), identify_encoder_weights);
  ASSERT_TRUE(opened);
  const std::vector<TuneQuery> queries = {
      {"frobnicate quux", "tally_ledger"},
      {"zeppelin marmot", "render_invoice"},
      {"\"audit\" AND \"trail\"", "audit_trail"}};
  std::map<std::string, TuneReport> reports;
  for (const char* setting : {"dense.channel off", "dense.channel on", "no encoder"}) {
    SCOPED_TRACE(setting);
    const std::string index = tune_index(root, std::string("index ") + setting);
    const std::string gen = current_generation_dir(index);
    const uint64_t rows = built_->graph.node_count;
    std::vector<uint64_t> ids(rows);
    // Row i belongs to node i, so every node has a vector.
    for (uint64_t i = 0; i < rows; ++i) ids[i] = i;
    // Seeded anew for each setting, so all three indexes get the same vectors. The comparison of
    // the "off" and "on" tallies below depends on it.
    std::mt19937 rng(3);
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.dense"),
                                  dense_rows_bytes(dense_rows_from(built_->stamp, kSmallD, ids,
                                                                   random_floats(rng, rows * kSmallD)))));
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.dense.json"),
                                  dense_fill_record_json(built_->stamp, rows, (*opened)->weights_digest)));
    // This setting finds no encoder anywhere: the index gets no encoder.dir, and the home
    // directory set above is empty.
    if (std::string(setting) != "no encoder") {
      ASSERT_TRUE(write_file_atomic(path_join(index, "encoder.dir"), model.root()));
    }
    ASSERT_TRUE(write_file_atomic(path_join(index, "dense.channel"),
                                  std::string(setting) == "dense.channel on" ? "on\n" : "off\n"));
    auto searcher = open_generation_for_search(index);
    ASSERT_TRUE(searcher);
    // The rows are loaded with the channel switched off as well, which is what lets tuning measure
    // it. They are absent when there is no encoder to embed a query with.
    ASSERT_EQ((*searcher)->dense.dense_matrix.has_value(), std::string(setting) != "no encoder");
    Result<TuneReport> report = run_index_tune(index, queries, 10, false);
    ASSERT_TRUE(report) << report.error().message;
    reports[setting] = *report;
  }
  for (const char* setting : {"dense.channel off", "dense.channel on"}) {
    SCOPED_TRACE(setting);
    const TuneReport& r = reports[setting];
    EXPECT_TRUE(r.densePresent);
    // The conjunction counts here, unlike in the reranker's tally, so the two differ by one.
    EXPECT_EQ(r.dense.queries, 3u);
    EXPECT_TRUE(r.encoderPresent);
    EXPECT_EQ(r.reranker.queries, 2u) << "the conjunction has no reranked order";
  }
  EXPECT_EQ(reports["dense.channel off"].dense, reports["dense.channel on"].dense);
  const TuneReport& none = reports["no encoder"];
  EXPECT_FALSE(none.densePresent || none.encoderPresent);
  EXPECT_EQ(none.dense, FeatureTally{});
  EXPECT_EQ(none.reranker, FeatureTally{});
  // BM25 needs no encoder, so its tally is still complete.
  EXPECT_EQ(none.bm25.queries, 3u);
}

TEST_F(IndexTune, RewrittenTierRecordKeepsCraftedTexts) {
  TempTree root;
  ModelTierRecord crafted = lexical_tier_record();
  // Left unescaped, the quotes would end the JSON string early and add a second "dim" field; the
  // backslash and the raw newline would also break the record.
  crafted.model_id = "lex\",\"dim\":1,\"x\":\"\\\n\xC3\x84quivalent";
  crafted.note = "n\",\"bm25\":false,\"note\":\"\\u0022\n\xC3\xB6\xE2\x86\x92\xF0\x9F\x98\x80";
  // Ends in a backslash, which would escape the closing quote if written as it is.
  crafted.retrofit = "r\"\\";
  crafted.train_kinds = "\xC3\xA9t\xC3\xA9";
  // Both 64-bit halves have leading zeros, so losing the padding of the lower half would change
  // the value that is read back.
  crafted.weights_hash = (static_cast<unsigned __int128>(0x0123) << 64) | 0xabcdefu;
  const std::string index = tune_index(root, "index", crafted);
  const std::string gen = current_generation_dir(index);
  TuneReport report = measured_report();
  report.bm25 = FeatureTally{12, 0.41234, 0.45, 3, 1, true};
  ASSERT_TRUE(apply_tune_verdicts(index, report, std::nullopt));
  EXPECT_EQ(report.wroteBm25, true);
  const std::string text = read_text(path_join(gen, "ann.model.json"));
  EXPECT_TRUE(text.starts_with("{\"model_id\":")) << text;
  // The crafted texts contain newlines, so a single newline at the very end shows that they were
  // written escaped.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
  EXPECT_NE(text.find(",\"bm25\":true,\"bm25_gate\":\"manual: tembic tune (bm25: 12 queries, mean RR "
                      "0.412→0.450, 3W/1L)\",\"note\":"),
            std::string::npos)
      << text;
  std::optional<ModelTierRecord> back = read_ann_model_json(gen);
  ASSERT_TRUE(back) << text;
  // Reading the record back must give the crafted one with its BM25 switch changed; every other
  // field survives the rewrite.
  ModelTierRecord want = crafted;
  want.bm25 = true;
  EXPECT_EQ(*back, want);
  EXPECT_EQ(entry_type(path_join(gen, "ann.model.json.tmp")), EntryType::Missing);
}

// Looks for the per-channel rank that an explained result shows when BM25 took part, so callers
// have to search with explain on.
bool shows_bm25_rank(const std::string& lines) { return lines.find("bm25#") != std::string::npos; }

TEST_F(IndexTune, ApplyReachesTheNextSearchOfTheProcess) {
  Watchdog watchdog("tuning apply then search");
  TempTree root;
  const std::string index = tune_index(root, "index");
  Result<std::string> before = run_index_search(index, "frobnicate quux", 10, true);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_FALSE(shows_bm25_rank(*before)) << *before;
  // Held across the apply to show that rewriting the switches does not alter a Searcher somebody
  // is already using.
  Result<std::shared_ptr<const Searcher>> held = open_generation_for_search(index);
  ASSERT_TRUE(held);
  EXPECT_FALSE((*held)->bm25_enabled);

  Result<TuneReport> report = run_index_tune(index, bm25_queries(), 10, true);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->wroteBm25, true);
  EXPECT_FALSE(report->wroteEncoder);
  EXPECT_FALSE(report->wroteDense);

  Result<std::string> after = run_index_search(index, "frobnicate quux", 10, true);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(shows_bm25_rank(*after)) << *after;
  // Looks at the first line alone: with BM25 on, the answer has to lead the ranking, ahead of the
  // decoy.
  EXPECT_NE(after->substr(0, after->find('\n')).find("  tally_ledger [Function] "), std::string::npos) << *after;
  // The holder keeps the Searcher it had.
  EXPECT_FALSE((*held)->bm25_enabled);
  // A new open must read the new record; getting the cached Searcher again would still show BM25
  // off.
  Result<std::shared_ptr<const Searcher>> reopened = open_generation_for_search(index);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->bm25_enabled);
}

TEST_F(IndexTune, DroppingAnIndexLeavesOtherIndexesCached) {
  TempTree root;
  const std::string a = tune_index(root, "a"), b = tune_index(root, "b");
  const std::string a_gen = current_generation_dir(a);
  Result<std::shared_ptr<const Searcher>> a1 = open_generation_for_search(a);
  Result<std::shared_ptr<const Searcher>> a_gen1 = open_generation_for_search(a_gen);  // its own entry
  Result<std::shared_ptr<const Searcher>> b1 = open_generation_for_search(b);
  ASSERT_TRUE(a1 && a_gen1 && b1);
  ASSERT_EQ(open_generation_for_search(a)->get(), a1->get()) << "served from the cache";

  // Dropping by the index path must also drop the entry that was opened through the path of its
  // generation.
  drop_open_index_entries(a);
  Result<std::shared_ptr<const Searcher>> a2 = open_generation_for_search(a);
  Result<std::shared_ptr<const Searcher>> a_gen2 = open_generation_for_search(a_gen);
  Result<std::shared_ptr<const Searcher>> b2 = open_generation_for_search(b);
  ASSERT_TRUE(a2 && a_gen2 && b2);
  // The old Searchers are still held, so a new one cannot land at a freed address, and different
  // pointers do prove a fresh open.
  EXPECT_NE(a2->get(), a1->get());
  EXPECT_NE(a_gen2->get(), a_gen1->get());
  EXPECT_EQ(b2->get(), b1->get());
  // What the holders kept still answers.
  EXPECT_EQ((*a1)->graph.node_count, (*a2)->graph.node_count);
}

}  // namespace
}  // namespace tembic
