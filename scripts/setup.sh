# Shared set-up steps of the project's scripts (sourced, not run).

ZENTROVA_PACKAGES=(cmake g++ ninja-build qt6-base-dev qt6-base-dev-tools libarchive-tools
    binutils-mingw-w64-x86-64 libsqlite3-dev libssl-dev openssl libcurl4-openssl-dev curl time acl)

ensure_packages() {
    local missing=()
    local package
    for package in "${ZENTROVA_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -q
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# Extra arguments go to the build (for example "--target name...").
configure_and_build() {
    cmake --preset ci >/dev/null
    cmake --build --preset ci -j "$(nproc)" "$@"
}
