#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsdl2-dev libzstd-dev libssl-dev libx11-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers glslc libglm-dev
  spirv-tools spirv-cross glslang-tools libspirv-cross-c-shared-dev
  libgtest-dev libgmock-dev libbenchmark-dev libimgui-dev
  squashfs-tools xvfb x11-apps twm tzdata faketime
  python3 openssl util-linux sox
  clang libclang-rt-14-dev
  libosmesa6-dev
  libzydis-dev
  libsquish-dev libyuv-dev libosmesa6-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
