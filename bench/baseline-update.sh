#!/usr/bin/env bash
# The shell baseline of one forced update, for bench/run.sh: the same steps as the updater with
# plain tools and no checks beyond the package hash. Appends "<epoch ms> <step>" lines to STEPS.
#
#   baseline-update.sh URL SHA256 CA_FILE WORK_DIR INSTALL_ROOT PRODUCT_PID STEPS
set -euo pipefail
url=$1 sha256=$2 ca=$3 work=$4 root=$5 product_pid=$6 steps=$7

package="$work/package.zip"
staging="$work/staging"
backup="$root.bench-backup"
# What the update keeps of the old installation: user-owned folders whole, declared user
# subfolders of mixed-use folders.
kept=(UserData Profiles Workspaces Exports Config/User Configs/User Settings/User Plugins/User Plugins/Custom
    Plugins/Extensions)

stamp() {
    local now=${EPOCHREALTIME/./}
    echo "${now:0:-3} $1" >> "$steps"
}
ended() {
    local pid state
    [ -r "/proc/$1/stat" ] || return 0
    read -r pid _ state _ < "/proc/$1/stat" 2>/dev/null || return 0
    [ "$state" = Z ]
}

stamp start
mkdir -p "$work"
curl -sS --fail --cacert "$ca" -o "$package" "$url"
stamp downloaded
echo "$sha256  $package" | sha256sum --check --status
stamp verified
mkdir -p "$staging"
bsdtar -xf "$package" -C "$staging"
stamp extracted
kill -TERM "$product_pid" 2>/dev/null || true
until ended "$product_pid"; do sleep 0.01; done
stamp closed
mv "$root" "$backup"
stamp backed-up
cp -a "$staging" "$root"
stamp copied
for folder in "${kept[@]}"; do
    [ -e "$backup/$folder" ] || continue
    mkdir -p "$root/$(dirname "$folder")"
    cp -a -n "$backup/$folder" "$root/$(dirname "$folder")/"
done
stamp restored
rm -rf "$backup" "$staging" "$package"
stamp cleaned
