#!/bin/sh
# Builds the Debian package from a configured and built tree and checks what
# it holds: the files, the unit's ExecStart under the install prefix, the
# dependencies, the default configuration only as a sample (the maintainer
# script copies it where none exists; dpkg never owns config.json) and the
# maintainer scripts' syntax. Exit 77 (skipped) without cpack or dpkg-deb.
#
#   scripts/check-package.sh BUILD_DIR INSTALL_PREFIX
set -eu
build=$1
prefix=$2
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null || {
    echo "cpack or dpkg-deb missing: skipped"
    exit 77
}
out=$(mktemp -d /tmp/qvpkg.XXXXXX)
trap 'rm -rf "$out"' EXIT
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    exit 1
fi
deb=$(ls "$out"/*.deb)
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's,^\./,/,; s,/$,,' >"$out/files"
for f in "$prefix/bin/qvclamav" "$prefix/bin/avctl" \
    "$prefix/lib/systemd/system/qvclamav.service" \
    /vorn/etc/clamav/config.json.sample \
    "$prefix/share/man/man1/avctl.1" "$prefix/share/man/man8/qvclamav.8" \
    "$prefix/share/bash-completion/completions/avctl"; do
    grep -qx "$f" "$out/files" || fail "missing $f"
done
grep -qx /vorn/etc/clamav/config.json "$out/files" && fail "the package would own config.json"

depends=$(dpkg-deb -f "$deb" Depends)
for d in clamav-daemon clamdscan clamav-freshclam adduser; do
    echo "$depends" | grep -qw "$d" || fail "Depends lacks $d: $depends"
done

mkdir "$out/control" "$out/root"
dpkg-deb -e "$deb" "$out/control"
dpkg-deb -x "$deb" "$out/root"
if [ -f "$out/control/conffiles" ] && grep -q 'config.json$' "$out/control/conffiles"; then
    fail "config.json is a conffile"
fi
for s in postinst prerm postrm; do
    [ -x "$out/control/$s" ] || fail "$s missing or not executable"
    sh -n "$out/control/$s" || fail "$s has a syntax error"
done
grep -q 'addgroup --system qvclamav' "$out/control/postinst" || fail "postinst makes no group"
grep -q '\[ ! -e "$cfgdir/config.json" \]' "$out/control/postinst" ||
    fail "postinst does not guard an existing config.json"

unit=$out/root$prefix/lib/systemd/system/qvclamav.service
exec_start=$(grep '^ExecStart=' "$unit")
[ "$exec_start" = "ExecStart=$prefix/bin/qvclamav --cfg /vorn/etc/clamav/config.json" ] ||
    fail "unit starts: $exec_start"
[ -x "$out/root$prefix/bin/qvclamav" ] || fail "ExecStart names no binary in the package"
grep -q '^ProtectSystem=full$' "$unit" || fail "unit lacks ProtectSystem=full"
grep -q '"socketgroup": "qvclamav"' "$out/root/vorn/etc/clamav/config.json.sample" ||
    fail "the default configuration does not name the socket group"
grep -q '"scanengine": "clamd"' "$out/root/vorn/etc/clamav/config.json.sample" ||
    fail "the default configuration does not scan with the daemon's own protocol"

[ "$failures" = 0 ] || exit 1
echo "package checked: $(basename "$deb")"
