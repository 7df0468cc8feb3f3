#!/usr/bin/env bash
# Benchmarks of the update path, ours against plain tools, on three package shapes:
#   large  one 512 MiB file
#   small  20,000 files of 4 KiB
#   mixed  200 MiB in 2,000 files, with 100 MiB of user data in the installation
#   userfiles  the product alone, with 200,000 user files of 100 bytes in the installation (not run
#          unless named in --shapes): the whole forced update against `cp -a` of the same user data
#          on the same volume, in the same run, as its baseline
# For each shape and run, side by side: the package download with verification (curl +
# sha256sum), the installer's extraction (bsdtar -xf), the whole forced update of a one-shot
# Kestrad (a shell baseline of the same steps), the time the product is closed, and Kestrad's
# peak resident memory. On the small shape also the service's stop: the time from a stop request
# to STOPPED at several points of a machine-wide service's update run. The slow-disk part runs the
# forced update once more with a disk slower than the network: bench/slowdisk.c, preloaded into
# Kestrad, holds its writes of the package to BENCH_SLOW_DISK_MIB_S (nothing else is slowed), and
# the run reports Kestrad's peak resident memory and the download time (it fails when the writes
# were not slowed). Prints medians and ratios (ours / baseline); writes CSV under build/bench/.
#
#   bench/run.sh [--quick] [--scale F] [--runs N] [--shapes "large small mixed userfiles"]
#                [--parts "download extraction update stop slowdisk"] [--keep] [--no-build]
#
# Environment: BENCH_SCALE (default 1; --quick = 0.02), BENCH_RUNS (default 3), BENCH_SHAPES,
# BENCH_PARTS, BENCH_BUILD_DIR (default build/), BENCH_SLOW_DISK_MIB_S (the slow disk's rate, default
# 20: about 15 s for the large package at full size), BENCH_KESTRAD_WRAP (a command put before
# Kestrad, for example "valgrind --tool=callgrind --callgrind-out-file=/tmp/kestrad.%p"; its times
# are then no measure).
# Everything runs against the loopback HTTPS endpoint in a fresh state root under /tmp, removed
# afterwards unless --keep is given.
set -euo pipefail
cd "$(dirname "$0")/.."
repository=$(pwd -P)
bench_dir="$repository/bench"

scale=${BENCH_SCALE:-1}
runs=${BENCH_RUNS:-3}
shapes=${BENCH_SHAPES:-"large small mixed"}
parts=${BENCH_PARTS:-"download extraction update stop slowdisk"}
slow_disk_rate=${BENCH_SLOW_DISK_MIB_S:-20}
keep=0
build_first=1
while [ $# -gt 0 ]; do
    case $1 in
    --quick) scale=0.02 ;;
    --scale) scale=$2; shift ;;
    --runs) runs=$2; shift ;;
    --shapes) shapes=$2; shift ;;
    --parts) parts=$2; shift ;;
    --keep) keep=1 ;;
    --no-build) build_first=0 ;;
    -h | --help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done

fail() {
    echo "bench: $*" >&2
    exit 1
}
note() { echo "bench: $*" >&2; }
[[ $scale =~ ^[0-9]*\.?[0-9]+$ ]] && awk -v s="$scale" 'BEGIN { exit !(s > 0 && s <= 1) }' \
    || fail "the scale must be a number above 0 and at most 1 (got '$scale')"
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "the number of runs must be a positive whole number (got '$runs')"
for shape in $shapes; do
    case $shape in
    large | small | mixed | userfiles) ;;
    *) fail "unknown shape '$shape' (large, small, mixed, userfiles)" ;;
    esac
done
for part in $parts; do
    case $part in
    download | extraction | update | stop | slowdisk) ;;
    *) fail "unknown part '$part' (download, extraction, update, stop, slowdisk)" ;;
    esac
