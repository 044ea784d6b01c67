#!/usr/bin/env bash
# zetsim's command line: --help succeeds, for the program and each command,
# and a mistake names the option or argument it is about, with exit status 2.
set -uo pipefail
zetsim=$1
examples="$(cd "$(dirname "$0")/../../examples" && pwd)"
fail=0

out=$("$zetsim" --help) || { echo "--help: exit $?"; fail=1; }
grep -q "docs/policy.md" <<<"$out" || { echo "--help does not point to docs/policy.md"; fail=1; }
grep -q "zetsim compare" <<<"$out" || { echo "--help does not show compare"; fail=1; }

# Each command answers --help (or -h, anywhere among its arguments) with its own usage.
for cmd in demo run compare sweep replay console soak; do
	out=$("$zetsim" $cmd --help 2>&1) || { echo "$cmd --help: exit $?"; fail=1; }
	grep -q "^usage: zetsim $cmd" <<<"$out" || { echo "$cmd --help said: $out"; fail=1; }
done
out=$("$zetsim" replay in.pcap --lan 10.0.0.0/8 -h) || { echo "replay ... -h: exit $?"; fail=1; }
grep -q -- "--write FILE" <<<"$out" || { echo "replay -h does not name --write"; fail=1; }

# arguments | what the message must say
while IFS='|' read -r args want; do
	[ -z "$args" ] && continue
	# shellcheck disable=SC2086
	err=$(cd "$examples" && "$zetsim" $args 2>&1 >/dev/null)
	rc=$?
	if [ "$rc" != 2 ]; then
		echo "zetsim $args: exit $rc, expected 2"; fail=1
	fi
	if ! grep -qF -- "$want" <<<"$err"; then
		echo "zetsim $args: said \"$err\", expected \"$want\""; fail=1
	fi
done <<'CASES'
run|run: missing SCENARIO.json
run household.json --bogus|run: unknown option --bogus
run household.json --report|--report needs a file
run household.json other.json|run: unexpected argument other.json
demo --out|--out needs a folder
compare|compare: missing SCENARIO.json
compare household.json|compare: name the policies
compare household.json nowhere.json|nowhere.json: cannot open
compare household.json --jobs 2|compare: unknown option --jobs
sweep household.json|sweep: missing --set PATH=V1,V2,...
sweep household.json --set LatencyShift|expected PATH=V1,V2
sweep household.json --set Nothing.Here=1|Nothing.Here: the document has no member Nothing
sweep household.json --set LatencyShift=1 --jobs 0|--jobs: expected a number, got 0
sweep household.json --set LatencyShift=1 --merge|--merge needs --out DIR
replay|replay: missing CAPTURE.pcap
console --max-user 3|console: unknown option --max-user
frobnicate|unknown command frobnicate
CASES
exit $fail
