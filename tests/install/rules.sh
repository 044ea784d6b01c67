#!/usr/bin/env bash
# The unit's queue rules on a real kernel, in network namespaces of their
# own: a router with two LAN interfaces and a WAN, no zetd. IPv4 and IPv6
# between the LAN and the WAN go to the queue (and pass, by the bypass,
# while nobody holds it); the LAN's own traffic never does; `del` leaves
# nothing behind; a second `add` does not double the rules.
#
#   tests/install/rules.sh PATH/TO/zetd-rules
set -uo pipefail
rules=$1
if [ "$(id -u)" != 0 ] || ! command -v ip6tables >/dev/null; then
	echo "rules: SKIPPED (needs root, iptables and ip6tables)"
	exit 0
fi
p=zetrules-$$
R=$p-r A=$p-a B=$p-b W=$p-w
if ! ip netns add "$R" 2>/dev/null; then
	echo "rules: SKIPPED (cannot make a network namespace)"
	exit 0
fi
trap 'for n in $R $A $B $W; do ip netns del $n 2>/dev/null; done' EXIT
fail=0
bad() { echo "rules: $*"; fail=1; }
ns_exec() { local n=$1; shift; ip netns exec "$n" "$@"; }

for n in $A $B $W; do ip netns add "$n"; done
link() { # NS ROUTER_IF IPV4_R IPV4_HOST IPV6_PREFIX
	ip link add "$2" netns "$R" type veth peer name eth0 netns "$1"
	ns_exec "$R" ip addr add "$3" dev "$2"
	ns_exec "$R" ip -6 addr add "$5::1/64" dev "$2" nodad
	ns_exec "$R" ip link set "$2" up
	ns_exec "$1" ip addr add "$4" dev eth0
	ns_exec "$1" ip -6 addr add "$5::2/64" dev eth0 nodad
	ns_exec "$1" ip link set eth0 up
	ns_exec "$1" ip link set lo up
	ns_exec "$1" ip route add default via "${3%/*}"
	ns_exec "$1" ip -6 route add default via "$5::1"
}
link "$A" lan1 192.0.2.1/26 192.0.2.2/26 2001:db8:1
link "$B" lan2 192.0.2.65/26 192.0.2.66/26 2001:db8:2
link "$W" wan0 198.51.100.1/24 198.51.100.2/24 2001:db8:3
ns_exec "$R" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

rules_in() { ns_exec "$R" env ZETD_LAN="lan1 lan2" ZETD_QUEUE_RULE="--queue-num 0" "$rules" "$@"; }
# packets TOOL MATCH: the packets counted by the chain's rule that matches.
packets() {
	ns_exec "$R" "$1-save" -c -t mangle | grep -- "-A zetd $2" | sed -n 's/^\[\([0-9]*\):.*/\1/p' | head -1
}

rules_in add || bad "add failed"
rules_in add || bad "a second add failed"
for t in iptables ip6tables; do
	jumps=$(ns_exec "$R" "$t-save" -t mangle | grep -c -- "-A FORWARD -j zetd")
	[ "$jumps" = 1 ] || bad "$t: $jumps jumps to the chain after two adds"
	queued=$(ns_exec "$R" "$t-save" -t mangle | grep -c -- "-j NFQUEUE --queue-num 0 --queue-bypass")
	[ "$queued" = 4 ] || bad "$t: $queued queue rules, expected 4 (each LAN interface, each way)"
done

# The LAN's own traffic, both families: counted by the RETURN rules, never queued.
ns_exec "$A" ping -c 2 -i 0.2 -W 2 192.0.2.66 >/dev/null || bad "IPv4 from LAN to LAN does not pass"
ns_exec "$A" ping -6 -c 2 -i 0.2 -W 2 2001:db8:2::2 >/dev/null || bad "IPv6 from LAN to LAN does not pass"
for t in iptables ip6tables; do
	[ "$(packets $t '-i lan1 -o lan2 -j RETURN')" -ge 2 ] || bad "$t: LAN to LAN did not meet the RETURN rule"
	[ "$(packets $t '-i lan1 -j NFQUEUE')" = 0 ] || bad "$t: LAN to LAN was queued"
done
# Between the LAN and the WAN: queued each way, and passing while no zetd holds the queue.
ns_exec "$A" ping -c 2 -i 0.2 -W 2 198.51.100.2 >/dev/null || bad "IPv4 to the WAN does not pass the bypass"
ns_exec "$A" ping -6 -c 2 -i 0.2 -W 2 2001:db8:3::2 >/dev/null || bad "IPv6 to the WAN does not pass the bypass"
for t in iptables ip6tables; do
	[ "$(packets $t '-i lan1 -j NFQUEUE')" -ge 2 ] || bad "$t: upload to the WAN was not queued"
	[ "$(packets $t '-o lan1 -j NFQUEUE')" -ge 2 ] || bad "$t: download from the WAN was not queued"
done

rules_in del || bad "del failed"
rules_in del || bad "a second del failed"
for t in iptables ip6tables; do
	left=$(ns_exec "$R" "$t-save" -t mangle | grep -c zetd)
	[ "$left" = 0 ] || bad "$t: $left lines of the rules left after del"
done
out=$(ns_exec "$R" env ZETD_LAN="" "$rules" add 2>&1)
[ $? = 2 ] && grep -q "no LAN interface" <<<"$out" || bad "add without a LAN interface: $out"

[ "$fail" = 0 ] && echo "rules: ok"
exit "$fail"
