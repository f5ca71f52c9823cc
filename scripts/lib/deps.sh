# Debian packages the build, the tests, the benchmarks and the demo need.
BETA_PACKAGES=(g++ cmake ninja-build pkg-config python3 libssl-dev libcurl4-openssl-dev
  libicu-dev libgtest-dev libgmock-dev libbenchmark-dev unicode-data openssl nginx
  hyperfine python3-rich tmux)

# Installs every package of BETA_PACKAGES that is missing.
install_deps() {
  local missing=()
  for p in "${BETA_PACKAGES[@]}"; do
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
