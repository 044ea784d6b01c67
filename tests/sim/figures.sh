#!/usr/bin/env bash
# The simulator's figures do not move unless a change means them to: every
# row of a run of the household scenario (with and without the engine) and
# of the first seconds of campus-100, against the tables kept here. Only the
# wall-time figures are left out. A change that moves a figure on purpose
# writes the new tables with: tests/sim/figures.sh ZETSIM --update
set -uo pipefail
zetsim="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
update=${2:-}
here="$(cd "$(dirname "$0")" && pwd)"
examples="$(cd "$here/../../examples" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

mask() {
	sed -E 's/ in [0-9.]+ s \(/ in - s (/; s/[0-9.]+ million per second/- million per second/;
		s/without the engine: [0-9.]+ s/without the engine: - s/'
}

sed 's/"duration": "60s"/"duration": "3s"/' "$examples/campus-100.json" >"$work/campus-3s.json"
while read -r name scenario args; do
	# shellcheck disable=SC2086
	(cd "$work" && "$zetsim" run "$scenario" $args) 2>&1 | mask >"$work/$name.txt"
	if [ "$update" = --update ]; then
		cp "$work/$name.txt" "$here/figures/$name.txt"
	elif ! diff -u "$here/figures/$name.txt" "$work/$name.txt"; then
		echo "figures of $name moved"; fail=1
	fi
done <<CASES
household $examples/household.json --baseline
campus-3s $work/campus-3s.json
CASES
exit $fail
