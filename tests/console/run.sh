#!/usr/bin/env bash
# The console contract, end to end through the zetsim binary.
set -euo pipefail
zetsim=$1
dir=$(cd "$(dirname "$0")" && pwd)
fail=0
for script in "$dir"/*.txt; do
	name=$(basename "$script" .txt)
	expected="$dir/$name.out"
	want_rc=0
	[ -f "$dir/$name.rc" ] && want_rc=$(cat "$dir/$name.rc")
	set +e
	actual=$("$zetsim" console "$script" 2>&1)
	rc=$?
	set -e
	if [ "$rc" != "$want_rc" ]; then
		echo "$name: exit $rc, expected $want_rc"; fail=1
	fi
	if ! diff -u "$expected" <(printf '%s\n' "$actual"); then
		echo "$name: output differs"; fail=1
	fi
done
# A LAN host's share of the connection table: given, or computed from --max-conns.
limits=$(mktemp)
trap 'rm -f "$limits"' EXIT
echo 'cat /sys/module/kmbase/parameters/max_conns_per_user' >"$limits"
for c in "--max-conns-per-user 300|300" "|0"; do
	# shellcheck disable=SC2086
	got=$("$zetsim" console ${c%|*} "$limits" 2>&1) || { echo "per-user share ${c%|*}: failed"; fail=1; }
	[ "$got" = "${c#*|}" ] || { echo "per-user share ${c%|*}: $got"; fail=1; }
done
set +e
got=$("$zetsim" console --max-conns-per-user 1048577 "$limits" 2>&1)
rc=$?
set -e
if [ "$rc" != 2 ] || [ "$got" != "zetsim: --max-conns-per-user takes 0 to 1048576" ]; then
	echo "per-user share out of range: exit $rc, $got"; fail=1
fi
# The built-in demo runs and succeeds.
"$zetsim" >/dev/null || { echo "demo failed"; fail=1; }
exit $fail
