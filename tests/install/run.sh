#!/usr/bin/env bash
# Installs a build into a scratch root, as a package would lay it out, and
# runs the programs from there: every file is where the unit and the README
# say, zetd's unit adds and removes the very same NFQUEUE rule (with the
# bypass, so traffic flows while no zetd holds the queue), and the installed
# zetsim writes its demo into the current folder, never beside itself.
#
#   tests/install/run.sh BUILD_DIR PREFIX
set -euo pipefail

build=$1
prefix=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() {
	echo "install: $*" >&2
	exit 1
}

DESTDIR="$root" cmake --install "$build" >/dev/null
p="$root$prefix"
for f in bin/zetsim bin/zetctl share/doc/zet/README.md share/doc/zet/docs/zetd.md share/doc/zet/docs/policy.md share/doc/zet/examples/household.json; do
	[ -e "$p/$f" ] || fail "$prefix/$f is not installed"
done

# zetd and its unit come with the NFQUEUE library only.
unit="$p/lib/systemd/system/zetd.service"
if [ -e "$build/bin/zetd" ]; then
	[ -f "$unit" ] || fail "zetd.service is not installed"
	start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
	[ -x "$root$start" ] || fail "the unit starts $start, which is not installed"
	defaults=$(sed -n 's/^EnvironmentFile=-//p' "$unit")
	[ -f "$root$defaults" ] || fail "the unit reads $defaults, which is not installed"
	# The rules go in before zetd starts and away after it stopped (and before, if left).
	add=$(sed -n 's/^ExecStartPre=\([^-].*\) add$/\1/p' "$unit")
	del_first=$(sed -n 's/^ExecStartPre=-\(.*\) del$/\1/p' "$unit")
	del=$(sed -n 's/^ExecStopPost=-\(.*\) del$/\1/p' "$unit")
	[ -n "$add" ] || fail "the unit adds no queue rules"
	[ "$add" = "$del" ] && [ "$add" = "$del_first" ] ||
		fail "the unit adds rules with '$add' but takes them away with '$del_first' and '$del'"
	[ -x "$root$add" ] || fail "the unit's rules come from $add, which is not installed"
	grep -q -- '--queue ${ZETD_QUEUE} --lan "${ZETD_LAN}"' "$unit" ||
		fail "zetd is not started on the rules' queue and LAN"
	grep -q -- '"ZETD_QUEUE_RULE=--queue-num 0"' "$unit" || fail "the unit's rule does not name queue 0 by default"
	policy=$(sed -n 's/^ZETD_OPTS=.*--config \([^ "]*\).*/\1/p' "$root$defaults")
	[ -f "$root$policy" ] || fail "the defaults file's policy $policy is not installed"
	check=$("$p/sbin/zetd" --check "$root$policy" 2>&1) || fail "the shipped policy is refused: $check"
	ver=$("$p/sbin/zetd" --version) || true
	grep -q '^zetd (zet) [0-9]' <<<"$ver" || fail "zetd --version says: $ver"
	"$(dirname "$0")/rules.sh" "$root$add" || fail "the queue rules are not what the unit says"
	help=$("$p/sbin/zetd" --help 2>&1) || true
	grep -q '^usage: zetd' <<<"$help" || fail "the installed zetd does not run: $help"
fi

work="$root/work"
mkdir -p "$work"
(cd "$work" && "$p/bin/zetsim" demo --quick >"$root/demo.out" 2>&1) || {
	cat "$root/demo.out" >&2
	fail "the installed zetsim's demo failed"
}
[ -f "$work/zetsim-demo/report.json" ] || fail "the installed demo wrote no report into the current folder"
[ ! -e "$p/zetsim-demo" ] || fail "the installed demo wrote beside the installed programs"
echo "install: ok"
