# Sourced by bench/run-*.sh: turns a benchmark program's printed rows into the
# lines that bench/run-all.sh gathers into one table,
#
#   TABLE|what is measured (unit)|our figure|the baseline's figure|ratio
#
# with the baseline measured in the same run ("-" where there is none).
#
#   run_table AWK_RULES COMMAND [ARGS...]
#
# runs the command, showing its output as it comes, then applies AWK_RULES to
# that output; the rules may call
#   row(name, ours, baseline, ratio)   print one TABLE line (a trailing "x" on
#                                      the ratio is dropped)
#   ratio_row(prefix, unit)            for a row ending "... OURS BASE R.RRx",
#                                      the fields before OURS joined as the name
# Returns the command's exit status.

table_functions='
function row(name, ours, base, ratio) {
    sub(/x$/, "", ratio)
    printf "TABLE|%s|%s|%s|%s\n", name, ours, base, ratio
}
function ratio_row(prefix, unit,    k, i, name) {
    for (k = 3; k <= NF; k++) if ($k ~ /^[0-9.]+x$/) break
    if (k > NF) return 0
    name = $1
    for (i = 2; i <= k - 3; i++) name = name " " $i
    row(prefix name unit, $(k - 2), $(k - 1), $k)
    return 1
}
'

run_table() {
    rules=$1
    shift
    table_tmp=$(mktemp -d "${TMPDIR:-/tmp}/qvtable.XXXXXX")
    { "$@" && echo 0 >"$table_tmp/status" || echo $? >"$table_tmp/status"; } | tee "$table_tmp/out"
    awk "$table_functions $rules" "$table_tmp/out"
    table_status=$(cat "$table_tmp/status")
    rm -rf "$table_tmp"
    return "$table_status"
}
