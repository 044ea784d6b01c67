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
# The built-in demo runs and succeeds.
"$zetsim" >/dev/null || { echo "demo failed"; fail=1; }
exit $fail
