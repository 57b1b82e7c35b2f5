//! A small C interface over the GPU compute crates: one device and its
//! queue on the Vulkan backend, buffers, bind-group layouts, WGSL compute
//! pipelines, bind groups, command encoding and submission, map-for-reading
//! with a callback, error scopes, an uncaptured-error handler and a poll with
//! a time limit. The Vulkan loader is opened at run time by the backend, so
//! nothing here links against it.
//!
//! Errors come back as heap strings that the caller frees with
//! `tgpu_string_free`. Every entry point runs its body under the panic
//! guard (`guarded`), so a panic inside the crates never unwinds into C: it
//! comes back as such a string, a null handle, false or a zero.

use std::borrow::Cow;
use std::ffi::{c_char, c_void, CStr, CString};
use std::future::Future;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::pin::pin;
use std::sync::Arc;
use std::task::{Context, Poll, Waker};
use std::time::Duration;

pub struct TgpuDevice {
    device: wgpu::Device,
    queue: wgpu::Queue,
}
pub struct TgpuBuffer(wgpu::Buffer);
pub struct TgpuLayout(wgpu::BindGroupLayout);
pub struct TgpuPipeline(wgpu::ComputePipeline);
pub struct TgpuBindGroup(wgpu::BindGroup);
pub struct TgpuEncoder(wgpu::CommandEncoder);
pub struct TgpuScope(wgpu::ErrorScopeGuard);

#[repr(C)]
pub struct TgpuLimits {
    pub max_buffer_size: u64,
    pub max_storage_buffer_binding_size: u64,
    pub max_compute_workgroups_per_dimension: u32,
    pub max_compute_invocations_per_workgroup: u32,
    pub max_compute_workgroup_size_x: u32,
}

pub const TGPU_USAGE_MAP_READ: u32 = 1;
pub const TGPU_USAGE_COPY_SRC: u32 = 4;
pub const TGPU_USAGE_COPY_DST: u32 = 8;
pub const TGPU_USAGE_UNIFORM: u32 = 64;
pub const TGPU_USAGE_STORAGE: u32 = 128;

pub const TGPU_BINDING_UNIFORM: u32 = 0;
pub const TGPU_BINDING_STORAGE_READ: u32 = 1;
pub const TGPU_BINDING_STORAGE_WRITE: u32 = 2;

pub const TGPU_FILTER_INTERNAL: u32 = 0;
pub const TGPU_FILTER_OUT_OF_MEMORY: u32 = 1;
pub const TGPU_FILTER_VALIDATION: u32 = 2;

pub const TGPU_ERROR_NONE: u32 = 0;
pub const TGPU_ERROR_OUT_OF_MEMORY: u32 = 1;
pub const TGPU_ERROR_VALIDATION: u32 = 2;
pub const TGPU_ERROR_INTERNAL: u32 = 3;

pub const TGPU_MAP_OK: u32 = 0;
pub const TGPU_MAP_ERROR: u32 = 1;
pub const TGPU_MAP_DROPPED: u32 = 2;

/// Called with (user, status, message); message is null unless status is
/// `TGPU_MAP_ERROR`, and is valid only during the call.
pub type TgpuMapCallback = extern "C" fn(*mut c_void, u32, *const c_char);
/// Called with (user, message) for an error outside any error scope.
pub type TgpuErrorHandler = extern "C" fn(*mut c_void, *const c_char);

fn c_string(text: &str) -> *mut c_char {
    CString::new(text.replace('\0', " ")).map_or(std::ptr::null_mut(), CString::into_raw)
}

fn set_error(out: *mut *mut c_char, text: &str) {
    if !out.is_null() {
        unsafe { *out = c_string(text) };
    }
}

fn panic_text(payload: Box<dyn std::any::Any + Send>) -> String {
    if let Some(s) = payload.downcast_ref::<&str>() {
        (*s).to_string()
    } else if let Some(s) = payload.downcast_ref::<String>() {
        s.clone()
    } else {
        "panic in the GPU interface".to_string()
    }
}

/// Runs `f`, turning a panic into `None` plus an error text. Panics are
/// caught here and returned as texts, so the default report on stderr is
/// switched off once.
fn guarded<T>(err: *mut *mut c_char, f: impl FnOnce() -> T) -> Option<T> {
    static QUIET: std::sync::Once = std::sync::Once::new();
    QUIET.call_once(|| std::panic::set_hook(Box::new(|_| {})));
    match catch_unwind(AssertUnwindSafe(f)) {
        Ok(v) => Some(v),
        Err(p) => {
            set_error(err, &panic_text(p));
            None
        }
    }
}

