# Debian packages the build, the tests, the benchmarks and the demo need.
BETA_PACKAGES=(g++ cmake ninja-build pkg-config python3 libssl-dev libcurl4-openssl-dev
  libicu-dev libgtest-dev libgmock-dev libbenchmark-dev unicode-data openssl nginx
  hyperfine python3-rich tmux)
# The Windows build: the mingw-w64 cross compiler, autotools and dpkg-dev to
# build OpenSSL and curl from their Debian sources, GoogleTest's sources, and
# Wine (with Xvfb for windows that need a display, and xwininfo and xwd to
# find and photograph one) to run the tests.
BETA_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 autoconf automake libtool dpkg-dev
  xvfb x11-utils x11-apps googletest)

# Installs every package of BETA_PACKAGES, and of the further lists named as
# arguments (e.g. BETA_WINDOWS_PACKAGES), that is missing.
install_deps() {
  local wanted=("${BETA_PACKAGES[@]}") missing=() list
  for list in "$@"; do
    local -n extra=$list
    wanted+=("${extra[@]}")
    unset -n extra
  done
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
  fi
}
