#!/usr/bin/env bash
# The Ansible role on this machine (-c local) into a scratch system folder and data folder:
# the first run writes the locator, the data file and selvik.ini as Vexlor's own code
# writes them (tests/ansible/vexlor_files.cpp); a second run changes nothing; a wrong
# variable stops the role before it writes anything; and a changed central list, served
# over HTTP on the loopback, reaches the data file within its update interval: fetched by
# `selvik fetch` as an unprivileged user, handed over, and installed by `selvik run` as
# root, the two started as the units start them where no systemd runs. It runs in
# --check mode on a fresh host first, writing nothing; and a central list behind a
# password is fetched with it, never shown by the role or either side of Selvik, in a
# selvik.ini only root and the group may read. Needs root (the role sets owners);
# skipped (77) without it or without ansible-playbook.
#   ansible_test.sh VEXLOR_FILES SELVIK
set -euo pipefail
vexlor_files="$1"
selvik="$2"
here="$(cd "$(dirname "$0")" && pwd)"
playbook="$here/../deploy/ansible/site.yml"

if [[ $(id -u) -ne 0 ]]; then echo "ansible: skipped, needs root"; exit 77; fi
if ! command -v ansible-playbook >/dev/null; then echo "ansible: skipped, no ansible-playbook"; exit 77; fi

tmp="$(mktemp -d /tmp/selvik-ansible-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "ansible: $*" >&2
  [[ -f "$tmp/selvik.log" ]] && sed 's/^/selvik: /' "$tmp/selvik.log" >&2
  [[ -f "$tmp/selvik-fetch.log" ]] && sed 's/^/selvik fetch: /' "$tmp/selvik-fetch.log" >&2
  exit 1
}

# Ansible keeps its temporary files and its locale out of the machine's way.
export LC_ALL=C.UTF-8 LANG=C.UTF-8 ANSIBLE_HOME="$tmp/ansible-home" ANSIBLE_LOCAL_TEMP="$tmp/ansible-tmp" \
  ANSIBLE_REMOTE_TEMP="$tmp/ansible-tmp" ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
  ANSIBLE_PYTHON_INTERPRETER=auto_silent ANSIBLE_FORCE_COLOR=0

mkdir -p "$tmp/central"
central="$tmp/central/list.dat"
banner='   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE'
# CR LF line ends, a tab, and bytes that are no UTF-8: any text conversion on the way shows.
printf '%s\r\nGame\tGameClass\r\nSpiel \xe9\xff\tJeu\r\n' "$banner" >"$central"
# Older than anything written later in this test: the server's Last-Modified has whole
# seconds, and the changed list must read as newer than the one Selvik fetched.
touch -d '2020-01-01 00:00:00' "$central"

# The central list over HTTP on the loopback, on a port the kernel picks. The log is made
# here: the server's shell opens it only once it runs, which a loaded machine may put off
# past the first look at it.
: >"$tmp/http.log"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$tmp/central" >"$tmp/http.log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^Serving HTTP on [^ ]* port \([0-9]*\).*/\1/p' "$tmp/http.log")"
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || fail "the HTTP server did not start: $(cat "$tmp/http.log")"
source_url="http://127.0.0.1:$port/list.dat"

system="$tmp/system"
data="$tmp/data/list.dat"
update_seconds=2
vars=(-e "selvik_package=" -e "selvik_system_dir=$system" -e "selvik_data_file=$data"
      -e "selvik_list_source=$source_url" -e "selvik_admin_group=root" -e "selvik_manage_service=false"
      -e "selvik_action=none" -e "selvik_idle_seconds=20" -e "selvik_update_seconds=$update_seconds"
      -e "selvik_messages=true" -e "selvik_grace_seconds=1.5")

play() {  # play LOG [extra arguments]: runs the playbook, keeps its output
  local log="$1"
  shift
  ansible-playbook -c local -i localhost, "$playbook" "${vars[@]}" "$@" >"$log" 2>&1
}
changed_of() { sed -n 's/^localhost *:.* changed=\([0-9]*\).*/\1/p' "$1"; }

# A wrong variable: nothing may be written.
if play "$tmp/wrong.log" -e selvik_idle_seconds=3; then fail "an idle time of 3 seconds was taken"; fi
grep -q 'a variable is missing or out of range' "$tmp/wrong.log" || fail "no word on the wrong variable: $(cat "$tmp/wrong.log")"
[[ ! -e "$system" && ! -e "$tmp/data" ]] || fail "a wrong variable left folders behind"

# Check mode on a fresh host: nothing is there yet, not even the group, and nothing may be
# made.
play "$tmp/check.log" --check -e "selvik_admin_group=selvik-check-$$" ||
  fail "the role fails in check mode on a fresh host: $(cat "$tmp/check.log")"
