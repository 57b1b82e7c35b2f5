// The C interface of the GPU compute library (gpu_sys/, a Rust static
// library built by cargo): one Vulkan device and its queue, buffers,
// bind-group layouts, WGSL compute pipelines, bind groups, command encoding
// and submission, map-for-reading with a callback, error scopes, the handler
// of errors outside every scope, and a poll with a time limit. The Vulkan
// loader is opened at run time, so a process without Vulkan still loads.
//
// Handles are owned by the caller and released with their _free function.
// Error texts are heap strings released with tgpu_string_free; a function
// that fails sets *err (when err is not null) and returns false or null.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct TgpuDevice;
struct TgpuBuffer;
struct TgpuLayout;
struct TgpuPipeline;
struct TgpuBindGroup;
struct TgpuEncoder;
struct TgpuScope;

struct TgpuLimits {
  uint64_t max_buffer_size;
  uint64_t max_storage_buffer_binding_size;
  uint32_t max_compute_workgroups_per_dimension;
  uint32_t max_compute_invocations_per_workgroup;
  uint32_t max_compute_workgroup_size_x;
};

// Buffer usages (bits), binding kinds, error-scope filters, caught error
// kinds and map-callback statuses.
enum : uint32_t {
  TGPU_USAGE_MAP_READ = 1,
  TGPU_USAGE_COPY_SRC = 4,
  TGPU_USAGE_COPY_DST = 8,
  TGPU_USAGE_UNIFORM = 64,
  TGPU_USAGE_STORAGE = 128,
};
enum : uint32_t { TGPU_BINDING_UNIFORM = 0, TGPU_BINDING_STORAGE_READ = 1, TGPU_BINDING_STORAGE_WRITE = 2 };
enum : uint32_t { TGPU_FILTER_INTERNAL = 0, TGPU_FILTER_OUT_OF_MEMORY = 1, TGPU_FILTER_VALIDATION = 2 };
enum : uint32_t { TGPU_ERROR_NONE = 0, TGPU_ERROR_OUT_OF_MEMORY = 1, TGPU_ERROR_VALIDATION = 2, TGPU_ERROR_INTERNAL = 3 };
enum : uint32_t { TGPU_MAP_OK = 0, TGPU_MAP_ERROR = 1, TGPU_MAP_DROPPED = 2 };

// (user, status, message): message is set only for TGPU_MAP_ERROR and lives
// for the call. Called exactly once per request, on any thread.
typedef void (*TgpuMapCallback)(void* user, uint32_t status, const char* message);
typedef void (*TgpuErrorHandler)(void* user, const char* message);

void tgpu_string_free(char* text);

bool tgpu_device_create(TgpuDevice** out, char** err);
void tgpu_device_free(TgpuDevice* dev);
void tgpu_device_limits(const TgpuDevice* dev, TgpuLimits* out);
void tgpu_device_on_uncaptured_error(const TgpuDevice* dev, TgpuErrorHandler handler, void* user);
bool tgpu_device_poll(const TgpuDevice* dev, uint64_t timeout_ms, char** err);

TgpuScope* tgpu_error_scope_push(const TgpuDevice* dev, uint32_t filter);
// Pops (innermost first) and waits; returns the kind caught, *text set unless none.
uint32_t tgpu_error_scope_pop(TgpuScope* scope, char** text);

TgpuBuffer* tgpu_buffer_create(const TgpuDevice* dev, const char* label, uint64_t size, uint32_t usage,
                               char** err);
void tgpu_buffer_free(TgpuBuffer* buf);
uint64_t tgpu_buffer_size(const TgpuBuffer* buf);
bool tgpu_queue_write(const TgpuDevice* dev, const TgpuBuffer* buf, uint64_t offset, const void* data,
                      size_t len, char** err);
bool tgpu_buffer_map_read(const TgpuBuffer* buf, uint64_t offset, uint64_t size, TgpuMapCallback callback,
                          void* user, char** err);
bool tgpu_buffer_read_mapped(const TgpuBuffer* buf, uint64_t offset, uint64_t size, void* dst, size_t dst_len,
                             char** err);
void tgpu_buffer_unmap(const TgpuBuffer* buf);

TgpuLayout* tgpu_layout_create(const TgpuDevice* dev, const char* label, const uint32_t* kinds, size_t count,
                               char** err);
void tgpu_layout_free(TgpuLayout* layout);
TgpuPipeline* tgpu_pipeline_create(const TgpuDevice* dev, const char* label, const char* wgsl, const char* entry,
                                   const TgpuLayout* layout, char** err);
void tgpu_pipeline_free(TgpuPipeline* pipeline);
TgpuBindGroup* tgpu_bind_group_create(const TgpuDevice* dev, const char* label, const TgpuLayout* layout,
                                      const TgpuBuffer* const* buffers, size_t count, char** err);
void tgpu_bind_group_free(TgpuBindGroup* group);

TgpuEncoder* tgpu_encoder_create(const TgpuDevice* dev, const char* label, char** err);
void tgpu_encoder_free(TgpuEncoder* enc);
bool tgpu_encoder_compute_pass(TgpuEncoder* enc, const char* label, const TgpuPipeline* pipeline,
                               const TgpuBindGroup* group, uint32_t x, uint32_t y, uint32_t z, char** err);
bool tgpu_encoder_copy(TgpuEncoder* enc, const TgpuBuffer* src, uint64_t src_offset, const TgpuBuffer* dst,
                       uint64_t dst_offset, uint64_t size, char** err);
// Consumes the encoder, failed or not.
bool tgpu_encoder_submit(const TgpuDevice* dev, TgpuEncoder* enc, char** err);

}  // extern "C"
