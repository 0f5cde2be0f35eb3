#!/usr/bin/env bash
# The layer check refuses what it is there to refuse: each planted include, in a copy of
# src/, must fail it and be named, and the tree as it is must pass.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$here/scripts/check-layers.sh" "$work/scripts/"

failures=0
# file|line planted|what the breach names
plants=(
  'platform/os/files.h|#include "platform/desktops/windows.h"|above or beside the layer of src/platform/os'
  'platform/os/files.h|#include <xcb/xcb.h>|which only src/platform/desktops/x11 may'
  'platform/desktops/x11/x11_windows.h|#include "platform/desktops/wayland/wayland_source.h"|above or beside'
  'platform/desktops/gnome/gnome_source.h|#include "list_core/lines.h"|above or beside'
  'platform/desktops/wayland/wayland_source.h|#include <QtGui/QImage>|stands on'
  'platform/desktops/desktop_windows.h|#include <wayland-client.h>|which only src/platform/desktops/wayland may'
  'list_core/lines.h|#include <QWidget>|stands on'
  'list_core/lines.h|#include "platform/forms/form.h"|above or beside'
  'platform/forms/form.h|#include "prohibition/entries.h"|above or beside'
  'selvik/rules.h|#include "platform/forms/form.h"|above or beside'
  'platform/forms/form.h|#include <systemd/sd-journal.h>|which only src/selvik may'
)
cp -r "$here/src" "$work/src"
bash "$work/scripts/check-layers.sh" > /dev/null 2>&1 || { echo "layer_check_test: the tree as it is fails"; failures=$((failures + 1)); }
for plant in "${plants[@]}"; do
  IFS='|' read -r file line expect <<< "$plant"
  cp "$work/src/$file" "$work/saved"
  echo "$line" >> "$work/src/$file"
  if out=$(bash "$work/scripts/check-layers.sh" 2>&1); then
    echo "layer_check_test: passed with $line in src/$file"
    failures=$((failures + 1))
  elif [[ $out != *"src/$file"*"$expect"* ]]; then
    echo "layer_check_test: $line in src/$file failed, but not as expected:"
    echo "$out"
    failures=$((failures + 1))
  fi
  cp "$work/saved" "$work/src/$file"
done
((failures == 0)) && echo "layer_check_test: every planted include was refused"
exit $((failures > 0))