fn boxed<T>(v: Option<T>) -> *mut T {
    v.map_or(std::ptr::null_mut(), |v| Box::into_raw(Box::new(v)))
}

fn label<'a>(text: *const c_char) -> Option<&'a str> {
    if text.is_null() {
        None
    } else {
        unsafe { CStr::from_ptr(text) }.to_str().ok()
    }
}

/// The native futures of the crates resolve without an executor; this
/// drives one to completion on the calling thread.
fn block_on<F: Future>(future: F) -> F::Output {
    let mut future = pin!(future);
    let mut cx = Context::from_waker(Waker::noop());
    loop {
        if let Poll::Ready(v) = future.as_mut().poll(&mut cx) {
            return v;
        }
        std::thread::yield_now();
    }
}

#[no_mangle]
pub extern "C" fn tgpu_string_free(text: *mut c_char) {
    if !text.is_null() {
        guarded(std::ptr::null_mut(), || drop(unsafe { CString::from_raw(text) }));
    }
}

/// Opens the first Vulkan adapter and a device with its own limits.
#[no_mangle]
pub extern "C" fn tgpu_device_create(out: *mut *mut TgpuDevice, err: *mut *mut c_char) -> bool {
    let made = guarded(err, || -> Result<TgpuDevice, String> {
        let mut desc = wgpu::InstanceDescriptor::new_without_display_handle();
        desc.backends = wgpu::Backends::VULKAN;
        let instance = wgpu::Instance::new(desc);
        let adapter = block_on(instance.request_adapter(&wgpu::RequestAdapterOptions {
            power_preference: wgpu::PowerPreference::HighPerformance,
            force_fallback_adapter: false,
            compatible_surface: None,
        }))
        .map_err(|e| format!("no GPU adapter: {e}"))?;
        let (device, queue) = block_on(adapter.request_device(&wgpu::DeviceDescriptor {
            label: Some("tembic"),
            required_features: wgpu::Features::empty(),
            required_limits: adapter.limits(),
            ..Default::default()
        }))
        .map_err(|e| format!("no GPU device: {e}"))?;
        Ok(TgpuDevice { device, queue })
    });
    match made {
        Some(Ok(d)) => {
            unsafe { *out = Box::into_raw(Box::new(d)) };
            true
        }
        Some(Err(text)) => {
            set_error(err, &text);
            false
        }
        None => false,
    }
}

#[no_mangle]
pub extern "C" fn tgpu_device_free(dev: *mut TgpuDevice) {
    if !dev.is_null() {
        guarded(std::ptr::null_mut(), || drop(unsafe { Box::from_raw(dev) }));
    }
}

/// Leaves `out` as it was when the crates panic.
#[no_mangle]
pub extern "C" fn tgpu_device_limits(dev: *const TgpuDevice, out: *mut TgpuLimits) {
    let dev = unsafe { &*dev };
    guarded(std::ptr::null_mut(), || {
        let l = dev.device.limits();
        unsafe {
            *out = TgpuLimits {
                max_buffer_size: l.max_buffer_size,
                max_storage_buffer_binding_size: l.max_storage_buffer_binding_size as u64,
                max_compute_workgroups_per_dimension: l.max_compute_workgroups_per_dimension,
                max_compute_invocations_per_workgroup: l.max_compute_invocations_per_workgroup,
                max_compute_workgroup_size_x: l.max_compute_workgroup_size_x,
            }
        };
    });
}

/// Installs the handler for errors reported outside every error scope.
#[no_mangle]
pub extern "C" fn tgpu_device_on_uncaptured_error(
    dev: *const TgpuDevice,
    handler: TgpuErrorHandler,
    user: *mut c_void,
) {
    let dev = unsafe { &*dev };
    let user = user as usize;
    guarded(std::ptr::null_mut(), || {
        dev.device.on_uncaptured_error(Arc::new(move |e: wgpu::Error| {
            let text = CString::new(e.to_string().replace('\0', " ")).unwrap_or_default();
            handler(user as *mut c_void, text.as_ptr());
        }))
    });
}

