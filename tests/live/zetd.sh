#!/usr/bin/env bash
# zetd and zetctl as an operator meets them: what zetd refuses to start on
# (no LAN interface, a policy that is missing, not a file, not JSON or
# refused by the engine), --check, a reload of a bad file that keeps the
# rules in force, a document zetctl writes that the engine refuses, and the
# warning of a queue that no rule feeds. zetd runs in a network namespace
# of its own with only a loopback, so its queue never sees a packet.
#
#   tests/live/zetd.sh BIN_DIR
set -uo pipefail
bin=$1
if [ "$(id -u)" != 0 ]; then
	echo "SKIPPED: needs root for a network namespace"
	exit 0
fi
ns=zetcli-$$
if ! ip netns add "$ns" 2>/dev/null; then
	echo "SKIPPED: cannot make a network namespace"
	exit 0
fi
dir=$(mktemp -d)
zetd_pid=""
trap '[ -n "$zetd_pid" ] && kill -9 "$zetd_pid" 2>/dev/null; ip netns del "$ns"; rm -rf "$dir"' EXIT
fail=0

# shellcheck source=../expect.sh
. "$(dirname "$0")/../expect.sh"

cat >"$dir/good.json" <<'JSON'
{ "LatencyShift": 2,
  "Rules": [ { "Name": "home", "WANID": 1, "IpIncluded": [ "192.0.2.2-192.0.2.254" ],
               "DownloadLimit": { "Shared": "2000K", "PerIp": "500K" } } ] }
JSON
cat >"$dir/typo.json" <<'JSON'
{ "Rules": [ { "Name": "home", "WANID": 1, "IpIncluded": [ "192.0.2.2-192.0.2.254" ],
               "DownlodLimit": { "Shared": "2000K", "PerIp": "500K" } } ] }
JSON
printf '{ "Rules": [ { "Name": "home",\n    "WANID": 1 x } ] }\n' >"$dir/broken.json"
echo '{"Rules":[{"Name":"home","WANID":1,"DownloadLimit":{"Shared":"4Mbit","PerIp":"500K"}}]}' >"$dir/refused.json"
mkfifo "$dir/fifo"
ln -s /dev/zero "$dir/zero"
head -c 262145 /dev/zero | tr '\0' ' ' >"$dir/large.json"

zetd() { timeout 10 ip netns exec "$ns" "$bin/zetd" --control "$dir/control" "$@"; }

expect no-lan 2 "zetd: no LAN interface" -- zetd --config "$dir/good.json"
expect missing 1 "zetd: $dir/nope.json: cannot read it: No such file or directory; not starting" -- \
	zetd --lan lo --config "$dir/nope.json"
expect fifo 1 "zetd: $dir/fifo: is a FIFO, not a regular file; not starting" -- \
	zetd --lan lo --config "$dir/fifo"
expect device 1 "zetd: $dir/zero: is a character device, not a regular file; not starting" -- \
	zetd --lan lo --config "$dir/zero"
expect large 1 "is larger than the 262144 bytes the control device takes" -- \
	zetd --lan lo --config "$dir/large.json"
expect not-json 1 "zetd: $dir/broken.json:2:16: not JSON" -- zetd --lan lo --config "$dir/broken.json"
expect refused 1 "zetd:   *TBQ* bad rate limit: [4Mbit]" -- zetd --lan lo --config "$dir/refused.json"
expect refused-why 1 "zetd: not starting: the engine would not take the --config policy" -- \
	zetd --lan lo --config "$dir/refused.json"
expect refused-advice 1 'DownloadLimit.Shared "4Mbit" is refused: rates are bytes per second, a whole number and K, M or G: "500K"' -- \
	zetd --lan lo --config "$dir/refused.json"

expect check-good 0 "download: shared 2M (16 Mbit/s), per user 500K (4 Mbit/s)" -- \
	timeout 10 "$bin/zetd" --check "$dir/good.json"
expect check-typo 0 '"DownlodLimit" is not a member the engine reads: ignored (did you mean "DownloadLimit"?)' -- \
	timeout 10 "$bin/zetd" --check "$dir/typo.json"
expect check-refused 1 "$dir/refused.json: the engine refused it" -- \
	timeout 10 "$bin/zetd" --check "$dir/refused.json"
expect version 0 "zetd (zet) " -- "$bin/zetd" --version
expect cpus-list 2 "zetd: --cpus takes a list of CPUs, each once, such as 2-5 or 0,2,4: 3-1" -- \
	zetd --lan lo --cpus 3-1
expect cpus-twice 2 "zetd: --cpus takes a list of CPUs" -- zetd --lan lo --cpus 0,0
expect cpus-absent 1 "zetd: --cpus: CPU 1023 is not one zetd may run on" -- zetd --lan lo --cpus 1023

