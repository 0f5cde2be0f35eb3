#!/usr/bin/env bash
# The Debian packages in dist/ (bash scripts/package.sh writes them) on this machine: lintian
# finds no error; they install with apt-get; every file dpkg lists is there; the maintainer
# scripts made the group and /etc/selvik and enabled the service and its fetcher; selvik
# --help runs; systemd-analyze accepts both units and rates each at 2.5 or below
# (tests/unit_files_test.sh); and a purge takes the packages away
# again but keeps what an administrator wrote in /etc/selvik. The machine is left as it
# was: the test removes its own locator and the group when it was not there before.
# Needs root; refuses to touch a machine that has the packages already.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "package: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "needs root (it installs and purges the packages)"
debs=(dist/selvik_*.deb dist/vexlor_*.deb)
for deb in "${debs[@]}"; do [[ -f "$deb" ]] || fail "no $deb: run bash scripts/package.sh first"; done
for p in selvik vexlor; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$'; then
    fail "$p is installed on this machine already: not testing over it"
  fi
done
[[ ! -e /etc/selvik ]] || fail "/etc/selvik exists already: not testing over it"

work="$(mktemp -d /tmp/selvik-package-XXXXXX)"
group_before=no
getent group selvik-admin >/dev/null && group_before=yes
cleanup() {
  rm -rf "$work"
  rm -f /etc/selvik/Gdata.loc
  rmdir /etc/selvik 2>/dev/null || true
  # Nothing of ours is left installed after a failure either (neither was there before).
  apt-get purge -y -qq vexlor selvik >/dev/null 2>&1 || true
  if [[ $group_before == no ]] && getent group selvik-admin >/dev/null; then delgroup --quiet selvik-admin || true; fi
}
trap cleanup EXIT

# Warnings are shown, not failed on: an initial upload that closes no bug is one, as these
# packages are built for the administrator's own machines, not for the archive.
if ! lintian --fail-on error "${debs[@]}" >"$work"/package-lintian.log 2>&1; then
  fail "lintian reports errors: $(cat "$work"/package-lintian.log)"
fi
grep -v 'running with root privileges' "$work"/package-lintian.log || true

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "${debs[@]/#/./}" >"$work"/package-install.log 2>&1 ||
  fail "apt-get install failed: $(cat "$work"/package-install.log)"

for p in selvik vexlor; do
  while IFS= read -r path; do
    [[ -e "$path" || -L "$path" ]] || fail "$p lists $path, which is not there"
  done < <(dpkg -L "$p")
done
[[ "$(stat -c '%U:%G %a' /etc/selvik)" == "root:selvik-admin 2775" ]] ||
  fail "/etc/selvik is $(stat -c '%U:%G %a' /etc/selvik), not root:selvik-admin 2775"
for unit in selvik.service selvik-fetch.service; do
  [[ -L /etc/systemd/system/multi-user.target.wants/$unit ]] || fail "$unit was not enabled"
  if [[ -d /run/systemd/system ]]; then
    systemctl is-active --quiet "$unit" || fail "$unit was not started"
  fi
done
selvik --help | grep -q '^Usage: selvik run' || fail "selvik --help says no usage"
# The GNOME Shell extension comes with the service, in the format of this release's shell,
# and so does its dconf example.
extension=/usr/share/gnome-shell/extensions/windowlist@vexlor.org
dpkg -L selvik | grep -qx "$extension/extension.js" || fail "the selvik package does not carry the GNOME Shell extension"
dpkg -L selvik | grep -qx /usr/share/doc/selvik/examples/dconf/00-vexlor-windowlist ||
  fail "the selvik package does not carry the dconf example"
shell_major="$(apt-cache show --no-all-versions gnome-shell 2>/dev/null | sed -n 's/^Version: \([0-9]*\).*/\1/p' | head -1)"
if [[ -n "$shell_major" ]]; then
  grep -q "\"shell-version\": \[[^]]*\"$shell_major\"" "$extension/metadata.json" ||
    fail "the extension does not serve this release's GNOME Shell $shell_major: $(grep shell-version "$extension/metadata.json")"
