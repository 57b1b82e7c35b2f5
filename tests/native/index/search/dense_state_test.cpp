// The dense-channel state of an opened generation: which encoder directory
// the index and the user name, why a named encoder does not open (texts in
// full), which dense rows it accepts for the generation, the dense-channel
// switch and the crossover of the calibration record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ann/dense_files_writer.h"
#include "ann/encoder/tiny_encoder_dir.h"
#include "base/atomic_file.h"
#include "index/search/search_fixtures.h"
#include "index/search/searcher.h"
#include "index/search/single_query.h"
#include "ann/encoder/embed_text.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Adds nothing to its base class. The tests here write switches, records and rows only into fresh
// copies of the built index, so one test's changes do not reach the next.
class DenseStateTest : public BuiltTreeSuite {};

// What an opened copy of the built index holds of the encoder.
struct EncoderOutcome {
  bool encoder = false;
  std::optional<std::string> status;
};

struct EncoderCase {
  const char* name;
  // Without a value the file is not written at all, which is a different case from a file holding
  // only white space.
  std::optional<std::string> index_switch;  // "encoder.dir" of the index; "{D}" stands for the directory
  std::optional<std::string> user_switch;   // the user's "encoder.dir"
  // Edits the small encoder's config.json before it is written, so a case can break one setting
  // and leave the rest valid.
  std::function<void(json&)> config_change;
  std::optional<std::string> status;  // "{D}" stands for the directory
  bool encoder;
};

std::string with_dir(std::string text, const std::string& dir) {
  // Each round searches from the start again until no "{D}" is left, so the directory itself must
  // not contain that text or the loop would not end. Text without the marker comes back unchanged.
  for (size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, dir);
  return text;
}

TEST_F(DenseStateTest, EncoderSwitchesAndOpeningFailures) {
  auto same = [](json&) {};
  // The returned function outlives this call, so it holds the value as a copy; the key is copied
  // only as a pointer and has to be a string literal.
  auto set = [](const char* key, json value) { return [key, value](json& c) { c[key] = value; }; };
  const std::string disabled = "encoder disabled: config.json: ";
  // Three outcomes are told apart. "off" ends the search even with a valid user file, a blank
  // index file passes the choice on to the user's, and a named directory that fails to open leaves
  // a status. The causal cases show that the boolean true is refused while the string "true" is
  // not.
  const std::vector<EncoderCase> cases = {
      {"no switch anywhere", std::nullopt, std::nullopt, same, std::nullopt, false},
      {"the index names the directory", "{D}\n", std::nullopt, same, std::nullopt, true},
      {"off between spaces and a line feed beats a valid user file", " off \n", "{D}\n", same, std::nullopt, false},
      {"white space only falls back to the user file", " \t\n", "{D}\n", same, std::nullopt, true},
      {"a blank user file names nothing", std::nullopt, " \n", same, std::nullopt, false},
      {"wrong model_type", "{D}", std::nullopt, set("model_type", "bert"),
       disabled + "model_type must be \"nomic_bert\" for this implementation ({D})", false},
      {"rotary fraction 0.5", "{D}", std::nullopt, set("rotary_emb_fraction", 0.5),
       disabled + "partial rotary fraction is not reproduced here ({D})", false},
      {"position budget 3", "{D}", std::nullopt, set("max_trained_positions", 3),
       disabled + "degenerate position budget ({D})", false},
      {"causal false passes", "{D}", std::nullopt, set("causal", false), std::nullopt, true},
      {"causal true fails", "{D}", std::nullopt, set("causal", true),
       disabled + "causal=true is not a semantics this implementation reproduces ({D})", false},
      {"causal as a string passes", "{D}", std::nullopt, set("causal", "true"), std::nullopt, true},
      {"a directory that is not there", "{D}/nowhere", std::nullopt, same,
       disabled + "cannot open {D}/nowhere/config.json: No such file or directory ({D}/nowhere)", false},
  };
  for (const EncoderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree root, encoder_dir, home;
    // Points the user's settings at an empty tree, so an encoder.dir in the real home of whoever
    // runs the tests cannot change the outcome.
    ScopedEnv home_env("TEMBIC_HOME", home.root().c_str());
    json config = small_config();
    c.config_change(config);
    write_small_dir(encoder_dir, config, small_weights());
    const std::string index = copy_index(root / "index");
    if (c.index_switch) {
      ASSERT_TRUE(write_file_atomic(path_join(index, "encoder.dir"), with_dir(*c.index_switch, encoder_dir.root())));
    }
    if (c.user_switch) home.write("encoder.dir", with_dir(*c.user_switch, encoder_dir.root()));
    // Loading comes after the files are written, as it is the step that reads them. It has to
    // succeed in every case: an encoder that does not open is reported in the status, not as a
    // failed load.
    auto searcher = load_search_index(current_generation_dir(index), index);
    ASSERT_TRUE(searcher);
    EXPECT_EQ((*searcher)->dense.encoder != nullptr, c.encoder);
    // Comparing optionals also checks for absence, so a status where none is due, such as after
    // "off", fails the case.
    EXPECT_EQ((*searcher)->dense.encoder_status,
              c.status ? std::optional<std::string>(with_dir(*c.status, encoder_dir.root())) : std::nullopt);
    EXPECT_FALSE((*searcher)->dense.dense_enabled) << "no dense rows were written";
  }
}

