#!/usr/bin/env bash
# The updater's main job, end to end, on a fresh stand-in machine: sets up a fresh Debian 12
# machine (packages only when missing) and builds, then in a new state root under /tmp
#   1. installs the sample product "Zentrova" 1.0.0 as its installer would,
#   2. starts the local HTTPS update endpoint, which forces version 1.1.0,
#   3. starts Vellion and the product, and runs Kestrad once,
#   4. reports what changed,
#   5. uninstalls silently and shows that nothing is left.
# The state root stays for inspection; its path is printed and saved in build/demo-last.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
repository=$(pwd -P)

step_name="set-up"
fail() {
    echo >&2
    echo "demo: FAILED during $step_name: $*" >&2
    [ -n "${state_root:-}" ] && echo "demo: the state root is kept for inspection: $state_root" >&2
    exit 1
}
step() {
    step_name=$1
    echo
    echo "== $1"
}
indent() { sed 's/^/    /'; }

step "Set-up: packages and build"
source scripts/setup.sh
ensure_packages || fail "the Debian packages could not be installed"
configure_and_build --target zv_installer zv_endpoint zv_sample_product Kestrad Vellion uninstall \
    || fail "the build failed"

build="$repository/build"
installer="$build/tools/installer/zv_installer"
endpoint_program="$build/tools/endpoint/zv_endpoint"

