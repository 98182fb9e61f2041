# Sourced by dev.sh, .ci/run and the tools behind them.
#
# with_timeout SECONDS WHAT LOG COMMAND [ARGS...]: run COMMAND; if it runs
# past SECONDS, stop it and every process it started (timeout(1) signals the
# whole process group: TERM, then KILL 30 s later; at a terminal, the
# command alone) and say which step it was
# and where its log is.  The status is COMMAND's, or 124 when it was stopped.
# LOG may be empty (the output went to the terminal).  SIEVRIN_TIMEOUT_SCALE
# (default 1) multiplies every limit, for a machine much slower than those
# the limits were set for.
with_timeout() {
    local secs=$1 what=$2 log=$3 rc=0 start=$SECONDS
    shift 3
    secs=$(( secs * ${SIEVRIN_TIMEOUT_SCALE:-1} ))
    # At a terminal the command stays in its foreground process group, so
    # that Ctrl-C reaches it (then only the command itself is stopped).
    local fg=()
    [ ! -t 0 ] || fg=(--foreground)
    # Run in the background (stdin kept) so that a signal to this shell, as
    # from a time-out around it, reaches the step's process group too: the
    # group that timeout(1) makes is its own, and would outlive this shell.
    timeout "${fg[@]}" -k 30 "$secs" "$@" <&0 &
    local pid=$!
    # shellcheck disable=SC2064
    trap "kill -TERM -- -$pid $pid 2>/dev/null; wait $pid; exit 143" TERM INT HUP
    wait "$pid" || rc=$?
    trap - TERM INT HUP
    if [ $rc != 0 ] && [ $(( SECONDS - start )) -ge "$secs" ]; then
        echo "TIMEOUT: $what ran past its limit of $secs s and was stopped${log:+; its log: $log}" >&2
        rc=124
    fi
    return $rc
}

# apt_install WHAT SIZE [APT-OPTION...] PACKAGE...: install system packages
# with apt-get as root, saying first what and how large (SIZE, e.g. "about
# 150 MB").  Where another package manager holds the dpkg lock (or apt's
# lists lock), it waits for it up to APT_LOCK_WAIT seconds (300), and says
# that it waits.  apt-get's own output goes to a log, shown when it fails.
APT_LOCK_WAIT=${APT_LOCK_WAIT:-300}
# apt_get LOG ARGS...: apt-get ARGS, again every 5 s while the lock is held.
apt_get() {
    local log=$1 start=$SECONDS rc said=
    shift
    while :; do
        rc=0
        with_timeout 1800 "apt-get $1" "$log" env DEBIAN_FRONTEND=noninteractive \
            apt-get -o "DPkg::Lock::Timeout=$APT_LOCK_WAIT" "$@" >>"$log" 2>&1 || rc=$?
        [ $rc != 0 ] && tail -n 5 "$log" | grep -q 'Could not get lock' || return $rc
        if [ $(( SECONDS - start )) -ge "$APT_LOCK_WAIT" ]; then
            echo "apt-get $1: another package manager still holds the lock after $APT_LOCK_WAIT s" >&2
            return $rc
        fi
        [ -n "$said" ] || echo "apt-get $1: another package manager holds the lock; waiting for it (up to $APT_LOCK_WAIT s)" >&2
        said=1
        sleep 5
    done
}
apt_install() {
    local what=$1 size=$2 rc=0 log arg names=()
    shift 2
    for arg in "$@"; do
        [[ $arg == -* ]] || names+=("$arg")
    done
    log=$(mktemp "${TMPDIR:-/tmp}/sievrin-apt.XXXXXX")
    echo "installing $what: ${names[*]} ($size, with apt-get, which waits up to $APT_LOCK_WAIT s for the dpkg lock; log: $log)" >&2
    local start=$SECONDS
    { apt_get "$log" update && apt_get "$log" install -y "$@"; } || rc=$?
    if [ $rc = 0 ]; then
        echo "  (done in $((SECONDS - start)) s)" >&2
        rm -f "$log"
    else
        tail -n 20 "$log" >&2
        echo "apt-get could not install ${names[*]} (status $rc; log: $log)" >&2
    fi
    return $rc
}