[[ "$(changed_of "$tmp/check.log")" -gt 0 ]] || fail "check mode on a fresh host says nothing would change"
[[ ! -e "$system" && ! -e "$tmp/data" ]] || fail "check mode made folders"
! getent group "selvik-check-$$" >/dev/null || fail "check mode made the group"

play "$tmp/first.log" || fail "the first run failed: $(cat "$tmp/first.log")"
[[ "$(changed_of "$tmp/first.log")" -gt 0 ]] || fail "the first run changed nothing"

# The same files through Vexlor's code: the locator naming the same data file, and
# selvik.ini with the same settings in a folder of its own.
mkdir -p "$tmp/vexlor-system" "$tmp/vexlor-data"
VEXLOR_SYSTEM_DIR="$tmp/vexlor-system" "$vexlor_files" "$data" "$tmp/vexlor-data/list.dat" -1 20 "$update_seconds" 1 \
  "$source_url" 1.5 || fail "Vexlor's code could not write the files"
cmp "$system/Gdata.loc" "$tmp/vexlor-system/Gdata.loc" || fail "the locator differs from Vexlor's"
[[ "$(stat -c %a "$system/Gdata.loc")" == 644 ]] || fail "the locator's mode is not 0644"
cmp "$(dirname "$data")/selvik.ini" "$tmp/vexlor-data/selvik.ini" ||
  fail "selvik.ini differs from Vexlor's: $(od -c "$(dirname "$data")/selvik.ini") against $(od -c "$tmp/vexlor-data/selvik.ini")"
cmp "$data" "$central" || fail "the data file is not the central list byte for byte"
[[ "$(stat -c %a "$system")" == 2775 ]] || fail "the system folder's mode is not 2775"

play "$tmp/second.log" || fail "the second run failed: $(cat "$tmp/second.log")"
[[ "$(changed_of "$tmp/second.log")" == 0 ]] || fail "the second run changed something: $(cat "$tmp/second.log")"

# Selvik on the configuration the role wrote, serving no display: only its source matters.
# Its action is none (-1) all the same, should logind know a session here. The service as
# root; its fetcher as nobody, who reads selvik.ini through the group the role gave it (the
# unit's dynamic user has selvik-admin; the role was told root here), and writes nothing
# but the handover folder.
fetch_user=(setpriv --reuid=nobody --regid=nogroup --groups=0 --inh-caps=-all --bounding-set=-all --)
start_selvik() {  # start_selvik SYSTEM_DIR HANDOVER LOG_PREFIX: the service and its fetcher
  mkdir -p "$2"
  chown nobody:nogroup "$2"
  env -u DISPLAY -u WAYLAND_DISPLAY -u NOTIFY_SOCKET VEXLOR_SYSTEM_DIR="$1" SELVIK_HANDOVER_DIR="$2" \
    "$selvik" run >"$3.log" 2>&1 &
  pids+=($!)
  env -u DISPLAY -u WAYLAND_DISPLAY -u NOTIFY_SOCKET VEXLOR_SYSTEM_DIR="$1" SELVIK_HANDOVER_DIR="$2" \
    "${fetch_user[@]}" "$selvik" fetch >"$3-fetch.log" 2>&1 &
  pids+=($!)
}
# The selvik that nobody runs must be one nobody may reach.
chmod 0755 "$tmp"
start_selvik "$system" "$tmp/handover" "$tmp/selvik"
for _ in $(seq 100); do
  grep -q "entries from $data" "$tmp/selvik.log" && break
  sleep 0.1
done
grep -q "entries from $data" "$tmp/selvik.log" || fail "Selvik did not load the list the role wrote"

printf '%s\r\nGame\tGameClass\r\nOther\tOtherClass\r\n' "$banner" >"$tmp/central/next.dat"
mv "$tmp/central/next.dat" "$central"
changed_at=$(date +%s%N)
# One interval, and a margin for a loaded machine to start the fetch and save it.
deadline=$((changed_at + (update_seconds + 3) * 1000000000))
until cmp -s "$data" "$central"; do
  [[ $(date +%s%N) -lt $deadline ]] || fail "the changed central list did not reach the data file in time"
  sleep 0.1
done
echo "ansible: the changed list reached the data file after $((($(date +%s%N) - changed_at) / 1000000)) ms"
grep -q 'the list was replaced from its source' "$tmp/selvik.log" || fail "the service did not say it installed the list"
grep -q 'handed over to the service' "$tmp/selvik-fetch.log" ||
  fail "the fetcher did not say it handed the list over: $(cat "$tmp/selvik-fetch.log")"
[[ "$(stat -c %U "$tmp/handover/candidate.dat")" == nobody ]] || fail "the candidate was not written by the fetcher as nobody"

