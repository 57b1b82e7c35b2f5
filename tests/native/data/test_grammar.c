/* A shared library for the dynamic-language tests: the JSON grammar under
   other entry names, and two records claiming unsupported ABI versions. */
#include <stdint.h>

typedef struct TSLanguage TSLanguage;
const TSLanguage* tree_sitter_json(void);

const TSLanguage* tree_sitter_mylang(void) { return tree_sitter_json(); }
const TSLanguage* tree_sitter_jsonish(void) { return tree_sitter_json(); }

static const uint32_t abi12[16] = {12};
static const uint32_t abi16[16] = {16};
const TSLanguage* tree_sitter_abi12(void) { return (const TSLanguage*)abi12; }
const TSLanguage* tree_sitter_abi16(void) { return (const TSLanguage*)abi16; }
