#include "index/build_common/build_options.h"

#include "base/env.h"

namespace tembic {

std::shared_ptr<const ProductPack> prior_products_of(const ComposeContext& ctx, const std::string& prior_gen) {
  return ctx.prior_products ? ctx.prior_products() : open_products(prior_gen, ctx.root_text);
}

bool verify_cache_mode() {
  auto v = env_text("TEMBIC_VERIFY_CACHE");
  return v && *v == "1";
}

}  // namespace tembic
