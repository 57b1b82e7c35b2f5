// The half-precision weights of the f16 variant: the header test that tells
// converted weights from 32-bit ones, and the conversion of an all-F32
// "model.safetensors" into an all-F16 one (tensors in name order, each value
// rounded to nearest with ties to even).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace tembic {

// Whether the file's header names at least one tensor and every tensor but
// "__metadata__" has the dtype "F16". Only the header is read; any failure
// (unreadable, short, a header length beyond the file, bad JSON, not an
// object, a tensor without a dtype text) means no.
bool holds_f16_weights(const std::string& path);

// The converted file's bytes: the padded header length (little-endian 64
// bits), the compact header (members in byte order of the names, each with
// "data_offsets", "dtype" "F16" and "shape"; the source's "__metadata__"
// dropped) padded with spaces to a multiple of 8, then every tensor's values
// as binary16 in name order. Fails with the header parser's message, "f16
// conversion: source is not an all-F32 safetensors file", or "f16 header: {}".
Result<std::vector<uint8_t>> convert_weights_to_f16(std::span<const uint8_t> source);

// Reads `source_path` whole ("reading {}: {}"), converts it and writes the
// result to `out_path` in one write, creating or truncating it, then flushes
// it to stable storage ("writing {}: {}" for either, the path and the
// system's error text). The flush comes before the caller's rename: a
// converted file torn by a crash would pass the header test and count as
// installed.
Status<> write_f16_weights(const std::string& source_path, const std::string& out_path);

}  // namespace tembic
