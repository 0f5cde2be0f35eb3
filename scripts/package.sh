#!/usr/bin/env bash
# Builds the Debian packages: installs what is missing, builds optimised into build-package/
# (no tests) and writes vexlor_*.deb and selvik_*.deb into dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package

# Debian's own hardening flags, so the binaries are built as the archive's are; without -g,
# as the package ships them stripped.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
CFLAGS="${CFLAGS//-g /}" CXXFLAGS="${CXXFLAGS//-g /}"
export CFLAGS CXXFLAGS LDFLAGS CPPFLAGS
CXXFLAGS="$CPPFLAGS $CXXFLAGS"
# Installed under /usr, so the desktop entries and the unit name the paths the package holds.
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVEXLOR_TESTS=OFF -DVEXLOR_BENCH=OFF -DVEXLOR_SANITIZE=OFF
cmake --build build-package -j "${VEXLOR_JOBS:-$(nproc)}"
rm -rf dist
mkdir -p dist
(cd build-package && cpack -G DEB -B "$PWD/../dist" >/dev/null)
# CPack leaves its staging folder beside the packages.
rm -rf dist/_CPack_Packages
ls -l dist/*.deb