/// Null when the crates panic; popping that null reports an internal error.
#[no_mangle]
pub extern "C" fn tgpu_error_scope_push(dev: *const TgpuDevice, filter: u32) -> *mut TgpuScope {
    let dev = unsafe { &*dev };
    let filter = match filter {
        TGPU_FILTER_INTERNAL => wgpu::ErrorFilter::Internal,
        TGPU_FILTER_OUT_OF_MEMORY => wgpu::ErrorFilter::OutOfMemory,
        _ => wgpu::ErrorFilter::Validation,
    };
    boxed(guarded(std::ptr::null_mut(), || TgpuScope(dev.device.push_error_scope(filter))))
}

/// Pops a scope (the innermost first) and waits for its result: the kind of
/// error it caught, with the error's text in `text` unless the kind is none.
#[no_mangle]
pub extern "C" fn tgpu_error_scope_pop(scope: *mut TgpuScope, text: *mut *mut c_char) -> u32 {
    if scope.is_null() {
        set_error(text, "the error scope was not pushed: panic in the GPU interface");
        return TGPU_ERROR_INTERNAL;
    }
    let scope = unsafe { Box::from_raw(scope) };
    let caught = guarded(text, || block_on(scope.0.pop()));
    match caught {
        None => TGPU_ERROR_INTERNAL,
        Some(None) => TGPU_ERROR_NONE,
        Some(Some(e)) => {
            set_error(text, &e.to_string());
            match e {
                wgpu::Error::OutOfMemory { .. } => TGPU_ERROR_OUT_OF_MEMORY,
                wgpu::Error::Validation { .. } => TGPU_ERROR_VALIDATION,
                wgpu::Error::Internal { .. } => TGPU_ERROR_INTERNAL,
            }
        }
    }
}

/// Creates a buffer, not mapped; errors go to the error scopes.
#[no_mangle]
pub extern "C" fn tgpu_buffer_create(
    dev: *const TgpuDevice,
    name: *const c_char,
    size: u64,
    usage: u32,
    err: *mut *mut c_char,
) -> *mut TgpuBuffer {
    let dev = unsafe { &*dev };
    boxed(guarded(err, || {
        TgpuBuffer(dev.device.create_buffer(&wgpu::BufferDescriptor {
            label: label(name),
            size,
            usage: wgpu::BufferUsages::from_bits_truncate(usage),
            mapped_at_creation: false,
        }))
    }))
}

#[no_mangle]
pub extern "C" fn tgpu_buffer_free(buf: *mut TgpuBuffer) {
    if !buf.is_null() {
        guarded(std::ptr::null_mut(), || drop(unsafe { Box::from_raw(buf) }));
    }
}

#[no_mangle]
pub extern "C" fn tgpu_buffer_size(buf: *const TgpuBuffer) -> u64 {
    let buf = unsafe { &*buf };
    guarded(std::ptr::null_mut(), || buf.0.size()).unwrap_or(0)
}

#[no_mangle]
pub extern "C" fn tgpu_queue_write(
    dev: *const TgpuDevice,
    buf: *const TgpuBuffer,
    offset: u64,
    data: *const u8,
    len: usize,
    err: *mut *mut c_char,
) -> bool {
    let dev = unsafe { &*dev };
    let buf = unsafe { &*buf };
    let bytes = if len == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(data, len) } };
    guarded(err, || dev.queue.write_buffer(&buf.0, offset, bytes)).is_some()
}

/// A layout of `count` compute bindings 0.. with the kinds given.
#[no_mangle]
pub extern "C" fn tgpu_layout_create(
    dev: *const TgpuDevice,
    name: *const c_char,
    kinds: *const u32,
    count: usize,
    err: *mut *mut c_char,
) -> *mut TgpuLayout {
    let dev = unsafe { &*dev };
    let kinds = unsafe { std::slice::from_raw_parts(kinds, count) };
    boxed(guarded(err, || {
        let entries: Vec<wgpu::BindGroupLayoutEntry> = kinds
            .iter()
            .enumerate()
            .map(|(i, k)| wgpu::BindGroupLayoutEntry {
                binding: i as u32,
                visibility: wgpu::ShaderStages::COMPUTE,
                ty: wgpu::BindingType::Buffer {
                    ty: match *k {
                        TGPU_BINDING_UNIFORM => wgpu::BufferBindingType::Uniform,
                        TGPU_BINDING_STORAGE_READ => {
                            wgpu::BufferBindingType::Storage { read_only: true }
                        }
                        _ => wgpu::BufferBindingType::Storage { read_only: false },
                    },
                    has_dynamic_offset: false,
                    min_binding_size: None,
                },
                count: None,
            })
            .collect();
        TgpuLayout(dev.device.create_bind_group_layout(&wgpu::BindGroupLayoutDescriptor {
            label: label(name),
            entries: &entries,
        }))
    }))
}