# --cpus pins each queue's reader to its CPU, round the list; the other threads keep zetd's own.
mapfile -t mine < <(taskset -pc $$ | sed 's/.*: //' | tr , '\n' |
	awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }' | head -2)
if [ "${#mine[@]}" -eq 2 ]; then
	ip netns exec "$ns" taskset -c "${mine[0]}" "$bin/zetd" --lan lo --control "$dir/control" \
		--queue 7:9 --cpus "${mine[1]},${mine[0]}" --idle-warning 0 2>"$dir/pinned.log" &
	zetd_pid=$!
	for _ in $(seq 50); do
		grep -q "shaping queues 7:9" "$dir/pinned.log" && break
		sleep 0.1
	done
	pinned=$(for t in /proc/"$zetd_pid"/task/*; do
		echo "$(cat "$t/comm") $(sed -n 's/^Cpus_allowed_list:\t*//p' "$t/status")"
	done | sort | tr '\n' ' ')
	want="zetd ${mine[0]} zetd-q7 ${mine[1]} zetd-q8 ${mine[0]} zetd-q9 ${mine[1]} zetd-timer ${mine[0]} "
	[ "$pinned" = "$want" ] || { echo "cpus-pinned: threads on \"$pinned\", expected \"$want\""; fail=1; }
	kill -TERM "$zetd_pid"
	wait "$zetd_pid"
	zetd_pid=""
else
	echo "cpus-pinned: SKIPPED (needs two CPUs)"
fi

# A running zetd: no packet ever comes, a bad reload keeps the rules, zetctl tells refusals.
cp "$dir/good.json" "$dir/policy.json"
# ip netns exec becomes zetd: $! is zetd's own pid, for the signals below.
ip netns exec "$ns" "$bin/zetd" --lan lo --control "$dir/control" --config "$dir/policy.json" \
	--idle-warning 1 2>"$dir/zetd.log" &
zetd_pid=$!
waitfor() { # TEXT: wait up to 5 s for it in zetd's log
	for _ in $(seq 50); do
		grep -qF -- "$1" "$dir/zetd.log" && return 0
		sleep 0.1
	done
	echo "no \"$1\" in zetd's log:"; cat "$dir/zetd.log"; fail=1
	return 1
}
waitfor "zetd: shaping queue 0"
waitfor "zetd: no packet has come to queue 0 in the 1 s since start: is the NFQUEUE rule in place?"
cp "$dir/broken.json" "$dir/policy.json"
kill -HUP "$zetd_pid"
waitfor "zetd: reload: $dir/policy.json:2:16: not JSON"
waitfor "zetd: reload: the rules in force stay"
zetctl() { timeout 10 "$bin/zetctl" --control "$dir/control" "$@"; }
expect rules-stay 0 "home" -- zetctl cat /proc/zet/group_rule
cp "$dir/good.json" "$dir/policy.json"
kill -HUP "$zetd_pid"
waitfor "zetd: reload: $dir/policy.json taken"

expect echo-refused 1 "zetctl:   *TBQ* bad rate limit: [4Mbit]" -- zetctl echo "$(cat "$dir/refused.json")" '>' /dev/tbq
expect echo-refused-why 1 "zetctl: /dev/tbq: the engine refused it" -- zetctl echo "$(cat "$dir/refused.json")" '>' /dev/tbq
expect echo-not-json 1 "zetctl: /dev/tbq:1:3: not JSON" -- zetctl echo '{ x' '>' /dev/tbq
expect echo-single 1 "zetctl:   invalid rate:4Mbit-" -- \
	zetctl echo '{"Operation": "AddSingleRule", "Rules": [{"Mac": "02:00:00:00:00:11", "DownloadLimit": "4Mbit"}]}' '>' /dev/tbq
expect echo-lines 2 "zetctl: a word holds a line end" -- zetctl echo "$(cat "$dir/good.json")" '>' /dev/tbq
expect echo-taken 0 "" -- zetctl echo "$(tr "\n" " " <"$dir/good.json")" '>' /dev/tbq
expect echo-warned 0 'zetctl: warning: rule "home": "DownlodLimit" is not a member the engine reads' -- \
	zetctl echo "$(tr "\n" " " <"$dir/typo.json")" '>' /dev/tbq
expect echo-switch 0 "" -- zetctl echo 1 '>' /sys/module/zet/tbq

kill -TERM "$zetd_pid"
wait "$zetd_pid"
rc=$?
zetd_pid=""
[ "$rc" = 0 ] || { echo "SIGTERM: zetd exited $rc"; fail=1; }
[ "$fail" = 0 ] && echo "zetd: ok"
exit "$fail"
