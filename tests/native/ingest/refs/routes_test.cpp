// The reference walk: routes and outgoing requests.
#include <gtest/gtest.h>

#include "ingest/walk_fixtures.h"

namespace tembic {
namespace {

using namespace testing_walk;

// The route handler rows: call rows whose span is not a whole call.
std::vector<ReferenceRow> handlers(const WalkResult& r, const std::vector<std::string>& ordinary_calls) {
  // Rows are picked by name, not by span. A case whose handler had the same name as one of its
  // ordinary calls would lose the handler here and fail the count.
  std::vector<ReferenceRow> out;
  for (const auto& row : of_category(r.rows, kCategoryCall))
    if (std::find(ordinary_calls.begin(), ordinary_calls.end(), row.name) == ordinary_calls.end())
      out.push_back(row);
  return out;
}

// The handler is found in different places: the last argument, past middleware such as auth; the
// function below a decorator or attribute; or the name inside a wrapping call, as show in
// get(show). The Rust attribute gives no ordinary call row, so its list is empty.
TEST(ReferenceWalkRoutes, HandlerPlacements) {
  struct Case {
    SupportLang lang;
    std::string text;
    std::vector<std::string> calls;  // the ordinary call rows to leave out
    std::string handler, qualifier, handler_text;
    uint8_t kind;
  } cases[] = {
      {SupportLang::JavaScript, "app.get(\"/users\", auth, listUsers);", {"get"}, "listUsers", "<none>", "listUsers", 0},
      {SupportLang::JavaScript, "app.get(\"/users\", handlers.list);", {"get"}, "list", "handlers", "handlers.list", 3},
      {SupportLang::JavaScript, "bus.on(\"saved\", onSaved);", {"on"}, "onSaved", "<none>", "onSaved", 0},
      {SupportLang::Go, "package p\nfunc f() { router.HandleFunc(\"GET /users\", h) }\n", {"HandleFunc"}, "h",
       "<none>", "h", 0},
      {SupportLang::Python, "@app.get(\"/x\")\ndef handler():\n    pass\n", {"get"}, "handler", "<none>", "handler", 0},
      {SupportLang::Rust, "#[get(\"/x\")]\nfn index() {}\n", {}, "index", "<none>", "index", 0},
      {SupportLang::Rust, "fn m() { r.route(\"/a\", get(show)); }", {"route", "get"}, "show", "<none>", "show", 0},
  };
  for (const Case& c : cases) {
    auto r = walk_text(c.text, c.lang);
    auto h = handlers(r, c.calls);
    ASSERT_EQ(h.size(), 1u) << c.text;
    EXPECT_EQ(h[0].name, c.handler) << c.text;
    EXPECT_EQ(opt(h[0].qualifier), c.qualifier) << c.text;
    EXPECT_EQ(h[0].qualifier_kind, c.kind) << c.text;
    // The span must cover the handler as written, so handlers.list is taken whole although the
    // row's name is only list.
    EXPECT_EQ(c.text.substr(h[0].start, h[0].end - h[0].start), c.handler_text) << c.text;
  }
}

// Each text misses one condition: a path starting with a slash, a string argument at all, a
// non-empty path, or a known route method name. Each still yields its own call row, so the count
// is one rather than zero.
TEST(ReferenceWalkRoutes, NotRoutes) {
  for (std::string text : {"app.get(\"users\", h);", "app.get(key);", "app.get(\"\", h);", "app.fetch(\"/users\", h);"}) {
    auto r = walk_text(text, SupportLang::JavaScript);
    EXPECT_EQ(of_category(r.rows, kCategoryCall).size(), 1u) << text;  // only the call itself
  }
}

TEST(ReferenceWalkRoutes, TwoEntriesOfOneKindGiveTwoRows) {
  const QzLang js = QzLang::builtin(SupportLang::JavaScript);
  auto ref_table = std::make_shared<RefSpec>();
  // Matches a call whose function is named get, so both table entries apply to the same app.get
  // node.
  RouteEntry e;
  e.kind = "call_expression";
  e.name = {Sel::of_field("function")};
  e.names = {"get"};
  e.args = {Sel::of_field("arguments")};
  ref_table->routes = {e, e};
  // Changes only the second copy. Argument 1 is first, since the path string is argument 0, while
  // the unchanged entry falls back to the last argument.
  ref_table->routes[1].handler = HandlerAt{HandlerAt::Kind::UnwrappedArgument, 1, {}, std::nullopt};
  const CompiledRefSpec compiled = compile_ref_spec_kinds(js, ref_table);
  auto root = testing_trees::parse("app.get(\"/u\", first, last);", js);
  WalkRows rows;
  std::vector<DeclFact> facts;
  std::vector<RequestRow> requests;
  auto spans = file_span();
  std::vector<DefinitionRecord> records(1);
  extract_references(testing_trees::root_of(*root), std::nullopt, compiled, nullptr, spans, records, rows, facts,
                     requests, nullptr);
  std::vector<ReferenceRow> merged;
  append_unique_rows(std::move(rows.pending), std::move(rows.locals), merged);
  // Rows follow the order of the table entries, not of the source, so last comes before first.
  // There is no row for get because this table holds only routes.
  EXPECT_EQ(names(merged), (std::vector<std::string>{"last", "first"}));
}

std::vector<std::string> show_requests(const std::vector<RequestRow>& rows) {
  std::vector<std::string> out;
  for (const auto& q : rows) out.push_back(q.method + " " + q.target);
  return out;
}

// A request needs both a known caller and a literal target of the right shape. axios.post counts
// but foo.get does not; a path must start with a slash or be a full URL; an event name with a
// space is refused. NewRequest reads the method from its first argument, so a variable m there
// gives no request.
TEST(ReferenceWalkRequests, MethodsAndTargets) {
  struct Case {
    SupportLang lang;
    std::string text;
    std::vector<std::string> requests;
  } cases[] = {
      {SupportLang::JavaScript, "fetch(\"/api/items\");", {"GET /api/items"}},
      {SupportLang::JavaScript, "fetch(\"api/items\");", {}},
      {SupportLang::JavaScript, "axios.post(\"https://x.io/a\", body);", {"POST https://x.io/a"}},
      {SupportLang::JavaScript, "foo.get(\"/x\");", {}},
      {SupportLang::JavaScript, "emit(\"user saved\");", {}},
      {SupportLang::JavaScript, "emit(\"user.saved\");", {"EVENT user.saved"}},
      {SupportLang::Python, "requests.get(\"https://example.com/a\")\n", {"GET https://example.com/a"}},
      {SupportLang::Python, "session.post(\"/login\")\n", {"POST /login"}},
      {SupportLang::Python, "requests.get(url)\n", {}},
      {SupportLang::Go, "package p\nfunc f() { http.NewRequest(\"POST\", \"/x\", b) }\n", {"POST /x"}},
      {SupportLang::Go, "package p\nfunc f() { http.NewRequest(m, \"/x\", b) }\n", {}},
      {SupportLang::Go, "package p\nfunc f() { bus.Publish(\"order.created\", o) }\n", {"EVENT order.created"}},
  };
  for (const Case& c : cases) {
    auto r = walk_text(c.text, c.lang);
    EXPECT_EQ(show_requests(r.requests), c.requests) << c.text;
  }
}

// One node feeds two outputs: the request list and the ordinary call rows. Recording a request
// must not swallow the call.
TEST(ReferenceWalkRequests, ARequestIsAlsoACall) {
  const std::string text = "fetch(\"/api/items\");";
  auto r = walk_text(text, SupportLang::JavaScript);
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0].start, 0u);
  // The span ends before the semicolon: the text has 20 bytes, so the end is 19.
  EXPECT_EQ(r.requests[0].end, text.size() - 1);
  EXPECT_EQ(names(of_category(r.rows, kCategoryCall)), (std::vector<std::string>{"fetch"}));
}

}  // namespace
}  // namespace tembic
