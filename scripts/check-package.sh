#!/bin/sh
# Builds the Debian package from a configured and built tree and checks what
# it holds: the files under the package's prefix (/usr, whatever prefix the
# build folder has), the unit's ExecStart naming the packaged binary, the
# compressed man pages and changelog, the dependencies, the default
# configuration only as a sample (the maintainer script copies it where none
# exists; dpkg never owns config.json) and the maintainer scripts' syntax; that
# an installation under another prefix names that prefix in its unit; and,
# where lintian is installed, that it reports no error. Exit 77 (skipped)
# without cpack or dpkg-deb.
#
#   scripts/check-package.sh BUILD_DIR [PACKAGE_PREFIX]   (default /usr)
set -eu
build=$1
prefix=${2:-/usr}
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
    "$prefix/share/man/man1/avctl.1.gz" "$prefix/share/man/man8/qvclamav.8.gz" \
    "$prefix/share/bash-completion/completions/avctl" \
    "$prefix/share/doc/qvclamav/copyright" "$prefix/share/doc/qvclamav/changelog.Debian.gz" \
    "$prefix/share/lintian/overrides/qvclamav"; do
    grep -qx "$f" "$out/files" || fail "missing $f"
done
grep -qx /vorn/etc/clamav/config.json "$out/files" && fail "the package would own config.json"
grep -Ev "^(|$prefix|$prefix/.*|/vorn|/vorn/.*)\$" "$out/files" && fail "files outside $prefix and /vorn"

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

# Compressed without name and time (gzip -n), so the same sources give the
# same package: bytes 5 to 8 of a gzip header hold the time.
for z in man/man1/avctl.1.gz man/man8/qvclamav.8.gz doc/qvclamav/changelog.Debian.gz; do
    f=$out/root$prefix/share/$z
    gzip -t "$f" 2>/dev/null || { fail "$z is not gzip"; continue; }
    [ "$(od -An -tu1 -j4 -N4 "$f" | tr -d ' ')" = 0000 ] || fail "$z carries a time stamp"
done
version=$(dpkg-deb -f "$deb" Version)
entry=$(gzip -dc "$out/root$prefix/share/doc/qvclamav/changelog.Debian.gz" | sed -n '1s/^qvclamav (\([^)]*\)).*/\1/p')
[ "$entry" = "$version" ] || fail "the changelog's latest entry is ${entry:-none}, the package $version"

# A local installation under another prefix names that prefix in its unit.
other=/opt/qvclamav-check
if DESTDIR="$out/other" cmake --install "$build" --prefix "$other" >"$out/install.log" 2>&1; then
    exec_start=$(grep '^ExecStart=' "$out/other$other/lib/systemd/system/qvclamav.service" || true)
    [ "$exec_start" = "ExecStart=$other/bin/qvclamav --cfg /vorn/etc/clamav/config.json" ] ||
        fail "installed under $other, the unit starts: $exec_start"
    [ -x "$out/other$other/bin/qvclamav" ] || fail "no $other/bin/qvclamav installed"
else
    cat "$out/install.log"
    fail "cmake --install --prefix $other failed"
fi

if command -v lintian >/dev/null; then
    # lintian exits 2 when it reports an error, 1 when it could not check.
    rc=0
    lintian --tag-display-limit 0 "$deb" >"$out/lintian.log" 2>"$out/lintian.err" || rc=$?
    if [ "$rc" = 1 ] || [ "$rc" -gt 2 ]; then
        cat "$out/lintian.err"
        fail "lintian could not check the package (exit $rc)"
    fi
    grep '^E:' "$out/lintian.log" && fail "lintian reports errors"
    echo "lintian: $(grep -c '^E:' "$out/lintian.log") errors, $(grep -c '^W:' "$out/lintian.log") warnings"
    grep '^W:' "$out/lintian.log" || true
else
    echo "lintian not installed: its check skipped"
fi

[ "$failures" = 0 ] || exit 1
echo "package checked: $(basename "$deb")"
