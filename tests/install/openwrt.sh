#!/usr/bin/env bash
# The OpenWrt package, unpacked as opkg would and looked at (no router
# needed): its three members, its control fields and configuration files,
# every file where the init script and the rules expect it, owned by root
# with its mode, the example policy one the engine takes, the same package
# byte for byte from the same programs, and the procd init script run
# against stand-ins of OpenWrt's shell library: zetd started on its LAN and
# queue after the rules went in, the rules out after it stopped, nothing
# done while it is disabled.
#
#   tests/install/openwrt.sh BIN_DIR [QEMU]   zetd and zetctl in BIN_DIR (any build),
#                                             run under QEMU when given
set -uo pipefail
bin=$1
run=${2:-}
src=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
bad() { echo "openwrt: $*"; fail=1; }

ipk=$("$src/scripts/openwrt-package" --bin "$bin" --out "$dir/a") || { echo "openwrt: the package was not built"; exit 1; }
again=$("$src/scripts/openwrt-package" --bin "$bin" --out "$dir/b")
cmp -s "$ipk" "$again" || bad "two builds from the same programs differ"
case "$ipk" in *_mipsel_24kc.ipk) ;; *) bad "package name: $ipk" ;; esac

mkdir -p "$dir/x/control" "$dir/x/data"
members=$(tar -tzf "$ipk" | tr '\n' ' ')
[ "$members" = "./debian-binary ./control.tar.gz ./data.tar.gz " ] || bad "members: $members"
tar -xzf "$ipk" -C "$dir/x"
[ "$(cat "$dir/x/debian-binary")" = 2.0 ] || bad "debian-binary is not 2.0"
tar -xzf "$dir/x/control.tar.gz" -C "$dir/x/control"
tar -xzf "$dir/x/data.tar.gz" -C "$dir/x/data"
c="$dir/x/control/control"
for field in "Package: zet" "Architecture: mipsel_24kc" "Depends: kmod-nfnetlink-queue"; do
	grep -qx "$field" "$c" || bad "control has no '$field'"
done
grep -q "^Version: [0-9]" "$c" || bad "control has no version"
while read -r f; do
	[ -f "$dir/x/data$f" ] || bad "configuration file $f is not in the package"
done <"$dir/x/control/conffiles"
[ "$(wc -l <"$dir/x/control/conffiles")" = 2 ] || bad "conffiles: $(cat "$dir/x/control/conffiles")"
for f in postinst prerm; do
	[ -x "$dir/x/control/$f" ] && sh -n "$dir/x/control/$f" || bad "control script $f"
done

listing=$(tar --numeric-owner -tvzf "$dir/x/data.tar.gz")
for want in "-rwxr-xr-x 0/0 .*./usr/sbin/zetd$" "-rwxr-xr-x 0/0 .*./usr/sbin/zetctl$" \
	"-rwxr-xr-x 0/0 .*./usr/libexec/zet/zetd-rules$" "-rwxr-xr-x 0/0 .*./etc/init.d/zetd$" \
	"-rw-r--r-- 0/0 .*./etc/config/zetd$" "-rw-r--r-- 0/0 .*./etc/zet/policy.json$"; do
	grep -q -- "$want" <<<"$listing" || bad "data has no $want"
done
d="$dir/x/data"
sh -n "$d/etc/init.d/zetd" || bad "the init script is not sh"
sh -n "$d/usr/libexec/zet/zetd-rules" || bad "the rules' script is not sh"
out=$($run "$d/usr/sbin/zetd" --check "$d/etc/zet/policy.json" 2>&1) || bad "the shipped policy is refused: $out"
out=$($run "$d/usr/sbin/zetd" --version 2>&1) && grep -q "^zetd (zet) $(sed -n 's/^Version: //p' "$c")$" <<<"$out" ||
	bad "zetd --version: $out"

# The init script against stand-ins of /etc/rc.common and procd: what it runs, in order.
cat >"$dir/rules" <<'STUB'
#!/bin/sh
echo "rules $1 lan=[$ZETD_LAN] target=[$ZETD_QUEUE_RULE]" >>"$LOG"
STUB
chmod +x "$dir/rules"
init() { # ENABLED LAN FUNCTION...: runs the init script's functions with these options
	local enabled=$1 lan=$2
	shift 2
	LOG="$dir/log" ENABLED=$enabled LAN=$lan RULES_STUB="$dir/rules" sh -c '
		config_load() { :; }
		config_get_bool() { eval "$1=\$ENABLED"; }
		config_get() {
			case $3 in lan) v=$LAN ;; queue) v=0 ;; config) v=/etc/zet/policy.json ;; options) v="--max-users 512" ;; *) v=$4 ;; esac
			eval "$1=\$v"
		}
		procd_open_instance() { echo open >>"$LOG"; }
		procd_set_param() { echo "param $*" >>"$LOG"; }
		procd_close_instance() { echo close >>"$LOG"; }
		procd_send_signal() { echo "signal $*" >>"$LOG"; }
		pidof() { return 1; }
		. "$0"
		RULES=$RULES_STUB
		for f in "$@"; do $f; done' "$d/etc/init.d/zetd" "$@"
}
: >"$dir/log"
init 1 "br-lan lan2" start_service service_stopped reload_service
expected="rules add lan=[br-lan lan2] target=[--queue-num 0]
open
param command /usr/sbin/zetd --queue 0 --lan br-lan lan2 --config /etc/zet/policy.json --max-users 512
param respawn 3600 5 5
param stderr 1
close
rules del lan=[br-lan lan2] target=[--queue-num 0]
signal zetd * HUP"
[ "$(cat "$dir/log")" = "$expected" ] || { bad "the init script ran:"; cat "$dir/log"; }
: >"$dir/log"
init 0 "br-lan" start_service
[ ! -s "$dir/log" ] || { bad "a disabled zetd did:"; cat "$dir/log"; }
: >"$dir/log"
init 1 "" start_service 2>/dev/null
[ ! -s "$dir/log" ] || { bad "a zetd without a LAN did:"; cat "$dir/log"; }

[ "$fail" = 0 ] && echo "openwrt: ok ($(basename "$ipk"), $(wc -c <"$ipk") bytes)"
exit "$fail"