# Every process this script starts, killed on the way out (the product may refuse to close): by id,
# and only while that id still names a process of this demo's machine (it may have been reused).
started_pids=()
cleanup() {
    local pid
    for pid in "${started_pids[@]}"; do
        if { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -qxF "ZENTROVA_PLATFORM_ROOT=$state_root"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
}
trap cleanup EXIT

source scripts/waitfor.sh
is_running() { kill -0 "$1" 2>/dev/null; }
is_stopped() { ! kill -0 "$1" 2>/dev/null; }

state_root=$(mktemp -d /tmp/zv-demo-XXXXXX)
state_root=$(cd "$state_root" && pwd -P)
echo "$state_root" > "$build/demo-last.txt"
echo
echo "State root: $state_root (saved in build/demo-last.txt)"
environment=$("$installer" environment "$state_root") || fail "the sandbox environment could not be made"
eval "$environment"
"$installer" machine --session 1 || fail "the machine's user session could not be recorded"
# Vellion, the product and Kestrad run in the user's Windows session 1.
export ZENTROVA_PLATFORM_SESSION=1

step "1. Install Zentrova 1.0.0"
"$installer" install --scope user --version 1.0.0 | indent || fail "the installation failed"
"$installer" status --scope user --expect installed >/dev/null || fail "the installation is incomplete"
install_root=$("$installer" path root --scope user)
updater_home=$("$installer" path updater-home --scope user)
updater_log=$("$installer" path updater-log --scope user)
user_data=$("$installer" path user-data --scope user)
version_before=$("$installer" status --scope user | sed -n 's/^installation record: present (version \(.*\))$/\1/p')
echo "    installed version: $version_before"

step "2. Start the update endpoint"
mkdir -p "$state_root/endpoint"
"$endpoint_program" --data "$state_root/endpoint" --version 1.1.0 --force-version 1.1.0 --grace-ms 2000 \
    > "$state_root/endpoint/output.log" 2>&1 &
endpoint_pid=$!
disown "$endpoint_pid"
started_pids+=("$endpoint_pid")
endpoint_ready() {
    is_running "$endpoint_pid" || fail "the endpoint ended: $(cat "$state_root/endpoint/output.log")"
    grep -q '^ready ' "$state_root/endpoint/output.log"
}
wait_for 60 "the endpoint" endpoint_ready
echo "    manifest: $(sed -n 's/^ready //p' "$state_root/endpoint/output.log") (force_update_version 1.1.0)"
echo "    its test CA is trusted through $state_root/trust; the updater policy points at it"

step "3. Start Vellion and Zentrova, run Kestrad once"
"$updater_home/Vellion.exe" > "$state_root/vellion.log" 2>&1 &
vellion_pid=$!
disown "$vellion_pid" # the uninstaller ends it; no job report for that
started_pids+=("$vellion_pid")
vellion_ready() {
    is_running "$vellion_pid" || fail "Vellion ended: $(cat "$state_root/vellion.log")"
    [ -f "$("$installer" path runtime-root --scope user)/Status/Vellion.ready.json" ]
}
wait_for 30 "Vellion's readiness record" vellion_ready
echo "    Vellion is serving session 1 (pid $vellion_pid)"

"$install_root/Zentrova.exe" --log "$state_root/product.log" > "$state_root/product.output" 2>&1 &
product_pid=$!
disown "$product_pid"
started_pids+=("$product_pid")
product_ready() {
    is_running "$product_pid" || fail "Zentrova ended: $(cat "$state_root/product.output")"
    grep -q '^ready' "$state_root/product.output"
}
wait_for 30 "Zentrova's window" product_ready
echo "    Zentrova 1.0.0 is running (pid $product_pid)"

local_app_data=${updater_home%/Zentrova/Zentrova/UpdaterBroker}
log_lines_before=0
[ -f "$updater_log" ] && log_lines_before=$(wc -l < "$updater_log")
echo "    Kestrad runs once; its events as they come (the whole log lines follow in the report):"
"$updater_home/Kestrad.exe" > "$state_root/kestrad.log" 2>&1 &
kestrad_pid=$!
started_pids+=("$kestrad_pid")
shown=$log_lines_before
deadline=$((SECONDS + 300))
while :; do
    if [ -f "$updater_log" ]; then
        total=$(wc -l < "$updater_log")
        if [ "$total" -gt "$shown" ]; then
            sed -n "$((shown + 1)),${total}p" "$updater_log" | tr -d '\r' | cut -d '|' -f 2 \
                | sed -E -e 's/^ +//' -e 's/ +$//' -e 's/(: | \/).*//' | indent
            shown=$total
        fi
    fi
    is_running "$kestrad_pid" || break
    [ $SECONDS -lt $deadline ] || fail "Kestrad did not finish its run within 300 s"
    sleep 0.5
done
kestrad_status=0
wait "$kestrad_pid" || kestrad_status=$?
[ "$kestrad_status" -eq 0 ] || fail "Kestrad ended with exit code $kestrad_status: $(cat "$state_root/kestrad.log")"
# The update asked the product to close; give its last words a moment. Should it still run, the
# report below shows why before the demo fails.
deadline=$((SECONDS + 10))
while is_running "$product_pid" && [ $SECONDS -lt $deadline ]; do sleep 0.2; done

step "4. Report"
version_after=$("$installer" status --scope user | sed -n 's/^installation record: present (version \(.*\))$/\1/p')
file_version=$("$installer" status --scope user | sed -n 's/^main executable: present (file version \(.*\))$/\1/p')
echo "Installed version before: ${version_before:-none}"
echo "Installed version after:  ${version_after:-none} (Zentrova.exe file version ${file_version:-unknown})"
echo "User data kept ($user_data):"
if [ -f "$user_data" ]; then indent < "$user_data"; else echo "    (missing)"; fi
echo "Zentrova's own events (epoch ms):"
indent < "$state_root/product.log"
awk '$2 == "close-requested" && !asked { asked = $1 } $2 == "closed" { closed = $1 }
     END { if (asked && closed) printf "    closed %d ms after the update asked it to\n", closed - asked }' \
    "$state_root/product.log"
is_running "$product_pid" && echo "    Zentrova 1.0.0 is still running"
echo "Balloons the notifier showed:"
balloons=$("$installer" balloons --session 1)
if [ -n "$balloons" ]; then indent <<< "$balloons"; else echo "    (none)"; fi
echo "Tracking requests the endpoint received:"
if [ -f "$state_root/endpoint/tracking.log" ]; then indent < "$state_root/endpoint/tracking.log"; else echo "    (none)"; fi
echo "Updater log lines of the run (times UTC; %LOCALAPPDATA% = $local_app_data):"
sed -n "$((log_lines_before + 1)),\$p" "$updater_log" | tr -d '\r' \
    | sed -E -e 's/^[0-9]{4}-[0-9]{2}-[0-9]{2}T([0-9:]{8})Z/\1/' -e "s|$local_app_data|%LOCALAPPDATA%|g" | indent
cp "$updater_log" "$state_root/updater.log"

[ "$version_after" = "1.1.0" ] || fail "the installed version is '${version_after:-none}', not 1.1.0"
[ -f "$user_data" ] && grep -q "Zentrova 1.0.0" "$user_data" || fail "the user data of 1.0.0 was not kept"

step "5. Uninstall silently"
uninstall_status=0
"$install_root/uninstall.exe" /silent || uninstall_status=$?
[ "$uninstall_status" -eq 0 ] || fail "uninstall /silent ended with exit code $uninstall_status"
temp_folder=$("$installer" path temp --scope user)
cleanup_ended() { ! compgen -G "$temp_folder/_Zentrova_cleanup_*" > /dev/null; }
echo "    waiting for the cleanup script to end ..."
wait_for 90 "the uninstaller's cleanup script" cleanup_ended
echo "Uninstall log:"
tr -d '\r' < "$("$installer" path uninstall-log --scope user)" | indent
echo "What is left of the installation:"
status_output=$("$installer" status --scope user --expect removed 2>&1) && removed=1 || removed=0
indent <<< "$status_output"
[ "$removed" -eq 1 ] || fail "the uninstall left parts of the installation behind"
echo "Tracking requests of the uninstall:"
grep ' uninstall-' "$state_root/endpoint/tracking.log" | indent || echo "    (none)"

echo
echo "Demo finished: Zentrova was updated from $version_before to $version_after and uninstalled."
echo "State root: $state_root"
