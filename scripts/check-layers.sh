#!/usr/bin/env bash
# Holds the includes of src/ to the layers that src/CMakeLists.txt links:
#
#   os              src/platform/os         Qt Core, libattr, Linux calls
#   window sources  src/platform/desktops   Qt Core, Qt DBus, xcb, libwayland-client
#     x11/, wayland/, gnome/                one desktop family each; beside the OS layer
#                                           each sees only the wing's window types
#                                           (windows.h), never another family
#     the wing's root                       the window types and a session's whole list
#   list core       src/list_core           Qt Core
#   forms           src/platform/forms      Qt Widgets
#   subsystems      src/windows_list, src/prohibition, src/service_settings, src/about
#   app             src/app
#   selvik          src/selvik              the service: Qt Core, DBus, Network; no forms
#
# A file includes the project headers of its own folder and of the layers below it: none
# of a layer above, none of another subsystem or desktop family. The OS layer, the window
# sources and the list core, which a service without a display links, include no header
# of Qt Gui, Widgets or Svg (the window sources may use Qt DBus, the others Qt Core
# alone); only the X11 family includes xcb, only the Wayland family libwayland-client (and
# the protocols' generated headers), only the OS layer libattr, only the service libsystemd.
# Prints every breach and fails if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

os="platform/os/"
types="$os platform/desktops/windows.h"
desktops="$os platform/desktops/"
core="$desktops list_core/"
forms="$core platform/forms/"
subsystems="windows_list/ prohibition/ service_settings/ about/"

# folder|project-include prefixes its files may use
layers=(
  "platform/os|$os"
  "platform/desktops/x11|$types platform/desktops/x11/"
  "platform/desktops/wayland|$types platform/desktops/wayland/"
  "platform/desktops/gnome|$types platform/desktops/gnome/"
  "platform/desktops|$desktops"
  "list_core|$core"
  "platform/forms|$forms"
  "windows_list|$forms windows_list/"
  "prohibition|$forms prohibition/"
  "service_settings|$forms service_settings/"
  "about|$forms about/"
  "app|$forms $subsystems app/"
  "selvik|$core selvik/"
)
# The layers free of Qt Gui and Widgets, and the Qt modules each may use.
declare -A core_folders=(
  [platform/os]="QtCore"
  [platform/desktops]="QtCore QtDBus"
  [list_core]="QtCore"
)
# The system headers only one folder (and the folders inside it) may include.
declare -A system_headers=(
  [platform/desktops/x11]="xcb/* X11/*"
  [platform/desktops/wayland]="wayland-*.h *-client-protocol.h"
  [platform/os]="attr/* sys/xattr.h"
  [selvik]="systemd/*"
)
# The service, which starts without a display: Qt Core, DBus and Network, no Gui.
service_folders=("selvik")

breaches=0
breach() {
  echo "check-layers: $*" >&2
  breaches=$((breaches + 1))
}

