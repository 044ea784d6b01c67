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
	add=$(sed -n 's/^ExecStartPre=\([^-].*\) -A \(FORWARD .*\)/\1 \2/p' "$unit")
	del=$(sed -n 's/^ExecStopPost=-\(.*\) -D \(FORWARD .*\)/\1 \2/p' "$unit")
	[ -n "$add" ] || fail "the unit adds no FORWARD rule"
	[ "$add" = "$del" ] || fail "the unit adds '$add' but takes away '$del'"
	grep -q -- '-t mangle FORWARD -j NFQUEUE --queue-num ${ZETD_QUEUE} --queue-bypass$' <<<"$add" ||
		fail "the unit's rule is not NFQUEUE with the bypass in mangle FORWARD: $add"
	grep -q -- "--queue \${ZETD_QUEUE}" "$unit" || fail "zetd is not started on the rule's queue"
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
