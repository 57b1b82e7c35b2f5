/*
 * Builds node keys, hashes a key with its file path into a 32-byte identity, and sorts outline
 * symbols into node kinds and edge relations. The kind comes first: it decides whether a signature
 * enters the key, and the key then goes into the identity. The functions share no state, so equal
 * inputs give equal results. Any change to the bytes fed to a hash or written into a key changes
 * the identities built from them.
 */
#include "canonical/canonical_id.h"

#include <blake3.h>

#include <cstring>

#include "base/siphash13.h"

namespace tembic {

namespace {
// Shifts fix the byte order whatever the host's: 258 is fed as 02 01 and six zero bytes.
void feed_len(blake3_hasher& h, uint64_t n) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  blake3_hasher_update(&h, b, 8);
}
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  // The cast must come before the shift, as a plain byte promotes to int, too narrow for shifts up
  // to 56.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
// Without a dot, find gives npos and the whole text is kept: "a.b.c" gives "a", "abc" stays, ".x"
// gives an empty view.
std::string_view before_dot(std::string_view s) { return s.substr(0, s.find('.')); }
}  // namespace

CanonicalId canonical_id(std::string_view path, std::string_view key) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  feed_len(h, path.size());
  blake3_hasher_update(&h, path.data(), path.size());
  feed_len(h, key.size());
  blake3_hasher_update(&h, key.data(), key.size());
  CanonicalId id;
  blake3_hasher_finalize(&h, id.data(), id.size());
  return id;
}

ExternalIdParts external_id_of(const CanonicalId& id) { return {le64(id.data()), le64(id.data() + 8)}; }

uint64_t node_content_hash(std::initializer_list<std::string_view> texts) {
  SipHash13 h;
  for (std::string_view t : texts) {
    h.write(t);
    // The mark also counts an empty text, so {"a", ""} and {"a"} hash differently.
    h.write_u8(0xFF);
  }
  return h.finish();
}

NodeKind symbol_kind_table(SymbolKind s) {
  using S = SymbolKind;
  using K = NodeKind;
  switch (s) {
    case S::File: return K::File;
    case S::Module:
    case S::Namespace: return K::Module;
    case S::Package: return K::Package;
    case S::Class: return K::Class;
    case S::Method: return K::Method;
    case S::Property:
    case S::Key: return K::Property;
    case S::Field: return K::Field;
    case S::Constructor: return K::Constructor;
    case S::Enum: return K::Enum;
    case S::Interface: return K::Interface;
    case S::Function: return K::Function;
    case S::Variable: return K::Variable;
    case S::Constant: return K::Constant;
    case S::EnumMember: return K::EnumMember;
    case S::Struct: return K::Struct;
    case S::TypeParameter: return K::TypeParameter;
    case S::Route: return K::Route;
    case S::Channel: return K::Channel;
    case S::Macro: return K::Macro;
    case S::Union: return K::Union;
    case S::TypeAlias: return K::TypeAlias;
    default: return K::Other;
  }
}

EdgeRelation member_relation_table(NodeKind member) {
  switch (member) {
    case NodeKind::EnumMember:
    case NodeKind::Field:
    case NodeKind::Property: return EdgeRelation::HasField;
    case NodeKind::Method:
    case NodeKind::Constructor: return EdgeRelation::HasMethod;
    default: return EdgeRelation::Defines;
  }
}

std::string item_key(std::string_view name, NodeKind kind, std::string_view signature) {
  std::string key(name);
  // A callable f with signature "f(int)" gets "f", 0x1F, "f(int)"; a class keeps its bare name
  // whatever its signature.
  if (kind_keys_signature(kind) && !signature.empty()) {
    key.push_back('\x1f');
    key.append(signature);
  }
  return key;
}

std::string member_key(std::string_view item_name, std::string_view member_name, NodeKind member_kind,
                       std::string_view member_signature) {
  std::string key;
  key.reserve(item_name.size() + 1 + member_name.size() + 1 + member_signature.size());
  key.append(item_name);
  key.push_back('.');
  key.append(member_name);
  if (kind_keys_signature(member_kind) && !member_signature.empty()) {
    key.push_back('\x1f');
    key.append(member_signature);
  }
  return key;
}

std::optional<std::string> qualify_name(const ScopeRecord& scope) {
  if (scope.third) {
    // A third text settles the result even when its head is empty: ".x" gives none and does not
    // fall through to the name.
    std::string_view head = before_dot(*scope.third);
    if (head.empty()) return std::nullopt;
    return std::string(head);
  }
  if (scope.name.find('.') != std::string_view::npos) {
    std::string_view head = before_dot(scope.name);
    if (head.empty()) return std::nullopt;
    return std::string(head);
  }
  if (!scope.second.empty()) {
    // Name "Foo" with second text "Bar.x" gives "Foo", 0x1F, "Bar".
    std::string out(scope.name);
    out.push_back('\x1f');
    out.append(before_dot(scope.second));
    return out;
  }
  if (scope.name.empty()) return std::nullopt;
  return std::string(scope.name);
}

}  // namespace tembic
