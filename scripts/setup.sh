#!/usr/bin/env bash
# Installs, on Debian 12 as root, every package that building and testing tarno needs.
# Packages already present are skipped; apt is not touched at all when nothing is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libpng-dev zlib1g-dev libjpeg62-turbo-dev liblcms2-dev
  libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev libomp-dev
  libjpeg-turbo-progs pngcheck imagemagick python3-pil python3-numpy apngdis
  # Other allocators, preloaded by the tests to show tarno runs under any.
  libjemalloc2 libtcmalloc-minimal4
)
# Peers that the comparison script runs beside tarno.
if [ "${TARNO_WITH_PEERS:-0}" = 1 ]; then
  packages+=(optipng pngcrush pngquant jpegoptim hyperfine bc apngopt)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
