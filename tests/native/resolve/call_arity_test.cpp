/*
 * Checks how the number of parameters a definition accepts is read from its signature text, and
 * how a call's argument count then chooses between definitions of one name. The parsing functions
 * are first called directly on signatures from several languages. The fixture then stores such
 * ranges in the candidates of a table, finalizes it and resolves references against it. All
 * definitions are added before the table is finalized, and the same table serves the whole list of
 * calls.
 */
#include "resolve/call_arity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resolve/resolver.h"
#include "resolve_fixtures.h"

namespace tembic {
namespace {

using testing::kClass;
using testing::kMethod;
using testing::TableFixture;

// As the upper end of a range this means no limit, so {1, kAny} takes seven arguments. As the
// count of a call it means the count is not known, and then even {1, 1} fits.
constexpr uint16_t kAny = kArgumentsUnknown;

// A range is the fewest and the most arguments accepted. Defaults and optional markers lower only
// the first number: locate_app has three parameters, one with a default, so {2, 3}. A required
// keyword after the bare star still counts, which gives fetch a minimum of 3, and the comma inside
// its quoted default splits nothing. A list still open at the end of the line tells nothing, hence
// {0, kAny}.
TEST(CallArity, ParameterRanges) {
  struct Case {
    const char* signature;
    // Set for a definition inside a class, where a leading self is not counted: get(self, key,
    // default=None) gives {1, 2}, while get(self, key) without the flag gives {2, 2}. A leading
    // "this" parameter is left out even when the flag is false.
    bool member;
    ParameterRange want;
  } cases[] = {
      {"public String toJson(Object src) {", false, {1, 1}},
      {"public void toJson(Object src, Type typeOfSrc, Appendable writer) throws JsonIOException {", false, {3, 3}},
      {"public <T> T fromJson(String json, Class<T> classOfT, Map<String, List<T>> seen)", false, {3, 3}},
      {"public String join(String first, String... rest)", false, {1, kAny}},
      {"void f()", false, {0, 0}},
      {"public static <TT> TypeAdapterFactory newFactory(", false, {0, kAny}},
      {"def locate_app(module_name, app_name, raise_if_not_found=True):", false, {2, 3}},
      {"def get(self, key, default=None):", true, {1, 2}},
      {"def get(self, key):", false, {2, 2}},
      {"def fetch(path, mode, *, encoding=\"utf-8,\", strict, **extra):", false, {3, kAny}},
      {"def f(a, /, b, *args):", false, {2, kAny}},
      {"def f(a: Dict[str, int] = {}, b: Callable[[int], int] = lambda x: x == 1) -> None:", false, {0, 2}},
      {"function pick(a: any, b?: number): any {", false, {1, 2}},
      {"function on(this: Window, cb: (e: Event) => void, ...more: any[]): void", false, {1, kAny}},
      {"fun newFactory(type: String, adapter: Any = x, vararg rest: Int): Any?", false, {1, kAny}},
      {"public object Make(int a, params object[] rest)", false, {1, kAny}},
      {"public static string Shout(this string s, int times = 2)", false, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(parameter_range(c.signature, c.member), c.want) << c.signature;
  // The kind matters as well as the text: a class gets the default range although its line has a
  // parameter list, and a method drops self although the member flag is false.
  EXPECT_EQ(candidate_parameters(kClass, "class A(int x) {", false), ParameterRange{});
  EXPECT_EQ(candidate_parameters(kMethod, "def m(self, a):", false), (ParameterRange{1, 1}));
  EXPECT_TRUE(range_fits({1, kAny}, 7));
  EXPECT_TRUE(range_fits({1, 1}, kArgumentsUnknown));
  EXPECT_FALSE(range_fits({2, 3}, 1));
  EXPECT_FALSE(range_fits({2, 3}, 4));
}

// Overloads of one name in the file of the call, on a receiver of their
// class, and in another file; each call names its argument count.
class OverloadTable : public ::testing::Test {
 protected:
  // The range is written into the back of the pending list, so this relies on f.def having just
  // put its candidate there. A non-empty owner also sets the member flag for the parser.
  uint64_t def(const std::string& name, const std::string& path, const std::string& signature,
               const std::string& owner = {}, uint8_t kind = testing::kFunction, bool exported = true) {
    const uint64_t node = f.def(name, path, owner, exported, kind);
    Candidate& c = f.table.pending.back().candidate;
    c.params = candidate_parameters(kind, signature, !owner.empty());
    return node;
  }
  // The source is the node that makes the call, which matters when that node is itself an
  // overload. A failed resolution is reported here and replaced by a default outcome, so the
  // caller can go on with its own checks.
  ResolveOutcome resolve(const std::string& name, const std::string& path, uint16_t arguments, uint64_t source = 1,
                         uint8_t mode = 0, const std::string& receiver = {}) {
    ReferenceItem r = f.ref(name, path, mode);
    r.arguments = arguments;
    r.source = source;
    if (!receiver.empty()) {
      r.receiver_id = f.id(receiver);
      r.receiver_origin = 2;
    }
    ResolveScratch scratch;
    auto o = resolve_item(f.in, f.table, r, scratch, nullptr, nullptr);
    EXPECT_TRUE(o);
    return o ? *o : ResolveOutcome{};
  }
  TableFixture f;
};

TEST_F(OverloadTable, ArgumentCountsDecideTies) {
  // The ranges of toJson are {1, 1}, {2, 2}, {3, 3} twice, and {0, kAny} for the line cut after
  // its parenthesis. That last one fits whatever count is asked for, so a call with one argument
  // still has two fitting overloads and is graded a tie.
  const uint64_t one = def("toJson", "p/Json.java", "public String toJson(Object src) {", "Json", kMethod);
  const uint64_t two = def("toJson", "p/Json.java", "public String toJson(Object src, Type t) {", "Json", kMethod);
  const uint64_t app = def("toJson", "p/Json.java", "public void toJson(Object s, Type t, Appendable w) {", "Json",
                           kMethod);
  const uint64_t wri = def("toJson", "p/Json.java", "public void toJson(Object s, Type t, JsonWriter w) {", "Json",
                           kMethod);
  const uint64_t multi = def("toJson", "p/Json.java", "public static <T> T toJson(", "Json", kMethod);
  const uint64_t f1 = def("load", "cli.py", "def load(path):");
  const uint64_t f2 = def("load", "cli.py", "def load(path, mode, **extra):");
  def("pick", "cli.py", "def pick(a: int) -> int: ...");
  def("pick", "cli.py", "def pick(a: str) -> str: ...");
  const uint64_t impl = def("pick", "cli.py", "def pick(a):");
  def("put", "box.ts", "put(a: string): void;", "Box", kMethod);
  const uint64_t ts_impl = def("put", "box.ts", "put(a: string, b?: number): void {", "Box", kMethod);
  f.finalize();
  struct Case {
    const char* what;
    std::string name, path;
    uint16_t arguments;
    uint64_t source;
    uint8_t mode;
    std::string receiver;
    uint64_t target;
    uint8_t reason, grade;
  } cases[] = {
      // The overload of the count ties with the one whose first line holds no parameter list.
      {"same file, one arg", "toJson", "p/Json.java", 1, 1, 0, {}, one, kReasonSameFileTie, kGradeTie},
      {"holder drops out", "toJson", "p/Json.java", 3, app, 0, {}, wri, kReasonSameFileTie, kGradeTie},
      {"receiver, two args", "toJson", "p/User.java", 2, 1, 2, "Json", two, kReasonReceiverTypedTie, kGradeTie},
      {"unknown count stays a tie", "toJson", "p/Json.java", kAny, 1, 0, {}, one, kReasonSameFileTie, kGradeTie},
      {"python, one arg", "load", "cli.py", 1, 1, 0, {}, f1, kReasonSameFile, kGradeExact},
      {"python, keywords", "load", "cli.py", 4, 1, 0, {}, f2, kReasonSameFile, kGradeExact},
      {"python stubs yield", "pick", "cli.py", 1, 1, 0, {}, impl, kReasonSameFileTie, kGradeTie},
      {"ts signature yields", "put", "box.ts", 1, 1, 2, "Box", ts_impl, kReasonReceiverTypedTie, kGradeTie},
      {"ts two args", "put", "box.ts", 2, 1, 2, "Box", ts_impl, kReasonReceiverParamTyped, kGradeReceiverTyped},
  };
  // In the keyword row, four arguments exclude load(path) and leave the {2, kAny} overload alone,
  // so the grade is exact. With two arguments put fits only its {1, 2} implementation, so that tie
  // disappears too.
  for (const Case& c : cases) {
    const ResolveOutcome o = resolve(c.name, c.path, c.arguments, c.source, c.mode, c.receiver);
    EXPECT_EQ(o.resolved, 1u) << c.what;
    EXPECT_EQ(o.target, c.target) << c.what;
    EXPECT_EQ(o.reason, c.reason) << c.what;
    EXPECT_EQ(o.grade, c.grade) << c.what;
  }
  // Nine arguments fit only the overload whose count is not known.
  const ResolveOutcome nine = resolve("toJson", "p/Json.java", 9);
  EXPECT_EQ(nine.target, multi);
  EXPECT_EQ(nine.reason, kReasonSameFile);
  // A count no definition takes leaves the tie as it was, every other an alternate.
  const ResolveOutcome all = resolve("load", "cli.py", 0);
  // Zero fits neither {1, 1} nor {2, kAny}. The total of 2 counts the target together with its one
  // alternate.
  EXPECT_EQ(all.target, f2);
  EXPECT_EQ(all.total, 2u);
  EXPECT_EQ(all.alternate_count, 1);
  EXPECT_EQ(all.alternates[0], f1);
}

}  // namespace
}  // namespace tembic
