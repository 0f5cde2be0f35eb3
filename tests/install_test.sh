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
exec_name="$(sed -n 's/^Exec=//p' "$desktop" | cut -d' ' -f1)"
[[ -e "$prefix/bin/$exec_name" ]] || fail "Exec=$exec_name is not installed in bin"
[[ -x "$prefix/bin/selvik" ]] || fail "no bin/selvik"
unit="$prefix/lib/systemd/system/selvik.service"
[[ -f "$unit" ]] || fail "no selvik.service"
grep -qx "ExecStart=$prefix/bin/selvik run" "$unit" || grep -q '^ExecStart=/.*/bin/selvik run$' "$unit" || fail "selvik.service starts no selvik run"
# The GNOME Shell extension, its compiled schema, and a default that names the programs as
# their processes show them: vexlor by its real file, not the link in bin/.
extension="$prefix/share/gnome-shell/extensions/windowlist@vexlor.org"
for f in extension.js metadata.json schemas/gschemas.compiled; do
  [[ -f "$extension/$f" ]] || fail "no $f in the GNOME Shell extension"
done
grep -q '"uuid": "windowlist@vexlor.org"' "$extension/metadata.json" || fail "the extension's metadata names another uuid"
schema="$extension/schemas/org.vexlor.WindowList.gschema.xml"
vexlor_file="${real#"$prefix"}"
grep -q "<default>\['[^']*$vexlor_file', '[^']*/bin/selvik'\]</default>" "$schema" ||
  fail "allowed-callers does not default to $vexlor_file and bin/selvik: $(grep '<default>' "$schema")"
[[ -f "$prefix/etc/dconf/db/local.d/00-vexlor-windowlist" && -f "$prefix/etc/dconf/db/local.d/locks/00-vexlor-windowlist" ]] ||
  fail "no dconf default and locks for the extension"
! grep -v '^#' "$prefix/etc/dconf/db/local.d/00-vexlor-windowlist" | grep -q . || fail "the dconf default is not all commented out"
echo "install: all in place under $prefix"
