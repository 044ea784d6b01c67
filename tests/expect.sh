# Sourced by the command-line tests: expect NAME WANT_RC TEXT -- COMMAND...
# runs COMMAND and checks its exit status and that TEXT is in what it
# printed (standard output and error together); a miss says what came
# instead and sets fail=1.
expect() {
	local name=$1 want=$2 text=$3
	shift 4
	out=$("$@" 2>&1)
	rc=$?
	if [ "$rc" != "$want" ]; then
		echo "$name: exit $rc, expected $want"; echo "$out" | head -20; fail=1
	fi
	if ! grep -qF -- "$text" <<<"$out"; then
		echo "$name: no \"$text\" in:"; echo "$out" | head -20; fail=1
	fi
}
