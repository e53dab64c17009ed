# Debian packages the build, the tests and the door need; sourced by ./run and ./test.
# Installs what is missing when run as root, otherwise prints the apt-get line to run.

BELLRING_PACKAGES=(
    cmake ninja-build g++ pkg-config
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-format clang-tidy
    libasound2-dev libsoxr-dev libsndfile1-dev
    faketime
    dpkg-dev file
    # The browser console: its server (Boost.Beast), Debian's terminal for the page, and
    # the browser its tests drive.
    libboost-dev libjs-xterm node-xterm
    chromium chromium-driver python3-selenium python3-numpy
)

bellring_missing_packages() {
    local pkg missing=()
    for pkg in "${BELLRING_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed'; then
            missing+=("$pkg")
        fi
    done
    echo "${missing[@]}"
}

bellring_install_deps() {
    local missing
    missing=$(bellring_missing_packages)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" = 0 ]; then
        echo "Installing: $missing"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
    else
        echo "These Debian packages are missing. Install them with:"
        echo "  sudo apt-get install -y $missing"
        return 1
    fi
}
