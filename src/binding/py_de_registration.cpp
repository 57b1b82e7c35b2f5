#include "binding/py_de_registration.h"

#include <array>
#include <string_view>

#include "binding/py_de_content.h"
#include "binding/py_de_value.h"
#include "config/yaml/content_reader.h"

namespace tembic::py {

namespace {

constexpr std::array<std::string_view, 5> kRegistrationFields = {
    "library_path", "language_symbol", "meta_var_char", "expando_char", "extensions"};

// `extensions`: a list of texts. A single str would otherwise register one
// extension per character, so it is refused.
PyDe<std::vector<std::string>> de_extensions_pyobj(PyObject* obj) {
  if (PyUnicode_Check(obj))
    return fail(PyObjectDeError::unexpected_type("expected a sequence of str for `extensions`, got a single str"));
  return py_de_string_list_pyobj(obj);
}

}  // namespace

namespace {

// The map form: every key a text, every value a path (texts or bytes holding
// UTF-8); a repeated key keeps its later path.
bool read_path_map(const BufferedValue& v, std::map<std::string, std::string>& out) {
  if (v.kind() != BufferedValue::Kind::Map) return false;
  for (const auto& [key, value] : v.entries()) {
    auto triple = key_text(key);
    auto path = key_text(value);
    if (!triple || !path) return false;
    out.insert_or_assign(std::string(*triple), std::string(*path));
  }
  return true;
}

}  // namespace

// GCC 12 takes the move of a LibraryPath into its result for a read of an
// uninitialised string (a false positive of its variant inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
PyDe<LibraryPath> de_library_path_pyobj(PyObject* obj) {
  auto content = py_pyobj_to_content(obj);
  if (!content.ok()) return fail(std::move(content).error());
  LibraryPath out;
  std::map<std::string, std::string> by_triple;
  if (auto path = py_de_path_content_ref(*content); path.ok())
    out = std::move(path).value();
  else if (read_path_map(*content, by_triple))
    out = std::move(by_triple);
  else
    return fail(from_read_error(yaml_untagged_mismatch("LibraryPath")));
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

PyDe<DynamicLangConfig> de_dynamic_lang_registration_pyobj(PyObject* obj) {
  DynamicLangConfig config;
  auto set = [&](std::size_t index, PyObject* v) -> PyDeStatus {
    switch (index) {
      case 0: {
        auto path = de_library_path_pyobj(v);
        if (!path.ok()) return fail(std::move(path).error());
        config.library_path = std::move(path).value();
        break;
      }
      case 1: {
        if (v == Py_None) break;
        auto symbol = py_de_string(v);
        if (!symbol.ok()) return fail(std::move(symbol).error());
        config.language_symbol = std::move(symbol).value();
        break;
      }
      case 2:
      case 3: {
        auto c = py_de_opt_char_pyobj(v);
        if (!c.ok()) return fail(std::move(c).error());
        (index == 2 ? config.meta_var_char : config.expando_char) = *c;
        break;
      }
      default: {
        auto extensions = de_extensions_pyobj(v);
        if (!extensions.ok()) return fail(std::move(extensions).error());
        config.extensions = std::move(extensions).value();
        break;
      }
    }
    return Unit{};
  };
  auto seen = py_de_ignoring_record(obj, kRegistrationFields, set);
  if (!seen.ok()) return fail(std::move(seen).error());
  if (!seen->has(0)) return fail(from_read_error(yaml_missing_field("library_path")));
  if (!seen->has(4)) return fail(from_read_error(yaml_missing_field("extensions")));
  return config;
}

PyDe<DynamicLangConfigs> de_dynamic_lang_registrations_pyobj(PyObject* obj) {
  DynamicLangConfigs configs;
  // A repeated name replaces the configuration in its first place.
  auto add = [&](std::string name, DynamicLangConfig config) {
    for (auto& [existing, record] : configs) {
      if (existing == name) {
        record = std::move(config);
        return;
      }
    }
    configs.emplace_back(std::move(name), std::move(config));
  };
  auto s = py_de_map_entries(obj, py_de_string, de_dynamic_lang_registration_pyobj, add);
  if (!s.ok()) return fail(std::move(s).error());
  return configs;
}

}  // namespace tembic::py