done
wanted() { [[ " $parts " == *" $1 "* ]]; }
[[ $slow_disk_rate =~ ^[0-9]*\.?[0-9]+$ ]] && awk -v r="$slow_disk_rate" 'BEGIN { exit !(r > 0) }' \
    || fail "the slow disk's rate must be a positive number of MiB/s (got '$slow_disk_rate')"

build=${BENCH_BUILD_DIR:-"$repository/build"}
out="$build/bench"

# Free space first: the largest shape holds about 4 GiB at once (two product trees, the package,
# the cache copy, staging, backup and the installation).
need_bytes=$(awk -v s="$scale" 'BEGIN { printf "%d", 4.5 * 1073741824 * s + 268435456 }')
avail_bytes=$(df --output=avail -B1 /tmp | tail -1 | tr -d ' ')
if [ "$avail_bytes" -lt "$need_bytes" ]; then
    fail "not enough free space under /tmp: $((avail_bytes / 1048576)) MiB free, $((need_bytes / 1048576)) MiB needed at scale $scale (try --quick or a smaller --scale)"
fi

if [ "$build_first" -eq 1 ]; then
    note "building the programs the benchmark runs"
    [ -f "$build/CMakeCache.txt" ] || cmake --preset ci > /dev/null
    cmake --build "$build" -j2 --target zv_bench Kestrad Vellion uninstall zv_installer zv_endpoint \
        zv_sample_product > "$out.build.log" 2>&1 || fail "the build failed; see $out.build.log"
fi
bench="$build/bench/zv_bench"
installer="$build/tools/installer/zv_installer"
endpoint_program="$build/tools/endpoint/zv_endpoint"
sample_root="$build/tools/sample-product"
for program in "$bench" "$installer" "$endpoint_program" "$sample_root/1.0.0/Zentrova.exe" \
    "$sample_root/1.1.0/Zentrova.exe" /usr/bin/time /usr/bin/bsdtar /usr/bin/curl; do
    [ -x "$program" ] || fail "$program is missing (build it, or install the Debian package that has it)"
done
mkdir -p "$out"
rm -f "$out"/events-*.tsv "$out"/steps-*.txt
slow_disk_shim="$out/slowdisk.so"
if wanted slowdisk; then
    cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$slow_disk_shim" "$bench_dir/slowdisk.c" -ldl -lpthread \
        > "$out.slowdisk-build.log" 2>&1 || fail "the slow-disk shim did not build; see $out.slowdisk-build.log"
fi

# Every process started here is ended by its id on the way out.
started_pids=()
state_root=""
cleanup() {
    local pid
    for pid in "${started_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    if [ -n "$state_root" ] && [ "$keep" -eq 0 ]; then
        rm -rf "$state_root"
    elif [ -n "$state_root" ]; then
        note "state root kept: $state_root"
    fi
}
trap cleanup EXIT

now_ms() {
    local now=${EPOCHREALTIME/./}
    echo "${now:0:-3}"
}
# Close polling: the waits bound the measured windows.
wait_poll_seconds=0.05
source scripts/waitfor.sh

state_root=$(mktemp -d /tmp/zvb-XXXXXX)
state_root=$(cd "$state_root" && pwd -P)
eval "$("$installer" environment "$state_root")" || fail "the sandbox environment could not be made"
"$installer" machine --session 1 > /dev/null || fail "the sandbox machine could not be prepared"
export ZENTROVA_PLATFORM_SESSION=1
ca_file="$state_root/trust/zentrova-endpoint-ca.pem"

results="$out/results.csv" # one row per measurement
phases="$out/phases.csv" # one row per phase of a measurement
echo "shape,run,metric,side,value" > "$results"
echo "shape,run,metric,side,phase,ms" > "$phases"
record() { echo "$1,$2,$3,$4,$5" >> "$results"; }
record_phase() { echo "$1,$2,$3,$4,$5,$6" >> "$phases"; }
# phase_value NAME "a=1 b=2 ...": the value of one phase.
phase_value() {
    local pair
    for pair in $2; do
        [ "${pair%%=*}" != "$1" ] || { echo "${pair#*=}"; return; }
    done
    echo 0
}
# record_phases SHAPE RUN METRIC SIDE "a=1 b=2 ..."
record_phases() {
    local pair
    for pair in $5; do
        record_phase "$1" "$2" "$3" "$4" "${pair%%=*}" "${pair#*=}"
    done
}

