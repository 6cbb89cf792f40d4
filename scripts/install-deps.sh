#!/bin/sh
# Installs the Debian packages that building, testing and running need, when
# they are missing. Needs root for apt-get; otherwise it only lists them.
set -eu
PKGS="build-essential cmake g++ make pkg-config python3 libgtest-dev libgmock-dev \
libbenchmark-dev libssl-dev openssl libgmp-dev nlohmann-json3-dev clang libclang-rt-14-dev tmux socat \
qt6-base-dev qt6-base-dev-tools libgl-dev xvfb xauth \
dovecot-core dovecot-pop3d iproute2 util-linux valgrind python3-dkim e2fsprogs gnutls-bin"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages:$missing (run as root to install them)" >&2
  exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
