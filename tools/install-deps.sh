#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Quenda need, and nothing
# when they are all present already. Needs root (or sudo) only when something is missing; without
# either it names the missing packages and the command to run as root, and exits with status 3.
#
# usage: tools/install-deps.sh [bench]
#   bench   also the programs the benchmarks measure against or drive (wrk, nginx). Neither the
#           build nor the tests need them, so the plain call leaves them out.
#
# nginx's package starts a system web server on port 80 as it installs. The benchmark runs its own
# nginx on loopback with a generated configuration and wants no service left behind, so while
# these packages install a policy-rc.d that refuses every service start is put in place, and
# taken away afterwards only when this script made it.
set -euo pipefail

bench=0
for arg in "$@"; do
  case "$arg" in
    bench) bench=1 ;;
    *) echo "usage: $0 [bench]" >&2; exit 2 ;;
  esac
done

pkgs=(
  build-essential cmake ninja-build pkg-config git python3 lld
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev libminizip-dev libpng-dev libjpeg-dev libexpat1-dev libcairo2-dev libmozjs-102-dev
  libsdl2-dev libfreetype-dev fonts-dejavu-core libcrypt-dev libsodium-dev
  iproute2 util-linux
  xvfb xdotool x11-apps
)
# In Debian 12 the package nginx holds the server itself; nginx-core only adds modules on top.
[ "$bench" -eq 1 ] && pkgs+=(wrk nginx)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Says what is missing and the one command that installs it, for a person with root; exits 3.
need_root() {
  echo "install-deps: these Debian packages are missing: ${missing[*]}" >&2
  echo "install-deps: installing them needs root ($1); as root, run:" >&2
  echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 3
}
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || need_root "there is no sudo here"
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

policy=/usr/sbin/policy-rc.d
made_policy=0
remove_policy() {
  if [ "$made_policy" -eq 1 ]; then
    $sudo rm -f "$policy"
    made_policy=0
  fi
}
if [ "$bench" -eq 1 ] && [ ! -e "$policy" ]; then
  # 101: "action not allowed" to invoke-rc.d, so the package's service is installed but not run.
  made_policy=1
  trap remove_policy EXIT
  trap 'exit 130' INT TERM HUP
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
fi

$sudo apt-get update -q || need_root "apt-get update failed as $(id -un)${sudo:+ through sudo}"
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
remove_policy