#[no_mangle]
pub extern "C" fn tgpu_layout_free(layout: *mut TgpuLayout) {
    if !layout.is_null() {
        guarded(std::ptr::null_mut(), || drop(unsafe { Box::from_raw(layout) }));
    }
}

/// A compute pipeline from WGSL source with entry point `entry` over one
/// bind group of `layout`.
#[no_mangle]
pub extern "C" fn tgpu_pipeline_create(
    dev: *const TgpuDevice,
    name: *const c_char,
    wgsl: *const c_char,
    entry: *const c_char,
    layout: *const TgpuLayout,
    err: *mut *mut c_char,
) -> *mut TgpuPipeline {
    let dev = unsafe { &*dev };
    let layout = unsafe { &*layout };
    let source = label(wgsl).unwrap_or("");
    boxed(guarded(err, || {
        let module = dev.device.create_shader_module(wgpu::ShaderModuleDescriptor {
            label: label(name),
            source: wgpu::ShaderSource::Wgsl(Cow::Borrowed(source)),
        });
        let pipeline_layout = dev.device.create_pipeline_layout(&wgpu::PipelineLayoutDescriptor {
            label: label(name),
            bind_group_layouts: &[Some(&layout.0)],
            immediate_size: 0,
        });
        TgpuPipeline(dev.device.create_compute_pipeline(&wgpu::ComputePipelineDescriptor {
            label: label(name),
            layout: Some(&pipeline_layout),
            module: &module,
            entry_point: label(entry),
            compilation_options: Default::default(),
            cache: None,
        }))
    }))
}

#[no_mangle]
pub extern "C" fn tgpu_pipeline_free(pipeline: *mut TgpuPipeline) {
    if !pipeline.is_null() {
        guarded(std::ptr::null_mut(), || drop(unsafe { Box::from_raw(pipeline) }));
    }
}

/// A bind group whose binding i covers the whole of `buffers[i]`.
#[no_mangle]
pub extern "C" fn tgpu_bind_group_create(
    dev: *const TgpuDevice,
    name: *const c_char,
    layout: *const TgpuLayout,
    buffers: *const *const TgpuBuffer,
    count: usize,
    err: *mut *mut c_char,
) -> *mut TgpuBindGroup {
    let dev = unsafe { &*dev };
    let layout = unsafe { &*layout };
    let buffers = unsafe { std::slice::from_raw_parts(buffers, count) };
    boxed(guarded(err, || {
        let entries: Vec<wgpu::BindGroupEntry> = buffers
            .iter()
            .enumerate()
            .map(|(i, b)| wgpu::BindGroupEntry {
                binding: i as u32,
                resource: unsafe { &**b }.0.as_entire_binding(),
            })
            .collect();
        TgpuBindGroup(dev.device.create_bind_group(&wgpu::BindGroupDescriptor {
            label: label(name),
            layout: &layout.0,
            entries: &entries,
        }))
    }))
}

#[no_mangle]
pub extern "C" fn tgpu_bind_group_free(group: *mut TgpuBindGroup) {
    if !group.is_null() {
        guarded(std::ptr::null_mut(), || drop(unsafe { Box::from_raw(group) }));
    }
}

#[no_mangle]
pub extern "C" fn tgpu_encoder_create(
    dev: *const TgpuDevice,
    name: *const c_char,
    err: *mut *mut c_char,
) -> *mut TgpuEncoder {
    let dev = unsafe { &*dev };
    boxed(guarded(err, || {
        TgpuEncoder(dev.device.create_command_encoder(&wgpu::CommandEncoderDescriptor {
            label: label(name),
        }))
    }))
}

#[no_mangle]
pub extern "C" fn tgpu_encoder_free(enc: *mut TgpuEncoder) {
    if !enc.is_null() {
        guarded(std::ptr::null_mut(), || drop(unsafe { Box::from_raw(enc) }));
    }
}