# make_tree SHAPE VERSION SEED FOLDER: the sample product of that version plus the shape's payload.
make_tree() {
    rm -rf "$4"
    mkdir -p "$4"
    cp -a "$sample_root/$2/." "$4/"
    "$bench" package --shape "$1" --scale "$scale" --seed "$3" --out "$4"
}

# install_old SHAPE [SCOPE]: a fresh installation (per user, or with "machine" machine-wide with its
# service) of the old tree with its user data, the notifier and the product running.
product_pid=""
vellion_pid=""
install_scope=user
install_old() {
    local shape=$1
    remove_installation
    install_scope=${2:-user}
    "$installer" install --scope "$install_scope" --tree "$shape_dir/old" --version 1.0.0 > "$shape_dir/install.log" \
        || fail "installing the old version failed: $(cat "$shape_dir/install.log")"
    install_root=$("$installer" path root --scope "$install_scope")
    # The notifier runs as at a user's logon, so the update's messages reach it.
    local ready_record
    ready_record="$("$installer" path runtime-root --scope "$install_scope")/Status/Vellion.ready.json"
    rm -f "$ready_record"
    "$("$installer" path updater-home --scope "$install_scope")/Vellion.exe" > "$shape_dir/vellion.out" 2>&1 &
    vellion_pid=$!
    disown "$vellion_pid" # ended on purpose below: no job notice from the shell
    started_pids+=("$vellion_pid")
    wait_for 30 "the notifier's readiness record" test -f "$ready_record"
    "$bench" user-data --shape "$shape" --scale "$scale" --root "$install_root"
    : > "$shape_dir/product.log"
    "$install_root/Zentrova.exe" --log "$shape_dir/product.log" > "$shape_dir/product.out" 2>&1 &
    product_pid=$!
    disown "$product_pid" # the update may kill it: no "Killed" notice from the shell
    started_pids+=("$product_pid")
    wait_for 30 "the product's window" grep -q '^ready' "$shape_dir/product.out"
    "$bench" expect --package "$shape_dir/new" --root "$install_root" --out "$shape_dir/expected.tsv"
}

