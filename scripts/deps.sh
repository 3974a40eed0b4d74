#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, so a prepared machine never touches the network.
#   scripts/deps.sh         what the build and ./test need
#   scripts/deps.sh bench   and the peer the benchmarks compare with (./run bench)
#                           and gdb for the exit soak's stacks
#   scripts/deps.sh fuzz    and clang with libFuzzer (./run fuzz)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libre2-dev libssl-dev zlib1g-dev libminizip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jdk-headless
  python3 python3-websockets python3-pytest
  binutils procps
)
case "${1:-}" in
  "") ;;
  bench) packages+=(openssh-sftp-server openssh-client gdb) ;;
  fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
  *) echo "scripts/deps.sh: unknown set '$1'" >&2; exit 1 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
