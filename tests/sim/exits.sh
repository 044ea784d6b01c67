#!/usr/bin/env bash
# zetsim's exit status and what it says about runs that cannot be trusted: a
# policy the engine refuses stops the run before its traffic, with the
# engine's lines, unless --keep-going (and compare then marks its column); a capture with nothing to shape is
# refused, and so is one damaged before its end unless --keep-going (which
# replays what comes before the damage and still exits 1); outputs are
# checked before anything runs.
set -uo pipefail
zetsim=$1
captures=$(cd "$(dirname "$0")" && pwd)/captures
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

# shellcheck source=../expect.sh
. "$(dirname "$0")/../expect.sh"

echo '{"Rules":[{"Name":"lan","WANID":1,"IpIncluded":["10.1.1.0/24"],"DownloadLimit":{"Shared":"4Mbit","PerIp":"500k"}}]}' >"$dir/bad.json"
echo '{"Rules":[{"Name":"lan","WANID":1,"IpIncluded":["10.1.1.2"],"DownloadLimit":{"Shared":"100K","PerIp":"0K"}}]}' >"$dir/good.json"
cat >"$dir/scenario.json" <<'JSON'
{"duration": "2s", "wan": {"down": "10Mbit", "up": "10Mbit"},
 "hosts": [{"name": "pc", "ip": "192.168.1.10", "apps": [{"type": "bulk"}]}],
 "control": [{"at": "0s", "path": "/dev/tbq", "file": "bad.json"}]}
JSON

expect replay-rejected 1 "REJECTED: the engine refused it" -- \
	"$zetsim" replay "$captures/pppoe.pcap" --lan 10.1.1.0/24 --config "$dir/bad.json"
expect replay-lines 1 "*TBQ* bad ip: [10.1.1.0/24]" -- \
	"$zetsim" replay "$captures/pppoe.pcap" --lan 10.1.1.0/24 --config "$dir/bad.json"
expect replay-keep-going 1 "60 packets through the router" -- \
	"$zetsim" replay "$captures/pppoe.pcap" --lan 10.1.1.0/24 --config "$dir/bad.json" --keep-going
expect replay-damaged 1 "the file is damaged there; nothing was replayed (--keep-going replays the 3 packets before it)" -- \
	"$zetsim" replay "$captures/damaged.pcap" --lan 10.1.1.0/24 --config "$dir/good.json"
expect replay-damaged-keep-going 1 "3 packets through the router" -- \
	"$zetsim" replay "$captures/damaged.pcap" --lan 10.1.1.0/24 --config "$dir/good.json" --keep-going
expect replay-cut-short 0 "the capture is cut short" -- \
	"$zetsim" replay "$captures/truncated.pcap" --lan 10.1.1.0/24 --config "$dir/good.json"
expect run-rejected 1 "nothing was run (--keep-going runs it anyway)" -- \
	"$zetsim" run "$dir/scenario.json"
expect run-keep-going 1 "Per host" -- "$zetsim" run "$dir/scenario.json" --keep-going
expect compare-keep-going 1 "| bad REJECTED" -- \
	"$zetsim" compare "$dir/scenario.json" "$dir/bad.json" "$dir/good.json" --keep-going
if "$zetsim" compare "$dir/scenario.json" "$dir/good.json" --baseline | grep -q REJECTED; then
	echo "compare-baseline: the run without the engine is marked REJECTED"; fail=1
fi
expect compare-keep-going-lines 1 "policy bad: write /dev/tbq: REJECTED: the engine refused it" -- \
	"$zetsim" compare "$dir/scenario.json" "$dir/bad.json" "$dir/good.json" --keep-going
expect zero-is-no-limit 0 'DownloadLimit.PerIp "0K" means no limit' -- \
	"$zetsim" replay "$captures/pppoe.pcap" --lan 10.1.1.0/24 --config "$dir/good.json"
# compare and sweep say what a policy takes but likely does not mean, once, before their tables.
echo '{"Rules":[{"Name":"lan","WANID":1,"IpIncluded":["192.168.1.2-192.168.1.254"],"DownlodLimit":{"Shared":"100K","PerIp":"50K"}}]}' >"$dir/typo.json"
sed 's/bad.json/typo.json/' "$dir/scenario.json" >"$dir/typo-scenario.json"
expect compare-warns 0 'zetsim: warning: policy typo: rule "lan": "DownlodLimit" is not a member the engine reads: ignored (did you mean "DownloadLimit"?)' -- \
	"$zetsim" compare "$dir/typo-scenario.json" "$dir/typo.json"
expect sweep-warns 0 'zetsim: warning: control[0]: rule "lan": "DownlodLimit" is not a member' -- \
	"$zetsim" sweep "$dir/typo-scenario.json" --set LatencyShift=1,2 --jobs 1
echo '{"Rules":[{"Name":"other","WANID":1,"IpIncluded":["10.9.9.9"],"DownloadLimit":{"Shared":"100K","PerIp":"100K"}}]}' >"$dir/other.json"
expect covers-none 0 "note: the policy covers none of the capture's 1 LAN host" -- \
	"$zetsim" replay "$captures/pppoe.pcap" --lan 10.1.1.0/24 --config "$dir/other.json"
if "$zetsim" replay "$captures/pppoe.pcap" --lan 10.1.1.0/24 --config "$dir/good.json" | grep -q "covers none"; then
	echo "covers-none: said of a policy that covers the host"; fail=1
fi
expect nothing-to-shape 1 "nothing to shape: none of its 60 packets crosses between the LAN 10.2.0.0/16" -- \
	"$zetsim" replay "$captures/pppoe.pcap" --lan 10.2.0.0/16 --config "$dir/good.json"
cp "$captures/pppoe.pcap" "$dir/in.pcap"
ln -s in.pcap "$dir/same.pcap"
expect write-onto-input 2 "an input of the run: refusing to overwrite it" -- \
	"$zetsim" replay "$dir/in.pcap" --lan 10.1.1.0/24 --config "$dir/good.json" --write "$dir/same.pcap"
cmp -s "$captures/pppoe.pcap" "$dir/in.pcap" || { echo "write-onto-input: the capture changed"; fail=1; }
expect plot-format 2 "the plot's file must end in .png or .svg" -- \
	"$zetsim" replay "$dir/in.pcap" --lan 10.1.1.0/24 --config "$dir/good.json" --plot "$dir/p.jpg"
expect report-folder 2 "no folder $dir/none" -- \
	"$zetsim" run "$dir/scenario.json" --report "$dir/none/r.json"
exit $fail
