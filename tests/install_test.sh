#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop needs of it.
set -euo pipefail
build="$1"
prefix="$(mktemp -d /tmp/vexlor-install-XXXXXX)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install: $*" >&2; exit 1; }
[[ -L "$prefix/bin/vexlor" ]] || fail "bin/vexlor is not a link"
real="$(readlink -f "$prefix/bin/vexlor")"
[[ -x "$real" ]] || fail "bin/vexlor leads to no program"
# The program finds its help as "../help/kestan.hlp" from its own folder.
[[ -f "$(dirname "$real")/../help/kestan.hlp" ]] || fail "no help file at ../help/kestan.hlp beside $real"
head -1 "$(dirname "$real")/../help/kestan.hlp" | grep -qx 'VEXLOR HELP' || fail "the help file is not ours"
desktop="$prefix/share/applications/vexlor.desktop"
[[ -f "$desktop" ]] || fail "no desktop entry"
desktop-file-validate "$desktop" || fail "the desktop entry is not valid"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
[[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ]] || fail "no icon named $icon in the hicolor theme"
# KDE Plasma compares a desktop entry's Exec with the real path of the program asking for
# a restricted interface: each entry names the installed program itself, by the prefix the
# build was configured for (here installed elsewhere).
configured="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
exec_path="$(sed -n 's/^Exec=//p' "$desktop" | cut -d' ' -f1)"
[[ "$exec_path" == "$configured/"* ]] || fail "Exec=$exec_path is not under the prefix $configured"
[[ "$(readlink -f "$prefix${exec_path#"$configured"}")" == "$real" && ! -L "$prefix${exec_path#"$configured"}" ]] ||
  fail "Exec=$exec_path is not the real path of bin/vexlor"
[[ -x "$prefix/bin/selvik" ]] || fail "no bin/selvik"
for entry in vexlor selvik; do
  file="$prefix/share/applications/$entry.desktop"
  [[ -f "$file" ]] || fail "no $entry.desktop"
  desktop-file-validate "$file" || fail "$entry.desktop is not valid"
  grep -qx 'X-KDE-Wayland-Interfaces=org_kde_plasma_window_management' "$file" ||
    fail "$entry.desktop does not ask for the window-management interface"
done
selvik_exec="$(sed -n 's/^Exec=//p' "$prefix/share/applications/selvik.desktop" | cut -d' ' -f1)"
[[ "$selvik_exec" == "$configured/bin/selvik" ]] || fail "selvik.desktop's Exec=$selvik_exec is not $configured/bin/selvik"
grep -qx 'NoDisplay=true' "$prefix/share/applications/selvik.desktop" || fail "selvik.desktop shows in menus"
# What the packages carry besides: man pages gzipped, each package's copyright and changelog,
# the file formats.
for f in share/man/man1/vexlor.1.gz share/man/man8/selvik.8.gz share/doc/vexlor/copyright \
         share/doc/selvik/copyright share/doc/vexlor/changelog.Debian.gz share/doc/selvik/changelog.Debian.gz; do
  gzip -t "$prefix/$f" 2>/dev/null || [[ "$f" == */copyright && -s "$prefix/$f" ]] || fail "no $f"
done
grep -q 'Gdata.loc' "$prefix/share/doc/selvik/file-formats.md" || fail "the file formats are not installed"
unit="$prefix/lib/systemd/system/selvik.service"
[[ -f "$unit" ]] || fail "no selvik.service"
grep -qx "ExecStart=$prefix/bin/selvik run" "$unit" || grep -q '^ExecStart=/.*/bin/selvik run$' "$unit" || fail "selvik.service starts no selvik run"
# The GNOME Shell extension, its compiled schema, and a default that names the programs as
# their processes show them: vexlor by its real file, not the link in bin/.
extension="$prefix/share/gnome-shell/extensions/windowlist@vexlor.org"
for f in extension.js metadata.json schemas/gschemas.compiled; do
  [[ -f "$extension/$f" ]] || fail "no $f in the GNOME Shell extension"
done
metadata="$extension/metadata.json"
grep -q '"uuid": "windowlist@vexlor.org"' "$metadata" || fail "the extension's metadata names another uuid"
grep -q '"settings-schema": "org.gnome.shell.extensions.vexlor-windowlist"' "$metadata" ||
  fail "the extension's schema is not under org.gnome.shell.extensions"
grep -q '"url": "https://' "$metadata" || fail "the extension's metadata gives no url"
# The releases its module format serves, each of them.
if grep -q '^const {Gio, GLib, Meta} = imports.gi;' "$extension/extension.js"; then
  releases='"43", "44"'
else
  releases='"45", "46", "47", "48", "49"'
fi
grep -q "\"shell-version\": \[$releases\]" "$metadata" ||
  fail "the extension's shell-version is not [$releases]: $(grep shell-version "$metadata")"
schema="$extension/schemas/org.gnome.shell.extensions.vexlor-windowlist.gschema.xml"
grep -q 'path="/org/gnome/shell/extensions/vexlor-windowlist/"' "$schema" || fail "the schema's path is not its id's"
vexlor_file="${real#"$prefix"}"
grep -q "<default>\['[^']*$vexlor_file', '[^']*/bin/selvik'\]</default>" "$schema" ||
  fail "allowed-callers does not default to $vexlor_file and bin/selvik: $(grep '<default>' "$schema")"
# The dconf default and locks, with the service as an example: all commented out, naming
# the programs where this build puts them, and locking every key that turns the extension
# off.
dconf="$prefix/share/doc/selvik/examples/dconf"
[[ -f "$dconf/00-vexlor-windowlist" && -f "$dconf/locks/00-vexlor-windowlist" ]] ||
  fail "no example dconf default and locks for the extension"
! grep -v '^#' "$dconf/00-vexlor-windowlist" "$dconf/locks/00-vexlor-windowlist" | grep -q '^[^:]*:.' ||
  fail "the dconf example is not all commented out"
grep -q "^#allowed-callers=\['$configured/[^']*/vexlor/bin/vexlor', '$configured/bin/selvik'\]$" \
  "$dconf/00-vexlor-windowlist" || fail "the dconf example names other programs: $(grep allowed "$dconf/00-vexlor-windowlist")"
for key in enabled-extensions disabled-extensions disable-user-extensions development-tools; do
  grep -qx "#/org/gnome/shell/$key" "$dconf/locks/00-vexlor-windowlist" || fail "the dconf example does not lock $key"
done
grep -qx "#/org/gnome/shell/extensions/vexlor-windowlist/allowed-callers" "$dconf/locks/00-vexlor-windowlist" ||
  fail "the dconf example does not lock allowed-callers"
echo "install: all in place under $prefix"
