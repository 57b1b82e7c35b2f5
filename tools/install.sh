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

# The GPU compute interface (src/ann/encoder/gpu_sys) needs cargo 1.87 or
# newer; Debian's own cargo is older.
cargo_version=$(cargo --version | awk '{print $2}')
if ! printf '%s\n' 1.87.0 "$cargo_version" | sort -V -C; then
  echo "install.sh: cargo $cargo_version is too old for the GPU crates (1.87 or newer needed);" \
       "Debian's cargo is not enough: install a newer Rust toolchain first" >&2
  exit 1
fi

python3 -m pip install -q --disable-pip-version-check -r tools/requirements-dev.txt
python3 -m pip install -q --disable-pip-version-check .