/// Records one compute pass without timestamp writes: the pipeline, the
/// bind group as group 0 without dynamic offsets, one dispatch.
#[no_mangle]
pub extern "C" fn tgpu_encoder_compute_pass(
    enc: *mut TgpuEncoder,
    name: *const c_char,
    pipeline: *const TgpuPipeline,
    group: *const TgpuBindGroup,
    x: u32,
    y: u32,
    z: u32,
    err: *mut *mut c_char,
) -> bool {
    let enc = unsafe { &mut *enc };
    let pipeline = unsafe { &*pipeline };
    let group = unsafe { &*group };
    guarded(err, || {
        let mut pass = enc.0.begin_compute_pass(&wgpu::ComputePassDescriptor {
            label: label(name),
            timestamp_writes: None,
        });
        pass.set_pipeline(&pipeline.0);
        pass.set_bind_group(0, Some(&group.0), &[]);
        pass.dispatch_workgroups(x, y, z);
    })
    .is_some()
}

#[no_mangle]
pub extern "C" fn tgpu_encoder_copy(
    enc: *mut TgpuEncoder,
    src: *const TgpuBuffer,
    src_offset: u64,
    dst: *const TgpuBuffer,
    dst_offset: u64,
    size: u64,
    err: *mut *mut c_char,
) -> bool {
    let enc = unsafe { &mut *enc };
    let (src, dst) = unsafe { (&*src, &*dst) };
    guarded(err, || enc.0.copy_buffer_to_buffer(&src.0, src_offset, &dst.0, dst_offset, size))
        .is_some()
}

/// Finishes the encoder (consuming it) and submits its command buffer.
#[no_mangle]
pub extern "C" fn tgpu_encoder_submit(
    dev: *const TgpuDevice,
    enc: *mut TgpuEncoder,
    err: *mut *mut c_char,
) -> bool {
    let dev = unsafe { &*dev };
    let enc = unsafe { Box::from_raw(enc) };
    guarded(err, || {
        dev.queue.submit(std::iter::once(enc.0.finish()));
    })
    .is_some()
}

/// Calls the map callback once: with the result when the request resolves,
/// or with `TGPU_MAP_DROPPED` when the request is dropped unresolved.
struct MapReply {
    callback: TgpuMapCallback,
    user: usize,
    fired: bool,
}

impl MapReply {
    fn fire(mut self, result: Result<(), wgpu::BufferAsyncError>) {
        self.fired = true;
        match result {
            Ok(()) => (self.callback)(self.user as *mut c_void, TGPU_MAP_OK, std::ptr::null()),
            Err(e) => {
                let text = CString::new(e.to_string().replace('\0', " ")).unwrap_or_default();
                (self.callback)(self.user as *mut c_void, TGPU_MAP_ERROR, text.as_ptr());
            }
        }
    }
}

impl Drop for MapReply {
    fn drop(&mut self) {
        if !self.fired {
            (self.callback)(self.user as *mut c_void, TGPU_MAP_DROPPED, std::ptr::null());
        }
    }
}

#[no_mangle]
pub extern "C" fn tgpu_buffer_map_read(
    buf: *const TgpuBuffer,
    offset: u64,
    size: u64,
    callback: TgpuMapCallback,
    user: *mut c_void,
    err: *mut *mut c_char,
) -> bool {
    let buf = unsafe { &*buf };
    let reply = MapReply { callback, user: user as usize, fired: false };
    guarded(err, move || {
        buf.0.map_async(wgpu::MapMode::Read, offset..offset + size, move |r| reply.fire(r))
    })
    .is_some()
}

/// Waits for the submitted work, at most `timeout_ms` milliseconds.
#[no_mangle]
pub extern "C" fn tgpu_device_poll(
    dev: *const TgpuDevice,
    timeout_ms: u64,
    err: *mut *mut c_char,
) -> bool {
    let dev = unsafe { &*dev };
    let polled = guarded(err, || {
        dev.device.poll(wgpu::PollType::Wait {
            submission_index: None,
            timeout: Some(Duration::from_millis(timeout_ms)),
        })
    });
    match polled {
        Some(Ok(_)) => true,
        Some(Err(e)) => {
            set_error(err, &e.to_string());
            false
        }
        None => false,
    }
}

/// Copies `size` bytes of the mapped range at `offset` into `dst`.
#[no_mangle]
pub extern "C" fn tgpu_buffer_read_mapped(
    buf: *const TgpuBuffer,
    offset: u64,
    size: u64,
    dst: *mut u8,
    dst_len: usize,
    err: *mut *mut c_char,
) -> bool {
    let buf = unsafe { &*buf };
    guarded(err, || {
        let view = buf.0.get_mapped_range(offset..offset + size);
        let n = dst_len.min(view.len());
        unsafe { std::ptr::copy_nonoverlapping(view.as_ptr(), dst, n) };
    })
    .is_some()
}

