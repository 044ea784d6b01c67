#!/bin/sh
# The miss counter on the smallest queued row: it runs under valgrind, finds
# the collected span, divides by the released packets and names source lines.
set -eu
build=$1
here=$(dirname "$0")
out=$("$here/../../scripts/cache-misses" -B "$build" -n 40 -t 0.01 'queued_release/conns:1/users:1')
echo "$out"
echo "$out" | awk -F'|' '$2 ~ /queued_release\/conns:1\/users:1/ && $3 + 0 > 0 && $4 + 0 > 100 { ok = 1 }
                         END { exit !ok }' || {
        echo "cache_misses: no row with packets and instructions per packet" >&2
        exit 1
}
echo "$out" | grep -Eq '^ +[0-9]+\.[0-9]+  [^ ]+:[0-9]+$' || {
        echo "cache_misses: no source line among the lines that miss" >&2
        exit 1
}
