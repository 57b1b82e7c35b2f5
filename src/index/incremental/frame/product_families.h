// The product families a fast path compares between a file's prior product
// and its fresh one. A family is a named part of a product whose change makes
// a path ineligible; its name is the text the path's traces print. Positions
// (byte offsets, rows, columns, spans) are never compared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ingest/products/product_reader.h"

namespace tembic {

enum class ProductFamily : uint8_t {
  GrammarDigest,      // the header's extraction key
  ErrorAccounting,    // the header's error count, then its error bytes
  ErrorSpanCount,     // the number of error spans
  SwallowRecoveries,  // count, and each entry's lifted items (its start is not compared)
  EntityParams,       // definition index and every (name, optional type) pair
  Returns,            // both texts of each return pair
  NearCloneSketches,  // definition, shingles and sketch bytes of each sketch
  RequestSites,       // the five members of each request site
  OutlineItems,       // items and members without their positions
  DefinitionSet,      // items and members: name, signature, symbol type and flags
  ReferenceCount,     // the number of reference rows
  ReferenceFields,    // every field of each row but its start and end
};

// "grammar digest", "error accounting", "error span count", "swallow
// recoveries", "entity params", "returns", "near-clone sketches", "request
// sites", "outline items", "definition set", "reference count", "reference
// fields".
std::string_view product_family_name(ProductFamily f);

// Whether `prior` and `fresh` agree on family `f`.
bool family_agrees(ProductFamily f, const ProductView& prior, const ProductView& fresh);

// The families each path requires to agree, in the order it tests them. The
// respan path's "outline items" covers the definition set.
inline constexpr ProductFamily kRespanFamilies[] = {
    ProductFamily::GrammarDigest,     ProductFamily::ErrorAccounting, ProductFamily::ErrorSpanCount,
    ProductFamily::SwallowRecoveries, ProductFamily::EntityParams,    ProductFamily::Returns,
    ProductFamily::NearCloneSketches, ProductFamily::RequestSites,    ProductFamily::OutlineItems,
    ProductFamily::ReferenceCount,    ProductFamily::ReferenceFields};
inline constexpr ProductFamily kDefsStableFamilies[] = {
    ProductFamily::GrammarDigest,     ProductFamily::ErrorAccounting, ProductFamily::ErrorSpanCount,
    ProductFamily::SwallowRecoveries, ProductFamily::DefinitionSet,   ProductFamily::EntityParams,
    ProductFamily::Returns};
inline constexpr ProductFamily kDefsChangedFamilies[] = {ProductFamily::GrammarDigest, ProductFamily::ErrorAccounting,
                                                         ProductFamily::ErrorSpanCount,
                                                         ProductFamily::SwallowRecoveries};

// The name of the first family of `order` on which the products differ, or
// none; families after it are not tested.
std::optional<std::string_view> first_moved_family(std::span<const ProductFamily> order, const ProductView& prior,
                                                   const ProductView& fresh);

// The respan path's test: `first_moved_family` over `kRespanFamilies`.
std::optional<std::string_view> moved_product_family(const ProductView& prior, const ProductView& fresh);

}  // namespace tembic