# A central list behind a password, served only to a request that gives it.
password='s3cret p@ss/w:rd'
mkdir -p "$tmp/private"
cp "$central" "$tmp/private/list.dat"
: >"$tmp/private.log"
python3 -u - "$tmp/private" "selvik:$password" >"$tmp/private.log" 2>&1 <<'PY' &
import base64, http.server, os, sys
want = "Basic " + base64.b64encode(sys.argv[2].encode()).decode()
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.headers.get("Authorization") != want:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="lists"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()
    def log_message(self, *args):
        pass
os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
pids+=($!)
private_port=""
for _ in $(seq 100); do
  private_port="$(head -1 "$tmp/private.log")"
  [[ "$private_port" =~ ^[0-9]+$ ]] && break
  sleep 0.1
done
[[ "$private_port" =~ ^[0-9]+$ ]] || fail "the password-protected server did not start: $(cat "$tmp/private.log")"
private_url="http://127.0.0.1:$private_port/list.dat"
secret_seen() { grep -e 's3cret' -e 'p%40ss' "$@"; }

vars=(-e "selvik_package=" -e "selvik_system_dir=$tmp/private-system" -e "selvik_data_file=$tmp/private-data/list.dat"
      -e "selvik_list_source=$private_url" -e "selvik_admin_group=root" -e "selvik_manage_service=false"
      -e "selvik_action=none" -e "selvik_update_seconds=$update_seconds" -e "selvik_list_username=selvik"
      -e "{\"selvik_list_password\": \"$password\"}")
# Shown as much as the role ever shows: verbose, with differences.
play "$tmp/private-first.log" -v --diff || fail "the run with a password failed: $(cat "$tmp/private-first.log")"
! secret_seen "$tmp/private-first.log" >&2 || fail "the role showed the password"
ini="$tmp/private-data/selvik.ini"
[[ "$(stat -c '%U:%G %a' "$ini")" == "root:root 660" ]] || fail "selvik.ini with a password is $(stat -c '%U:%G %a' "$ini")"
grep -qF "source=http://selvik:s3cret%20p%40ss%2Fw%3Ard@127.0.0.1:$private_port/list.dat" "$ini" ||
  fail "selvik.ini does not hold the address with its credentials: $(grep source "$ini")"
cmp "$tmp/private-data/list.dat" "$central" || fail "the list behind the password was not fetched"
play "$tmp/private-second.log" -v --diff || fail "the second run with a password failed"
[[ "$(changed_of "$tmp/private-second.log")" == 0 ]] || fail "the second run with a password changed something"
! secret_seen "$tmp/private-second.log" >&2 || fail "the second run showed the password"
# A wrong variable beside credentials in the address itself: refused, and not shown.
if play "$tmp/private-wrong.log" -e "selvik_list_source=http://selvik:s3cret@127.0.0.1:$private_port/list.dat" \
  -e selvik_list_username= -e selvik_list_password= -e selvik_idle_seconds=3; then
  fail "an idle time of 3 seconds was taken"
fi
grep -q "127.0.0.1:$private_port/list.dat" "$tmp/private-wrong.log" || fail "the refusal does not name the source"
! secret_seen "$tmp/private-wrong.log" >&2 || fail "the refusal showed the password"

# Selvik fetches with the password, and names the source without it when a fetch fails.
start_selvik "$tmp/private-system" "$tmp/private-handover" "$tmp/private-selvik"
printf '%s\r\nBehind\tPassword\r\n' "$banner" >"$tmp/private/next.dat"
mv "$tmp/private/next.dat" "$tmp/private/list.dat"
deadline=$(($(date +%s) + update_seconds + 10))
until cmp -s "$tmp/private-data/list.dat" "$tmp/private/list.dat"; do
  [[ $(date +%s) -lt $deadline ]] ||
    fail "Selvik did not fetch the list behind the password: $(cat "$tmp/private-selvik.log" "$tmp/private-selvik-fetch.log")"
  sleep 0.1
done
rm "$tmp/private/list.dat"
deadline=$(($(date +%s) + update_seconds + 10))
# The failure is the fetcher's to see and to say.
until grep -q 'the server answered 404' "$tmp/private-selvik-fetch.log"; do
  [[ $(date +%s) -lt $deadline ]] || fail "Selvik did not say its fetch failed: $(cat "$tmp/private-selvik-fetch.log")"
  sleep 0.1
done
grep -q "127.0.0.1:$private_port/list.dat" "$tmp/private-selvik-fetch.log" ||
  fail "Selvik's failure does not name the source"
! secret_seen "$tmp/private-selvik.log" "$tmp/private-selvik-fetch.log" >&2 || fail "Selvik logged the password"
echo "ansible: the role wrote what Vexlor writes, changed nothing on its second run, passed in check mode on a fresh host, and Selvik fetched the change, with and without a password it never showed"
