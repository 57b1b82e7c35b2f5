// The int8 micro-kernels of the int8 product, one set per processor level.
// Every kernel covers a fixed shape of activation rows × weight columns and
// stores, for each row r and column c of it,
//   out[r × ldc + c] = Σ over t < k of A(a[r × k + t]) × w[c × k + t],
// with A(v) = v + 128 for the offset kernels (the VNNI sets, whose
// instruction multiplies unsigned by signed bytes) and A(v) = v otherwise.
// The sum is exact integer arithmetic modulo 2^32; the kernel overwrites
// out and reads all k codes of each row (no blocking over k). The x86
// kernels are compiled for their instruction sets with function target
// attributes and may run only where the processor has them; off x86 only
// the portable kernel exists.
#pragma once

#include <cstdint>

namespace tembic {

// (a: the kernel's rows of k codes, row stride k; w: its columns' weight
// rows of k codes, row stride k; k; out; ldc: the row stride of out).
using Int8Kernel = void (*)(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);

// Codes widened to 16 bits, multiplied and added in four 32-bit lanes; one
// row by one column.
void int8_kernel_portable(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);

#if defined(__x86_64__)
// 512-bit unsigned-by-signed dot products (64 codes a step), offset.
void int8_kernel_avx512_vnni_4x4(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);
void int8_kernel_avx512_vnni_1x4(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);
void int8_kernel_avx512_vnni_4x1(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);
void int8_kernel_avx512_vnni_1x1(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);

// The same with the 256-bit VEX-encoded instruction (32 codes a step), offset.
void int8_kernel_avx_vnni_2x4(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);
void int8_kernel_avx_vnni_1x4(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);
void int8_kernel_avx_vnni_2x1(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);
void int8_kernel_avx_vnni_1x1(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);

// Both operands sign-extended to 16 bits and multiplied pairwise into
// 32-bit lanes (16 codes a step), no offset.
void int8_kernel_avx2_madd_2x4(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);
void int8_kernel_avx2_madd_1x4(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);
void int8_kernel_avx2_madd_2x1(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);
void int8_kernel_avx2_madd_1x1(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc);
#endif

}  // namespace tembic