#[no_mangle]
pub extern "C" fn tgpu_buffer_unmap(buf: *const TgpuBuffer) {
    let buf = unsafe { &*buf };
    guarded(std::ptr::null_mut(), || buf.0.unmap());
}

#[cfg(test)]
mod tests {
    use std::collections::BTreeMap;

    /// Every `TGPU_NAME = value` enumerator of the C header.
    fn header_constants() -> BTreeMap<String, u32> {
        let header = include_str!("../../gpu_sys.h");
        let mut found = BTreeMap::new();
        for (at, _) in header.match_indices("TGPU_") {
            let rest = &header[at..];
            let name_len = rest.find(|c: char| !(c.is_ascii_alphanumeric() || c == '_')).unwrap_or(rest.len());
            let Some(value) = rest[name_len..].trim_start().strip_prefix('=') else { continue };
            let value = value.trim_start();
            let digits = value.find(|c: char| !c.is_ascii_digit()).unwrap_or(value.len());
            let parsed = value[..digits].parse().expect("a decimal value after '='");
            assert!(found.insert(rest[..name_len].to_string(), parsed).is_none(), "{} twice", &rest[..name_len]);
        }
        found
    }

    #[test]
    fn header_constants_equal_the_crates() {
        let ours = [
            ("TGPU_USAGE_MAP_READ", super::TGPU_USAGE_MAP_READ),
            ("TGPU_USAGE_COPY_SRC", super::TGPU_USAGE_COPY_SRC),
            ("TGPU_USAGE_COPY_DST", super::TGPU_USAGE_COPY_DST),
            ("TGPU_USAGE_UNIFORM", super::TGPU_USAGE_UNIFORM),
            ("TGPU_USAGE_STORAGE", super::TGPU_USAGE_STORAGE),
            ("TGPU_BINDING_UNIFORM", super::TGPU_BINDING_UNIFORM),
            ("TGPU_BINDING_STORAGE_READ", super::TGPU_BINDING_STORAGE_READ),
            ("TGPU_BINDING_STORAGE_WRITE", super::TGPU_BINDING_STORAGE_WRITE),
            ("TGPU_FILTER_INTERNAL", super::TGPU_FILTER_INTERNAL),
            ("TGPU_FILTER_OUT_OF_MEMORY", super::TGPU_FILTER_OUT_OF_MEMORY),
            ("TGPU_FILTER_VALIDATION", super::TGPU_FILTER_VALIDATION),
            ("TGPU_ERROR_NONE", super::TGPU_ERROR_NONE),
            ("TGPU_ERROR_OUT_OF_MEMORY", super::TGPU_ERROR_OUT_OF_MEMORY),
            ("TGPU_ERROR_VALIDATION", super::TGPU_ERROR_VALIDATION),
            ("TGPU_ERROR_INTERNAL", super::TGPU_ERROR_INTERNAL),
            ("TGPU_MAP_OK", super::TGPU_MAP_OK),
            ("TGPU_MAP_ERROR", super::TGPU_MAP_ERROR),
            ("TGPU_MAP_DROPPED", super::TGPU_MAP_DROPPED),
        ];
        let ours: BTreeMap<String, u32> = ours.iter().map(|(n, v)| (n.to_string(), *v)).collect();
        assert_eq!(header_constants(), ours);
    }

    /// The usage bits are the crates' own, so the header's pass through unchanged.
    #[test]
    fn usage_bits_are_the_crates_bits() {
        let pairs = [
            (super::TGPU_USAGE_MAP_READ, wgpu::BufferUsages::MAP_READ),
            (super::TGPU_USAGE_COPY_SRC, wgpu::BufferUsages::COPY_SRC),
            (super::TGPU_USAGE_COPY_DST, wgpu::BufferUsages::COPY_DST),
            (super::TGPU_USAGE_UNIFORM, wgpu::BufferUsages::UNIFORM),
            (super::TGPU_USAGE_STORAGE, wgpu::BufferUsages::STORAGE),
        ];
        for (ours, theirs) in pairs {
            assert_eq!(ours, theirs.bits());
        }
    }
}