# wait_gone PID: waits up to 10 s until a disowned process has ended (the shell still reaps it).
wait_gone() {
    local waited=0
    while kill -0 "$1" 2>/dev/null && [ $waited -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
}
stop_vellion() {
    [ -n "$vellion_pid" ] || return 0
    kill "$vellion_pid" 2>/dev/null || true
    wait_gone "$vellion_pid"
    vellion_pid=""
}
# A product that a stopped update left running.
end_product() {
    [ -n "$product_pid" ] || return 0
    kill "$product_pid" 2>/dev/null || true
    wait_gone "$product_pid"
    product_pid=""
}
remove_installation() {
    stop_vellion
    end_product
    "$bench" forget --scope "$install_scope"
    [ -z "$install_root" ] || rm -rf "$install_root" "$install_root".backup.* "$install_root".bench-backup
    install_root=""
}

# watch_start / watch_stop: the watcher of the installation root and the updater log.
watcher_pid=""
watch_start() {
    rm -f "$shape_dir/watch.ready" "$shape_dir/watch.stop"
    "$bench" watch --root "$install_root" --expect "$shape_dir/expected.tsv" --log "$updater_log" \
        --events "$shape_dir/events.tsv" --ready "$shape_dir/watch.ready" --stop "$shape_dir/watch.stop" &
    watcher_pid=$!
    started_pids+=("$watcher_pid")
    wait_for 30 "the watcher" test -f "$shape_dir/watch.ready"
}
watch_stop() {
    touch "$shape_dir/watch.stop"
    wait "$watcher_pid" || fail "the watcher failed"
}
event_ms() { awk -F'\t' -v what="$1" '$2 == what { print $1; exit }' "$shape_dir/events.tsv"; }
closed_ms() { awk '$2 == "closed" { print $1; exit }' "$shape_dir/product.log"; }
ensure_product_ended() {
    wait_gone "$product_pid"
    ! kill -0 "$product_pid" 2>/dev/null || fail "the product is still running after the update"
}

# Phases of our run from the stamped updater log: the time from one milestone to the next, each
# milestone searched after the one before; a milestone not found leaves its time to the next.
our_run_phases() {
    awk -F'\t' -v t0="$1" -v t1="$2" '
        BEGIN {
            n = split("process-start:force update check started|manifest:manifest downloaded|" \
                "decision:update required|start-report:download started|package-download:download finished|" \
                "package-verify:hash verified: /|staging-extract:hash verified: staged main executable|" \
                "space-check:graceful close requested|close-wait:app close requested|backup-rename:backup created|" \
                "copy-files:mutable-data policy|user-data:@tree-finished|staging-removal:files replaced|" \
                "finalize-and-backup-removal:service readiness published|notifier-and-report:update successful", m, "|")
        }
        { ++lines; when[lines] = $1; text[lines] = ($2 == "log") ? $3 : "@" $2 }
        END {
            last = t0; from = 1
            for (i = 1; i <= n; ++i) {
                split(m[i], part, ":"); label = part[1]; wanted = substr(m[i], length(label) + 2)
                for (j = from; j <= lines; ++j) {
                    if (index(text[j], wanted) > 0) {
                        printf "%s=%d ", label, when[j] - last
                        last = when[j]; from = j + 1
                        break
                    }
                }
            }
            printf "exit=%d\n", t1 - last
        }' "$shape_dir/events.tsv"
}
# The window in which our run keeps the product closed, by phase.
our_closed_phases() {
    awk -F'\t' -v closed="$1" '
        $2 == "log" && !lag && index($3, "app close requested") { lag = $1 }
        $2 == "log" && !backup && index($3, "backup created") { backup = $1 }
        $2 == "log" && !walk && index($3, "mutable-data policy") { walk = $1 }
        $2 == "tree-finished" { done = $1 }
        END {
            if (lag) { printf "close-detect=%d ", lag - closed; closed = lag }
            if (backup) { printf "backup-rename=%d ", backup - closed; closed = backup }
            if (walk) { printf "copy-files=%d ", walk - closed; closed = walk }
            printf "user-data=%d\n", done - closed
        }' "$shape_dir/events.tsv"
}
baseline_phases() {
    awk 'NR == 1 { last = $1; next } { printf "%s=%d ", $2, $1 - last; last = $1 } END { printf "\n" }' "$1"
}

# bench_download SHAPE RUN: the library's download with verification, then curl + sha256sum.
bench_download() {
    local line t0 t1 t2
    rm -rf "$shape_dir/dl"
    mkdir -p "$shape_dir/dl"
    t0=$(now_ms)
    line=$(Zentrova_UPDATER_ROOT="$shape_dir/dl" "$bench" download --manifest "$endpoint_data/manifest.json") \
        || fail "our download failed"
    t1=$(now_ms)
    record "$1" "$2" download ours $((t1 - t0))
    record_phases "$1" "$2" download ours "$line process-start-exit=$((t1 - t0 - $(phase_value total "$line")))"
    rm -rf "$shape_dir/dl"
    mkdir -p "$shape_dir/dl"
    t0=$(now_ms)
    curl -sS --fail --cacert "$ca_file" -o "$shape_dir/dl/package.zip" "$package_url"
    t1=$(now_ms)
    echo "$package_sha  $shape_dir/dl/package.zip" | sha256sum --check --status \
        || fail "the baseline download does not match the package hash"
    t2=$(now_ms)
    record "$1" "$2" download baseline $((t2 - t0))
    record_phases "$1" "$2" download baseline "transfer=$((t1 - t0)) verify=$((t2 - t1))"
    rm -rf "$shape_dir/dl"
}

# bench_extraction SHAPE RUN: the installer's extraction, then bsdtar -xf, of the same archive.
bench_extraction() {
    local line t0 t1
    rm -rf "$shape_dir/x"
    t0=$(now_ms)
    line=$("$bench" extract --zip "$package_zip" --dest "$shape_dir/x") || fail "our extraction failed"
    t1=$(now_ms)
    record "$1" "$2" extraction ours $((t1 - t0))
    record_phases "$1" "$2" extraction ours "$line process-start-exit=$((t1 - t0 - $(phase_value total "$line")))"
    rm -rf "$shape_dir/x"
    mkdir -p "$shape_dir/x"
    t0=$(now_ms)
    bsdtar -xf "$package_zip" -C "$shape_dir/x" || fail "bsdtar could not extract the package"
    t1=$(now_ms)
    record "$1" "$2" extraction baseline $((t1 - t0))
    record_phases "$1" "$2" extraction baseline "bsdtar=$((t1 - t0))"
    rm -rf "$shape_dir/x"
}

# bench_update_ours SHAPE RUN [slow-disk]: the whole forced update of a one-shot Kestrad, under GNU
# time; with slow-disk, Kestrad's writes of the package are held to the slow disk's rate and only its
# peak resident memory and download time are kept.
bench_update_ours() {
    local t0 t1 status=0 finished closed slow=${3:-} events="$out/events-$1-$2-ours${3:+-$3}.tsv"
    install_old "$1"
    local updater_home
    updater_home=$("$installer" path updater-home --scope "$install_scope")
    updater_log=$("$installer" path updater-log --scope "$install_scope")
    local -a slow_disk=()
    if [ -n "$slow" ]; then
        rm -f "$shape_dir/slowdisk.report"
        slow_disk=(env "LD_PRELOAD=$slow_disk_shim" "BENCH_SLOW_DISK_MIB_S=$slow_disk_rate"
            "BENCH_SLOW_DISK_FOLDER=$("$installer" path runtime-root --scope "$install_scope")/Cache"
            "BENCH_SLOW_DISK_REPORT=$shape_dir/slowdisk.report")
    fi
    watch_start
    t0=$(now_ms)
    # GNU time reports the largest resident set of Kestrad and of what it waited for (timeout, bsdtar).
    # shellcheck disable=SC2086 # BENCH_KESTRAD_WRAP is a command prefix, split on purpose
    /usr/bin/time -f '%M %e' -o "$shape_dir/kestrad.time" timeout 1800 "${slow_disk[@]}" ${BENCH_KESTRAD_WRAP:-} \
        "$updater_home/Kestrad.exe" \
        > "$shape_dir/kestrad.out" 2>&1 || status=$?
    t1=$(now_ms)
    watch_stop
    cp "$shape_dir/events.tsv" "$events"
    [ "$status" -eq 0 ] || fail "Kestrad ended with $status: $(cat "$shape_dir/kestrad.out")"
    ensure_product_ended
    finished=$(event_ms tree-finished)
    closed=$(closed_ms)
    [ -n "$finished" ] || fail "our run did not leave the finished installation; see $events"
    [ -n "$closed" ] || fail "the product did not record its close during our run; see $events"
    # Read whole first: grep -q leaving early would fail the pipe under pipefail.
    local status_text
    status_text=$("$installer" status --scope "$install_scope")
    grep -q 'version 1.1.0' <<< "$status_text" || fail "our run did not record version 1.1.0; see $events"
    if [ -n "$slow" ]; then
        record_slow_disk "$1" "$2" "$events"
        return
    fi
    record "$1" "$2" forced-update ours $((t1 - t0))
    record "$1" "$2" product-closed ours $((finished - closed))
    record "$1" "$2" peak-rss-kib ours "$(cut -d' ' -f1 "$shape_dir/kestrad.time")"
    record_phases "$1" "$2" forced-update ours "$(our_run_phases "$t0" "$t1")"
    record_phases "$1" "$2" product-closed ours "$(our_closed_phases "$closed")"
}

# record_slow_disk SHAPE RUN EVENTS: Kestrad's peak resident memory and download time under the slow
# disk, once the shim's report shows that it held back every byte of the package and the download
# took at least as long as the rate alone allows.
record_slow_disk() {
    local report slowed started finished download least
    report=$(cat "$shape_dir/slowdisk.report" 2> /dev/null) \
        || fail "the slow-disk shim wrote no report: it did not load into Kestrad or slowed no package write"
    slowed=$(phase_value bytes "$report")
    [ "$slowed" -ge "$package_size" ] \
        || fail "the slow-disk shim slowed $slowed bytes of the $package_size-byte package ($report)"
    started=$(awk -F'\t' '$2 == "log" && index($3, "download started: ") { print $1; exit }' "$3")
    finished=$(awk -F'\t' '$2 == "log" && index($3, "download finished: ") { print $1; exit }' "$3")
    [ -n "$started" ] && [ -n "$finished" ] || fail "the slow-disk run logged no whole download; see $3"
    download=$((finished - started))
    least=$(awk -v b="$package_size" -v r="$slow_disk_rate" 'BEGIN { printf "%d", b / (r * 1048576) * 1000 }')
    [ "$download" -ge $((least * 9 / 10)) ] \
        || fail "the slow-disk download took $download ms, less than the $least ms the rate allows: the writes were not slowed"
    record "$1" "$2" slow-disk-download ours "$download"
    record "$1" "$2" peak-rss-kib-slow-disk ours "$(cut -d' ' -f1 "$shape_dir/kestrad.time")"
}

# bench_update_baseline SHAPE RUN: the same update by baseline-update.sh.
bench_update_baseline() {
    local t0 t1 finished closed
    install_old "$1"
    updater_log=$("$installer" path updater-log --scope "$install_scope")
    watch_start
    : > "$shape_dir/baseline.steps"
    t0=$(now_ms)
    timeout 1800 "$bench_dir/baseline-update.sh" "$package_url" "$package_sha" "$ca_file" "$shape_dir/baseline" \
        "$install_root" "$product_pid" "$shape_dir/baseline.steps" || fail "the baseline update failed"
    t1=$(now_ms)
    watch_stop
    cp "$shape_dir/baseline.steps" "$out/steps-$1-$2-baseline.txt"
    ensure_product_ended
    finished=$(event_ms tree-finished)
    closed=$(closed_ms)
    [ -n "$finished" ] || fail "the baseline did not leave the finished installation"
    [ -n "$closed" ] || fail "the product did not record its close during the baseline"
    record "$1" "$2" forced-update baseline $((t1 - t0))
    record "$1" "$2" product-closed baseline $((finished - closed))
    record_phases "$1" "$2" forced-update baseline "$(baseline_phases "$shape_dir/baseline.steps")"
    record_phases "$1" "$2" product-closed baseline "$(awk -v closed="$closed" -v done="$finished" '
        $2 == "backed-up" || $2 == "copied" { printf "%s=%d ", $2, $1 - closed; closed = $1 }
        END { printf "restored=%d\n", done - closed }' "$shape_dir/baseline.steps")"
}

# bench_copy_user_data SHAPE RUN: `cp -a` of the user data our update just carried over, on the
# same volume, as the baseline of the whole forced update of the many-user-files shape.
bench_copy_user_data() {
    local t0 t1 copy="$shape_dir/cp-a-copy"
    rm -rf "$copy"
    t0=$(now_ms)
    cp -a "$install_root/UserData" "$copy" || fail "cp -a of the user data failed"
    t1=$(now_ms)
    record "$1" "$2" forced-update baseline $((t1 - t0))
    record_phases "$1" "$2" forced-update baseline "cp-a=$((t1 - t0))"
    rm -rf "$copy"
}

# bench_service_stop SHAPE RUN: the machine-wide service stopped at points of its update run, each
# from a fresh installation; the time from the stop request to STOPPED.
stop_points=("download:download started: " "extraction:staging package: " "close:graceful close requested"
    "copy:backup created: " "user-data:mutable-data policy" "finalization:files replaced")
bench_service_stop() {
    local point label text line
    for point in "${stop_points[@]}"; do
        label=${point%%:*}
        text=${point#*:}
        install_old "$1" machine
        line=$("$bench" service-stop --log "$("$installer" path updater-log --scope machine)" --at "$text") \
            || fail "the service stop at $label failed"
        record "$1" "$2" "service-stop@$label" ours "$(phase_value stop "$line")"
    done
    remove_installation
}

# start_endpoint SHAPE: the loopback endpoint serving the shape's new tree as version 1.1.0.
start_endpoint() {
    endpoint_data="$shape_dir/endpoint"
    mkdir -p "$endpoint_data"
    "$endpoint_program" --data "$endpoint_data" --tree "$shape_dir/new" --version 1.1.0 --force-version 1.1.0 \
        --notify-user false --close-running-app true --allow-force-terminate true --close-timeout-ms 30000 \
        --grace-ms 0 > "$endpoint_data/output.log" 2>&1 &
    endpoint_pid=$!
    started_pids+=("$endpoint_pid")
    endpoint_ready() {
        kill -0 "$endpoint_pid" 2>/dev/null || fail "the endpoint ended: $(cat "$endpoint_data/output.log")"
        grep -q '^ready ' "$endpoint_data/output.log"
    }
    wait_for 600 "the endpoint" endpoint_ready
    package_url=$(sed -n 's/.*"package_url": "\(.*\)".*/\1/p' "$endpoint_data/endpoint.json")
    package_sha=$(sed -n 's/.*"package_sha256": "\(.*\)".*/\1/p' "$endpoint_data/endpoint.json")
    package_size=$(sed -n 's/.*"package_size": \([0-9]*\).*/\1/p' "$endpoint_data/endpoint.json")
    package_zip="$endpoint_data/${package_url##*/}"
    [ -f "$package_zip" ] || fail "the endpoint's package $package_zip is missing"
    note "$1: package $((package_size / 1048576)) MiB ($package_size bytes)"
    record "$1" 0 package-bytes info "$package_size"
}

for shape in $shapes; do
    shape_dir="$state_root/$shape"
    mkdir -p "$shape_dir"
    install_root=""
    note "$shape: making the package trees (scale $scale)"
    make_tree "$shape" 1.0.0 1 "$shape_dir/old"
    make_tree "$shape" 1.1.0 2 "$shape_dir/new"
    note "$shape: starting the endpoint (it zips the new tree)"
    start_endpoint "$shape"
    for run in $(seq 1 "$runs"); do
        note "$shape: run $run of $runs"
        ! wanted download || bench_download "$shape" "$run"
        ! wanted extraction || bench_extraction "$shape" "$run"
        ! wanted update || bench_update_ours "$shape" "$run"
        if [ "$shape" = userfiles ]; then
            ! wanted update || bench_copy_user_data "$shape" "$run"
            continue
        fi
        ! wanted update || bench_update_baseline "$shape" "$run"
        ! wanted slowdisk || bench_update_ours "$shape" "$run" slow-disk
        [ "$shape" != small ] || ! wanted stop || bench_service_stop "$shape" "$run"
    done
    remove_installation
    kill "$endpoint_pid" 2>/dev/null || true
    wait "$endpoint_pid" 2>/dev/null || true
    rm -rf "$shape_dir"
done

awk -F, -v scale="$scale" -v runs="$runs" -v slowrate="$slow_disk_rate" -f "$bench_dir/summarize.awk" "$results" "$phases" | tee "$out/table.txt"
note "CSV: $results, $phases, $out/summary.csv"
