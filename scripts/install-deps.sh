#!/usr/bin/env bash
# Installs the Debian packages Vexlor needs that are not there yet.
#   install-deps.sh run    what building and starting Vexlor needs
#   install-deps.sh test   that, plus the X server, window manager and tools the tests drive
#   install-deps.sh package  what building the Debian packages and checking them needs
#   install-deps.sh fuzz   what the tests need, plus clang and libFuzzer (scripts/fuzz.sh)
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-svg-dev
            libxcb1-dev libxcb-res0-dev libxcb-icccm4-dev libxau-dev libattr1-dev libfontconfig-dev
            libwayland-dev plasma-wayland-protocols libglib2.0-bin libsystemd-dev)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth openbox xdotool wmctrl
           x11-utils imagemagick desktop-file-utils fonts-dejavu-core iproute2
           dbus python3 python3-dbusmock clang-format ansible sway foot wayland-protocols qt6-wayland
           kwin-wayland libgl1-mesa-dri gtk-4-examples wayland-utils gnome-shell
           bubblewrap strace systemd)
# dpkg-shlibdeps (dpkg-dev) and file give the packages their dependencies; lintian checks them;
# systemd-analyze (systemd) checks their units.
package_pkgs=(dpkg-dev file lintian systemd)
# libFuzzer and its sanitizers' runtime come with clang (scripts/fuzz.sh); CI does not fuzz.
fuzz_pkgs=(clang-14 libclang-rt-14-dev)

want=("${build_pkgs[@]}")
case "${1:-run}" in
  test) want+=("${test_pkgs[@]}") ;;
  package) want+=("${package_pkgs[@]}") ;;
  fuzz) want+=("${test_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
