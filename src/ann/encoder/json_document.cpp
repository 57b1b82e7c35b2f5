/*
 * Parses JSON text by giving the library's event parser a handler that forwards events to the
 * library's own document builder. The handler also tracks nesting depth and keeps one message, for
 * a syntax error or for excess depth. A false return from it stops the parse, and the message
 * becomes the failure result.
 */
#include "ann/encoder/json_document.h"

#include <string>

#include "base/quoted_text.h"

namespace tembic {

namespace {

using nlohmann::json;

// Builds the document through the library's own builder, keeping the
// reader's error text and refusing deep nesting, with no exception thrown.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // enter() runs first, so a refused level never reaches the builder.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    // The library's message can quote bytes of the input, which need not be valid UTF-8.
    error_ = escape_non_utf8(ex.what());
    return dom_.parse_error(position, token, ex);
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // Level 128 passes and level 129 fails. The depth is not restored on refusal, because the
    // parse ends there.
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

Result<json> parse_json_document(std::string_view text) {
  json doc;
  DocumentBuilder builder(doc);
  if (!json::sax_parse(text.data(), text.data() + text.size(), &builder, nlohmann::detail::input_format_t::json,
                       /*strict=*/true))
    return fail_msg(builder.error());
  return doc;
}

}  // namespace tembic
