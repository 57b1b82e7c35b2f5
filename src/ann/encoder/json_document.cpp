#include "ann/encoder/json_document.h"

#include <string>

namespace tembic {

namespace {

using nlohmann::json;

// The library's document builder, keeping the text of the first syntax
// error instead of throwing it.
class DomWithError : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit DomWithError(json& root) : json_sax_dom_parser(root, /*allow_exceptions=*/false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    if (error.empty()) error = ex.what();
    return json_sax_dom_parser::parse_error(position, last_token, ex);
  }

  std::string error;
};

}  // namespace

Result<json> parse_json_document(std::string_view text) {
  json doc;
  DomWithError sax(doc);
  if (!json::sax_parse(text, &sax) || !sax.error.empty()) return fail_msg(std::move(sax.error));
  return doc;
}

}  // namespace tembic
