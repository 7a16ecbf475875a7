#!/bin/sh
# Builds an unsigned stand-in signature container for freshclam tests:
#
#   make-cvd.sh OUTDIR NAME VERSION [BUILDER]     writes OUTDIR/NAME.cvd
#
# Its header is valid (freshclam's up-to-date check reads only the header), but
# it is unsigned: clamd and clamscan refuse it, so never put it in a directory a
# daemon loads. It holds one harmless body signature. BUILDER defaults to
# "labbuilder".
set -eu
[ $# -ge 3 ] || {
    echo "usage: $0 OUTDIR NAME VERSION [BUILDER]" >&2
    exit 64
}
out=$(cd "$1" && pwd)
name=$2
version=$3
builder=${4:-labbuilder}
work=$(mktemp -d "${TMPDIR:-/tmp}/qvcvd.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "Stand-in database for tests; no real signatures." >COPYING
hex=$(printf 'qvclamav stand-in %s' "$name" | od -An -v -tx1 | tr -d ' \n')
printf 'QvClamav.StandIn.%s:0:*:%s\n' "$name" "$hex" >"$name.ndb"
if ! echo "$builder" | sigtool --build="$name.cvd" --cvd-version="$version" --unsigned >build.log 2>&1; then
    cat build.log >&2
    exit 1
fi
mv "$name.cvd" "$out/$name.cvd"