fi
real="$(readlink -f /usr/bin/vexlor)"
grep -qx "Exec=$real" /usr/share/applications/vexlor.desktop || fail "vexlor.desktop does not name $real"
mapfile -t units < <(dpkg -L selvik | grep '/lib/systemd/system/.*\.service$')
[[ ${#units[@]} -eq 2 ]] || fail "the selvik package does not carry its two units: ${units[*]}"
unit=$(printf '%s\n' "${units[@]}" | grep '/selvik\.service$')
# As installed, ExecStart names the installed binary; the man page is there for
# Documentation= where man is.
man=()
command -v man >/dev/null || man=(--man=no)
status=0
bash tests/unit_files_test.sh "${man[@]}" "${units[@]}" || status=$?
[[ $status -eq 0 || $status -eq 77 ]] || fail "the installed units fail their check"

# What an administrator wrote stays through a purge.
printf '/srv/selvik/list.dat' >/etc/selvik/Gdata.loc
apt-get purge -y -qq vexlor selvik >"$work"/package-purge.log 2>&1 || fail "apt-get purge failed: $(cat "$work"/package-purge.log)"
[[ -f /etc/selvik/Gdata.loc ]] || fail "the purge removed the administrator's locator"
[[ ! -e /usr/bin/selvik && ! -e "$unit" && ! -e "$real" ]] || fail "the purge left the programs behind"
for u in selvik.service selvik-fetch.service; do
  [[ ! -e /etc/systemd/system/multi-user.target.wants/$u ]] || fail "the purge left $u enabled"
done
rm /etc/selvik/Gdata.loc
rmdir /etc/selvik
# And an empty /etc/selvik goes with a purge.
apt-get install -y -qq "${debs[@]/#/./}" >"$work"/package-install.log 2>&1 || fail "the second install failed"
apt-get purge -y -qq vexlor selvik >"$work"/package-purge.log 2>&1 || fail "the second purge failed"
[[ ! -e /etc/selvik ]] || fail "the purge left an empty /etc/selvik"
# The Ansible role installs the package from its file and copies the list from a path (the
# test of the role itself, tests/ansible_test.sh, covers a URL and Selvik's fetches).
if command -v ansible-playbook >/dev/null; then
  scratch="$work/role"
  mkdir "$scratch"
  printf '   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE\r\nGame\tGameClass\r\n' \
    >"$scratch/central.dat"
  export LC_ALL=C.UTF-8 ANSIBLE_HOME="$scratch/ansible-home" ANSIBLE_LOCAL_TEMP="$scratch/ansible-tmp" \
    ANSIBLE_REMOTE_TEMP="$scratch/ansible-tmp" ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
    ANSIBLE_PYTHON_INTERPRETER=auto_silent
  role() {
    ansible-playbook -c local -i localhost, deploy/ansible/site.yml -e "selvik_package=$PWD/${debs[0]}" \
      -e "selvik_system_dir=$scratch/system" -e "selvik_data_file=$scratch/data/list.dat" \
      -e "selvik_list_source=$scratch/central.dat" -e selvik_manage_service=false >"$scratch/$1.log" 2>&1 ||
      fail "the role's $1 run failed: $(cat "$scratch/$1.log")"
    sed -n 's/^localhost *:.* changed=\([0-9]*\).*/\1/p' "$scratch/$1.log"
  }
  [[ "$(role first)" -gt 0 ]] || fail "the role's first run changed nothing"
  dpkg-query -W -f='${Status}' selvik | grep -q ' installed$' || fail "the role did not install ${debs[0]}"
  cmp "$scratch/data/list.dat" "$scratch/central.dat" || fail "the role did not copy the list from its path"
  [[ "$(stat -c '%G' "$scratch/system")" == selvik-admin ]] || fail "the role's system folder is not selvik-admin's"
  [[ "$(role second)" == 0 ]] || fail "the role's second run changed something: $(cat "$scratch/second.log")"
  apt-get purge -y -qq selvik >"$work"/package-purge.log 2>&1 || fail "the purge after the role failed"
  echo "package: the role installed ${debs[0]} and changed nothing on its second run"
else
  echo "package: no ansible-playbook here; the role's install from a file is not tested"
fi
echo "package: installed, checked and purged; $(for d in "${debs[@]}"; do basename "$d"; done | tr '\n' ' ')"