# The sources of a layer's folder, without those of a layer folder inside it
# (src/platform/desktops/x11 is not the wing root's).
layer_files() {
  local folder=$1 prune=()
  for entry in "${layers[@]}"; do
    local other=${entry%%|*}
    [[ $other == "$folder"/* ]] && prune+=(-path "src/$other" -prune -o)
  done
  find "src/$folder" "${prune[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print | sort
}

# Every source below the folder, layer folders inside it included.
all_files() { find "src/$1" -type f \( -name '*.h' -o -name '*.cpp' \) -print | sort; }

# Lines "N:header" of the file's #include "header" (open '"') or #include <header> (open '<').
includes() {
  local file=$1 open=$2 close='"'
  [[ $open == '<' ]] && close='>'
  { grep -n "^[[:space:]]*#[[:space:]]*include[[:space:]]*$open" "$file" || true; } |
    sed -E "s/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*.([^$close]*)$close.*/\1:\2/"
}

# Every source of src/ is in a layer, so none goes unchecked.
declare -A layered=()
for entry in "${layers[@]}"; do
  while IFS= read -r f; do layered[$f]=1; done < <(layer_files "${entry%%|*}")
done
while IFS= read -r f; do
  [[ -n ${layered[$f]:-} ]] || breach "$f is in no layer; add its folder to scripts/check-layers.sh"
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

for entry in "${layers[@]}"; do
  folder=${entry%%|*}
  read -r -a allowed <<< "${entry#*|}"
  while IFS= read -r file; do
    while IFS=: read -r line header; do
      ok=
      for prefix in "${allowed[@]}"; do
        [[ $header == "$prefix"* ]] && ok=1
      done
      [[ -n $ok ]] || breach "$file:$line includes \"$header\", above or beside the layer of src/$folder"
    done < <(includes "$file" '"')
    while IFS=: read -r line header; do
      for owner in "${!system_headers[@]}"; do
        [[ $folder == "$owner" || $folder == "$owner"/* ]] && continue
        for pattern in ${system_headers[$owner]}; do
          # shellcheck disable=SC2053 # the pattern is a glob on purpose
          [[ $header == $pattern ]] && breach "$file:$line includes <$header>, which only src/$owner may"
        done
      done
    done < <(includes "$file" '<')
  done < <(layer_files "$folder")
done

# The headers of Qt Core, to tell a Core header from any other Qt header.
qt_include=$(pkg-config --variable=includedir Qt6Core 2>/dev/null || true)
if [[ -z $qt_include ]] && command -v qmake6 > /dev/null; then qt_include=$(qmake6 -query QT_INSTALL_HEADERS || true); fi
qt_core=${qt_include:+$qt_include/QtCore}
[[ -n $qt_core && -d $qt_core ]] || {
  qt_core=
  echo "check-layers: Qt Core's headers not found; the Qt includes are checked against names only" >&2
}
# Headers of Qt Gui and Widgets by name, caught even where Qt Core's headers are not found.
gui_modules="QtGui|QtWidgets|QtSvg|QtSvgWidgets|QtOpenGL|QtOpenGLWidgets"
gui_classes="QWidget|QApplication|QGuiApplication|QPixmap|QIcon|QImage|QPainter|QColor|QFont|QFontMetrics"
gui_classes+="|QScreen|QWindow|QAction|QTextBrowser|QTextDocument|QMessageBox|QDialog|QSvgRenderer"
gui_classes+="|QKeyEvent|QMouseEvent|QCloseEvent|QClipboard|QDesktopServices|QPalette|QStyle"
gui_names="^($gui_modules)(/|\$)|^($gui_classes)\$"

for folder in "${!core_folders[@]}"; do
  read -r -a modules <<< "${core_folders[$folder]}"
  while IFS= read -r file; do
    while IFS=: read -r line header; do
      if [[ $header =~ $gui_names ]]; then
        breach "$file:$line includes <$header>: src/$folder stands on ${modules[*]} alone"
        continue
      fi
      [[ -n $qt_core ]] || continue
      # A Qt header: a module's (QtCore, QtGui/QPixmap), a class's (QString) or a
      # lower-case one (qstring.h). Any but the layer's own modules' is a breach.
      if [[ $header =~ ^Qt[A-Za-z]+(/|$) ]]; then
        ok=
        for module in "${modules[@]}"; do [[ $header == "$module" || $header == "$module"/* ]] && ok=1; done
        [[ -n $ok ]] || breach "$file:$line includes <$header>: src/$folder stands on ${modules[*]} alone"
      elif [[ $header =~ ^Q[A-Z][A-Za-z0-9]*$ || $header =~ ^q[a-z0-9_]+\.h$ ]]; then
        ok=
        for module in "${modules[@]}"; do [[ -e $(dirname "$qt_core")/$module/$header ]] && ok=1; done
        [[ -n $ok ]] ||
          breach "$file:$line includes <$header>, which is not of ${modules[*]}: src/$folder stands on them alone"
      fi
    done < <(includes "$file" '<')
  done < <(all_files "$folder")
done

qt_dirs=()
if [[ -n $qt_core ]]; then
  for module in QtCore QtDBus QtNetwork; do qt_dirs+=("$(dirname "$qt_core")/$module"); done
fi
for folder in "${service_folders[@]}"; do
  while IFS= read -r file; do
    while IFS=: read -r line header; do
      if [[ $header =~ $gui_names ]]; then
        breach "$file:$line includes <$header>: src/$folder starts without a display"
        continue
      fi
      ((${#qt_dirs[@]} > 0)) || continue
      if [[ $header =~ ^Q[A-Z][A-Za-z0-9]*$ ]]; then
        found=
        for dir in "${qt_dirs[@]}"; do [[ -e $dir/$header ]] && found=1; done
        [[ -n $found ]] || breach "$file:$line includes <$header>, not of Qt Core, DBus or Network: src/$folder starts without a display"
      fi
    done < <(includes "$file" '<')
  done < <(all_files "$folder")
done

if ((breaches > 0)); then
  echo "check-layers: $breaches breach(es) of the layers" >&2
  exit 1
fi
echo "check-layers: the includes keep to the layers"
