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
# The GNOME Shell extension comes in the module format of one range of releases (43 and 44
# load a legacy script, 45 and later an ES module), and the packages serve the release they
# are built on, whose libraries dpkg-shlibdeps names: so the format is that release's
# GNOME Shell's, as its archive has it, not whatever shell is or is not installed on the
# build machine. VEXLOR_GNOME_SHELL_FORMAT=legacy|esm names it for another release.
gnome_format="${VEXLOR_GNOME_SHELL_FORMAT:-}"
if [[ -z "$gnome_format" ]]; then
  shell_major="$(apt-cache show --no-all-versions gnome-shell 2>/dev/null | sed -n 's/^Version: \([0-9]*\).*/\1/p' | head -1)"
  [[ -n "$shell_major" ]] ||
    { echo "package: this release's archive has no gnome-shell; set VEXLOR_GNOME_SHELL_FORMAT=legacy or esm" >&2; exit 1; }
  if ((shell_major < 45)); then gnome_format=legacy; else gnome_format=esm; fi
  echo "package: GNOME Shell $shell_major in this release's archive: the extension is built as $gnome_format"
fi
# Installed under /usr, so the desktop entries and the unit name the paths the package holds.
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVEXLOR_TESTS=OFF -DVEXLOR_BENCH=OFF -DVEXLOR_SANITIZE=OFF -DVEXLOR_GNOME_SHELL_FORMAT="$gnome_format"
cmake --build build-package -j "${VEXLOR_JOBS:-$(nproc)}"
rm -rf dist
mkdir -p dist
(cd build-package && cpack -G DEB -B "$PWD/../dist" >/dev/null)
# CPack leaves its staging folder beside the packages.
rm -rf dist/_CPack_Packages
ls -l dist/*.deb
