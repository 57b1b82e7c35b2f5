#!/usr/bin/env bash
# Installs the system packages, the Python build and test tools, and the
# tembic_py module itself (built from this checkout).
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libtbb-dev libre2-dev nlohmann-json3-dev libxxhash-dev libyaml-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libgtest-dev libbenchmark-dev libmimalloc2.0
  mesa-vulkan-drivers libvulkan1
)
missing=()
# The dependency fetcher uses the npm and cargo clients; install them only
# when the machine has none of its own (a toolchain in ~/.cargo counts).
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(npm)
command -v cargo >/dev/null 2>&1 || APT_PACKAGES+=(cargo)
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The GPU path (the crate under src/ann/encoder/gpu_sys and the C++ that uses
# it) needs cargo 1.87 or newer; with an older one (Debian's) the module is
# built without it and says so in one line. The module is whole either way:
# nothing outside the tests reaches the GPU path.
gpu=ON
cargo_version=$(cargo --version | awk '{print $2}')
if ! printf '%s\n' 1.87.0 "$cargo_version" | sort -V -C; then
  if [ "${TEMBIC_REQUIRE_GPU:-0}" = 1 ]; then
    echo "install.sh: TEMBIC_REQUIRE_GPU=1, but cargo $cargo_version is older than 1.87, which the GPU crates need" >&2
    exit 1
  fi
  gpu=OFF
  echo "install.sh: the GPU path is left out: cargo $cargo_version is older than 1.87, which its crates need"
fi

python3 -m pip install -q --disable-pip-version-check -r tools/requirements-dev.txt
python3 -m pip install -q --disable-pip-version-check --config-settings=cmake.define.TEMBIC_GPU=$gpu .
