#!/usr/bin/env bash
# Run a command chrooted into a folder of Debian packages (tools/debian_root.sh):
#
#   bash tools/in_root.sh DIR COMMAND [ARGS...]
#
# in a mount namespace of its own, as root, so that nothing is mounted for
# the rest of the system.  Inside, /proc, /sys and /dev are the machine's,
# and so is /tmp (with every work folder under it: a path there is the same
# inside and out) and $TMPDIR; /etc/resolv.conf and /etc/ssl/certs too, for
# pip.  IN_ROOT_BINDS adds more, as SOURCE=TARGET words (TARGET inside DIR,
# made if missing).  IN_ROOT_HIDE names files of DIR (paths inside it) that
# the command must not see: each is covered by /dev/null.  The working folder
# is kept where it exists inside.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 DIR COMMAND [ARGS...]" >&2; exit 2; }
dir=$(realpath "$1")
shift
[ -x "$dir/bin/sh" ] || { echo "in_root: $dir holds no /bin/sh" >&2; exit 1; }
if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "in_root: needs root and unshare --mount" >&2
    exit 3
fi
export IN_ROOT_DIR=$dir IN_ROOT_CWD=$PWD
exec unshare --mount --propagation private bash -euc '
    dir=$IN_ROOT_DIR
    bind() {    # bind SOURCE TARGET-INSIDE [--rbind]
        local src=$1 dst=$dir$2 how=${3:---bind}
        if [ -d "$src" ]; then mkdir -p "$dst"; else mkdir -p "$(dirname "$dst")"; [ -e "$dst" ] || : >"$dst"; fi
        mount "$how" "$src" "$dst"
    }
    mount -t proc proc "$dir/proc"
    bind /sys /sys --rbind
    bind /dev /dev --rbind
    bind /tmp /tmp
    [ -z "${TMPDIR:-}" ] || [ "$TMPDIR" = /tmp ] || bind "$TMPDIR" "$TMPDIR"
    [ ! -e /etc/resolv.conf ] || bind "$(realpath /etc/resolv.conf)" /etc/resolv.conf
    [ ! -d /etc/ssl/certs ] || bind /etc/ssl/certs /etc/ssl/certs
    for pair in ${IN_ROOT_BINDS:-}; do
        bind "${pair%%=*}" "${pair#*=}"
    done
    # Files of the folder that the command must not find: each is covered
    # by /dev/null, so that nothing can read or load it.
    for path in ${IN_ROOT_HIDE:-}; do
        mount --bind /dev/null "$dir/$path"
    done
    cd "$dir"
    exec chroot "$dir" /bin/sh -c "cd \"\$1\" 2>/dev/null || cd /; shift; exec \"\$@\"" _ "$IN_ROOT_CWD" "$@"
' _ "$@"