// The working directory for a scope.
class ScopedCwd {
 public:
  // The working directory belongs to the whole process, so while an object of this class lives,
  // other threads see the change too.
  explicit ScopedCwd(const std::string& dir) {
    char* was = ::getcwd(nullptr, 0);
    // A std::string must not be built from a null pointer, which getcwd returns on failure;
    // freeing null does nothing.
    if (was) was_ = was;
    std::free(was);
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedCwd() { (void)::chdir(was_.c_str()); }

 private:
  std::string was_;
};

// A relative path in the index's "encoder.dir" names a directory of the
// index, never one of the process's working directory.
TEST_F(DenseStateTest, ARelativeEncoderDirIsTakenFromTheIndex) {
  struct Case {
    const char* name;
    const char* index_switch;  // "{D}" stands for the tree holding the index
    const char* model_at;      // where the encoder lies in that tree
    const char* named;         // the directory the switch names, in that tree
    bool encoder;
  };
  // In the third case an encoder does exist under the working directory, so it would open if the
  // path were resolved from there. The expected name is index/enc, where there is nothing.
  const std::vector<Case> cases = {
      {"beside the index", "../enc\n", "enc", "index/../enc", true},
      {"inside the index, between spaces", " models/enc ", "index/models/enc", "index/models/enc", true},
      {"only in the working directory", "enc", "cwd/enc", "index/enc", false},
      {"an absolute path", "{D}/enc", "enc", "enc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree root, home;
    ScopedEnv home_env("TEMBIC_HOME", home.root().c_str());
    const std::string index = copy_index(root / "index");
    const std::string model = c.model_at;
    root.write(model + "/config.json", small_config().dump());
    root.write(model + "/tokenizer.json", small_tokenizer());
    root.write(model + "/model.safetensors", weights_file(small_weights(), false));
    // Made for each case, since the change of directory below needs it even when no model lies
    // there.
    root.mkdir("cwd");
    ASSERT_TRUE(write_file_atomic(path_join(index, "encoder.dir"), with_dir(c.index_switch, root.root())));
    // Declared after root, so it is destroyed first and the process has left the temporary tree
    // before that is removed.
    const ScopedCwd here(root / "cwd");
    // The names are compared as text: the white space around the switch is gone, but
    // "index/../enc" keeps its dots.
    EXPECT_EQ(configured_encoder_dir(index), root / c.named);
    auto searcher = load_search_index(current_generation_dir(index), index);
    ASSERT_TRUE(searcher);
    EXPECT_EQ((*searcher)->dense.encoder != nullptr, c.encoder);
    if (!c.encoder) {
      ASSERT_TRUE((*searcher)->dense.encoder_status);
      // Only the end of the status is checked: it must show the directory resolved against the
      // index, not the bare "enc" from the switch.
      EXPECT_TRUE((*searcher)->dense.encoder_status->ends_with(" (" + (root / c.named) + ")"))
          << *(*searcher)->dense.encoder_status;
    }
  }
}

TEST_F(DenseStateTest, SpecialAndOversizedEncoderFilesGiveAStatusAtOnce) {
  // The FIFOs below have no writer, and a plain blocking open for reading would wait for one. The
  // watchdog is there for such a hang, which no expectation could report.
  Watchdog dog("an encoder directory of special files");
  struct Case {
    const char* name;
    std::function<void(const TempTree&)> damage;
    // When empty, only the fixed prefix and the directory at the end are checked, not the reason
    // between them.
    std::string status;  // "{D}" stands for the directory
  };
  auto fifo = [](const char* file) {
    return [file](const TempTree& d) {
      // mkfifo fails on a name that exists, so the regular file has to go first.
      ASSERT_EQ(::remove(d.path(file).c_str()), 0);
      ASSERT_EQ(::mkfifo(d.path(file).c_str(), 0600), 0);
    };
  };
  const std::vector<Case> cases = {
      {"config.json a FIFO", fifo("config.json"),
       "encoder disabled: config.json: refusing to open {D}/config.json: not a regular file ({D})"},
      {"tokenizer.json a FIFO", fifo("tokenizer.json"),
       "encoder disabled: tokenizer.json: refusing to open {D}/tokenizer.json: not a regular file ({D})"},
      {"model.safetensors a FIFO", fifo("model.safetensors"), ""},
      {"config.json oversized", [](const TempTree& d) { d.write("config.json", std::string(64 << 20, ' ')); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree root, encoder_dir, home;
    ScopedEnv home_env("TEMBIC_HOME", home.root().c_str());
    write_small_dir(encoder_dir, small_config(), small_weights());
    // Damages a directory that was complete a moment ago, so the one replaced file is the sole
    // reason the encoder does not open.
    c.damage(encoder_dir);
    const std::string index = copy_index(root / "index");
    ASSERT_TRUE(write_file_atomic(path_join(index, "encoder.dir"), encoder_dir.root()));
    auto searcher = load_search_index(current_generation_dir(index), index);
    ASSERT_TRUE(searcher);
    EXPECT_EQ((*searcher)->dense.encoder, nullptr);
    ASSERT_TRUE((*searcher)->dense.encoder_status);
    EXPECT_TRUE((*searcher)->dense.encoder_status->starts_with("encoder disabled: ")) << *(*searcher)->dense.encoder_status;
    EXPECT_TRUE((*searcher)->dense.encoder_status->ends_with(" (" + encoder_dir.root() + ")"));
    if (!c.status.empty()) {
      EXPECT_EQ(*(*searcher)->dense.encoder_status, with_dir(c.status, encoder_dir.root()));
    }
  }
  // The index's switch itself a FIFO: not readable, so the user's file decides.
  TempTree root, home;
  ScopedEnv home_env("TEMBIC_HOME", home.root().c_str());
  const std::string index = copy_index(root / "index");
  ASSERT_EQ(::mkfifo(path_join(index, "encoder.dir").c_str(), 0600), 0);
  // With no user file yet, the unreadable switch gives no directory at all. Once the user's file
  // is written, the same index yields its path without the line feed, and /some/model need not
  // exist for that.
  EXPECT_EQ(configured_encoder_dir(index), std::nullopt);
  home.write("encoder.dir", "/some/model\n");
  EXPECT_EQ(configured_encoder_dir(index), "/some/model");
}

// An encoder directory, its opened identity, and a copy of the index with
// dense rows of that encoder for its generation.
struct DenseFixture {
  TempTree root, encoder_dir, home;
  // Members are initialised in declaration order, so home must stay above this one. Destruction
  // runs the other way and ends the override before the tree goes.
  ScopedEnv home_env{"TEMBIC_HOME", home.root().c_str()};
  std::string index, gen;
  unsigned __int128 identity = 0;
  uint64_t stamp = 0;
  uint64_t rows = 0;
};

// The scan tests define a function of the same name and parameters; the unnamed namespace lets
// both be linked into one program.
std::vector<float> random_rows(uint64_t n, uint32_t w, uint32_t seed) {
  std::mt19937 rng(seed);
  return random_floats(rng, n * w);
}

TEST_F(DenseStateTest, DenseRowsAreTakenOnlyForThisGenerationAndEncoder) {
  struct Case {
    const char* name;
    std::function<void(DenseFixture&)> change;
    bool rows;
    // Separate from rows, because switching the channel off leaves accepted rows loaded and only
    // disables their use.
    bool enabled;
  };
  // Takes a function rather than a finished text, because the stamp, row count and identity are
  // known only once a case has filled its fixture.
  auto record = [](std::function<std::string(const DenseFixture&)> text) {
    return [text](DenseFixture& f) { ASSERT_TRUE(write_file_atomic(path_join(f.gen, "ann.dense.json"), text(f))); };
  };
  auto channel = [](const char* text) {
    return [text](DenseFixture& f) { ASSERT_TRUE(write_file_atomic(path_join(f.index, "dense.channel"), text)); };
  };
  // Every entry is one change to a setup that is accepted as it stands. The switch is compared
  // with case: "off" disables the channel and "OFF" does not.
  const std::vector<Case> cases = {
      {"accepted", [](DenseFixture&) {}, true, true},
      {"dense.channel off", channel("off\n"), true, false},
      {"dense.channel OFF", channel("OFF"), true, true},
      {"dense.channel on", channel("on\n"), true, true},
      {"another stamp in the record", record([](const DenseFixture& f) {
         return dense_fill_record_json(f.stamp + 1, f.rows, f.identity);
       }), false, false},
      {"another encoder's identity", record([](const DenseFixture& f) {
         return dense_fill_record_json(f.stamp, f.rows, f.identity + 1);
       }), false, false},
      {"coverage other than the row count", record([](const DenseFixture& f) {
         return dense_fill_record_json(f.stamp, f.rows + 1, f.identity);
       }), false, false},
      {"rerank surface defaulted to the full surface", record([](const DenseFixture& f) {
         std::string t = dense_fill_record_json(f.stamp, f.rows, f.identity);
         // The key is matched with its leading comma, so what remains is still valid JSON. If the
         // record's wording changed, find would return npos and erase would throw, so the case
         // could not pass without removing anything.
         const std::string key = ",\"rerank_surface\":\"name signature basename\"";
         t.erase(t.find(key), key.size());
         return t;
       }), false, false},
      {"one changed byte of tokenizer.json", [](DenseFixture& f) {
         std::string t = small_tokenizer();
         // Puts a space in front of the closing brace: the JSON means the same and the encoder
         // still opens, but the bytes differ, and so must the identity.
         t.back() = ' ';
         f.encoder_dir.write("tokenizer.json", t + "}");
       }, false, false},
      {"rows of another width", [](DenseFixture& f) {
         const std::vector<uint64_t> ids(f.rows, 0);
         // One column more than the encoder's kSmallD, while the record next to the file stays as
         // it was.
         const std::vector<uint8_t> bytes =
             dense_rows_bytes(dense_rows_from(f.stamp, kSmallD + 1, ids, random_rows(f.rows, kSmallD + 1, 3)));
         ASSERT_TRUE(write_file_atomic(path_join(f.gen, "ann.dense"), bytes));
       }, false, false},
      {"rows cut short", [](DenseFixture& f) {
         auto bytes = dense_rows_bytes(dense_rows_from(f.stamp, kSmallD, std::vector<uint64_t>(f.rows, 0),
                                                       random_rows(f.rows, kSmallD, 3)));
         bytes.resize(bytes.size() - 9);
         ASSERT_TRUE(write_file_atomic(path_join(f.gen, "ann.dense"), bytes));
       }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DenseFixture f;
    write_small_dir(f.encoder_dir, small_config(), small_weights());
    auto opened = open_encoder_dir(f.encoder_dir.root(), identify_encoder_weights);
    ASSERT_TRUE(opened);
    // The identity is taken from the directory before the case changes it, so a later edit of an
    // encoder file makes the record stale.
    f.identity = (*opened)->weights_digest;
    f.index = copy_index(f.root / "index");
    f.gen = current_generation_dir(f.index);
    f.stamp = built().stamp;
    f.rows = built().graph.node_count;
    std::vector<uint64_t> ids(f.rows);
    for (uint64_t i = 0; i < f.rows; ++i) ids[i] = i;
    ASSERT_TRUE(write_file_atomic(path_join(f.gen, "ann.dense"),
                                  dense_rows_bytes(dense_rows_from(f.stamp, kSmallD, ids, random_rows(f.rows, kSmallD, 1)))));
    ASSERT_TRUE(write_file_atomic(path_join(f.gen, "ann.dense.json"), dense_fill_record_json(f.stamp, f.rows, f.identity)));
    ASSERT_TRUE(write_file_atomic(path_join(f.index, "encoder.dir"), f.encoder_dir.root() + "\n"));
    // Applied last, over files that are already valid. An ASSERT inside the change returns only
    // from that function, so the wrapper is needed to stop the test here.
    ASSERT_NO_FATAL_FAILURE(c.change(f));
    auto searcher = load_search_index(f.gen, f.index);
    ASSERT_TRUE(searcher);
    // The encoder opens in every case, even the one with the edited tokenizer, so a missing matrix
    // below is due to the rows or their record.
    ASSERT_NE((*searcher)->dense.encoder, nullptr);
    EXPECT_EQ((*searcher)->dense.dense_matrix.has_value(), c.rows);
    EXPECT_EQ((*searcher)->dense.dense_enabled, c.enabled);
    if ((*searcher)->dense.dense_matrix) {
      EXPECT_EQ((*searcher)->dense.dense_matrix->rows, f.rows);
    }
  }
}

// One row holds the tiny model's embedding of the query, the others small
// random values: the query vector comes from the encoder, and that row's node
// leads the dense list and the fused list, its dense slot holding rank 0.
TEST_F(DenseStateTest, TheEncodersQueryVectorFindsItsRow) {
  const std::string query = "find the parser";
  for (const bool channel_on : {true, false}) {
    SCOPED_TRACE(channel_on ? "dense.channel on" : "dense.channel off");
    DenseFixture f;
    write_small_dir(f.encoder_dir, small_config(), small_weights());
    auto opened = open_encoder_dir(f.encoder_dir.root(), identify_encoder_weights);
    ASSERT_TRUE(opened);
    f.identity = (*opened)->weights_digest;
    auto embedded = embed_text(**opened, query);
    ASSERT_TRUE(embedded);
    f.index = copy_index(f.root / "index");
    f.gen = current_generation_dir(f.index);
    f.rows = built().graph.node_count;
    const uint64_t target = f.rows / 2;
    std::vector<uint64_t> ids(f.rows);
    std::vector<float> values = random_rows(f.rows, kSmallD, 5);
    // Shrinks the random rows before the embedding is copied in; doing it afterwards would shrink
    // the target row as well.
    for (float& v : values) v *= 0.05f;
    for (uint64_t i = 0; i < f.rows; ++i) ids[i] = i;
    // Overwrites row target, whose values start at target * kSmallD. The embedding has to be
    // kSmallD long, or it would spill into the next row.
    std::copy(embedded->begin(), embedded->end(), values.begin() + static_cast<std::ptrdiff_t>(target * kSmallD));
    ASSERT_TRUE(write_file_atomic(path_join(f.gen, "ann.dense"),
                                  dense_rows_bytes(dense_rows_from(built().stamp, kSmallD, ids, values))));
    ASSERT_TRUE(write_file_atomic(path_join(f.gen, "ann.dense.json"),
                                  dense_fill_record_json(built().stamp, f.rows, f.identity)));
    ASSERT_TRUE(write_file_atomic(path_join(f.index, "encoder.dir"), f.encoder_dir.root()));
    if (!channel_on) {
      ASSERT_TRUE(write_file_atomic(path_join(f.index, "dense.channel"), "off\n"));
    }
    auto searcher = load_search_index(f.gen, f.index);
    ASSERT_TRUE(searcher);
    const std::optional<std::vector<float>> vector = search_query_vector(**searcher, query);
    auto fused = fuse_free_text(**searcher, query, 5, SearchFilter{});
    ASSERT_TRUE(fused);
    if (!channel_on) {
      EXPECT_FALSE(vector);
      EXPECT_FALSE(fused->query_vector);
      // With the channel off a hit carries three ranks rather than five, so no slot is left for
      // the dense list.
      for (const FusedHit& hit : fused->fused) EXPECT_EQ(hit.ranks.size(), 3u);
      continue;
    }
    ASSERT_TRUE(vector);
    // Exact equality is expected: the same encoder directory embeds the same text in both places.
    EXPECT_EQ(*vector, *embedded);
    ASSERT_FALSE(fused->fused.empty());
    EXPECT_EQ(fused->fused.front().id, target);
    // The size is asserted before slot 4, the dense one, is read. Ranks count from zero, so 0 is
    // the top of that list.
    ASSERT_EQ(fused->fused.front().ranks.size(), 5u);
    EXPECT_EQ(fused->fused.front().ranks[4], 0u);
  }
}

TEST_F(DenseStateTest, CrossoverFromTheCalibrationRecord) {
  const uint64_t nodes = built().graph.node_count;
  // With more than two nodes, the expected answers 1, 2 and nodes are all different, so no case
  // can pass by coincidence.
  ASSERT_GT(nodes, 2u);
  // A valid record is held between 1 and the node count: 0 becomes 1, 2 stays, and nodes + 100
  // becomes nodes. A missing record, one with another stamp, or one with a trailing byte counts as
  // none and gives the node count.
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, nodes},
      {ann_calib_bytes(built().stamp, 0), 1},
      {ann_calib_bytes(built().stamp, 2), 2},
      {ann_calib_bytes(built().stamp, nodes + 100), nodes},
      {ann_calib_bytes(built().stamp + 1, 2), nodes},
      {ann_calib_bytes(built().stamp, 2) + "x", nodes},
  };
  for (const auto& [calib, crossover] : cases) {
    TempTree root;
    const std::string index = copy_index(root / "index");
    const std::string gen = current_generation_dir(index);
    if (calib) {
      ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.calib"), *calib));
    }
    auto searcher = load_search_index(gen, index);
    ASSERT_TRUE(searcher);
    // No trace names the cases here, so the record's size is printed to help tell them apart, with
    // 0 for the case without one.
    EXPECT_EQ((*searcher)->dense.ann_crossover, crossover) << (calib ? calib->size() : 0);
  }
}

}  // namespace
}  // namespace tembic
