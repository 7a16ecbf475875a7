#!/bin/sh
# Installs every Debian 12 package the build, the service and the tests need.
# Safe to run again: apt-get skips what is already there.
set -eu

PKGS="build-essential cmake pkg-config qtbase5-dev libsqlite3-dev sqlite3 \
libcurl4-openssl-dev googletest libgtest-dev \
clamav clamav-daemon clamdscan clamav-freshclam python3 procps \
clang libclang-rt-14-dev \
exfat-fuse exfatprogs python3-prometheus-client lintian"
# exfat-fuse and exfatprogs are for the tests only: a changed-only scan on an
# exFAT FUSE mount, whose change time follows the modification time.
# python3-prometheus-client too: the tests read the metrics with its parser.
# lintian too: scripts/check-package.sh fails on any error it finds in the
# package.

missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing packages:$missing (run as root)" >&2
    exit 1
fi

# The package scripts try to start clamd and freshclam; block that on machines
# without an init system and restore the previous policy afterwards.
policy=/usr/sbin/policy-rc.d
had_policy=0
[ -e "$policy" ] && had_policy=1
if [ "$had_policy" = 0 ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || true
apt-get install -y -qq --no-install-recommends $missing
[ "$had_policy" = 0 ] && rm -f "$policy"
exit 0
