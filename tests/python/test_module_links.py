"""The module's dynamic dependencies: the GPU interface opens the Vulkan
loader only at run time, so the module loads where no Vulkan is installed."""

import subprocess

import tembic_py


def dependencies(path):
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def test_no_vulkan_library_is_a_dependency():
    deps = dependencies(tembic_py.__file__)
    assert any(d.startswith("libc.so") for d in deps), deps
    assert [d for d in deps if "vulkan" in d.lower()] == []

