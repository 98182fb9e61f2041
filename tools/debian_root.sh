#!/usr/bin/env bash
# Unpack Debian packages, with everything they depend on, into a folder:
#
#   bash tools/debian_root.sh ARCH SUITE DIR PACKAGE...
#
# e.g. `amd64 unstable DIR python3.14 python3.14-dev` for a folder to chroot
# into, or `arm64 bookworm DIR python3.11` for an interpreter to run under
# qemu-user.  ARCH may list more than one (amd64,arm64: the first is the
# folder's own; PACKAGE:arm64 names another's package).  The packages are only unpacked (mmdebstrap --variant=extract: no
# maintainer script runs, so any architecture will do), from the Debian
# archive of this machine's apt sources, its main suite only (DEBIAN_MIRROR
# names another).  The
# archive's index may be past its Valid-Until date: that date is not checked,
# the index's signature still is.  The folder gets the links lib, lib64, bin
# and sbin into usr where the packages do not bring them.
#
# A folder already made for the same arguments is kept (DIR/.sievrin-root
# records them).  A download is tried three times; if all fail, the status is
# non-zero and the folder is gone: nothing is ever left half made.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 ARCH SUITE DIR PACKAGE..." >&2; exit 2; }
arch=$1 suite=$2 dir=$3
shift 3
want="$arch $suite $*"
stamp=$dir/.sievrin-root
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    exit 0
fi

if ! command -v mmdebstrap >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        . "$(dirname "$0")/steps.sh"
        apt_install "the unpacker of Debian packages" "about 2 MB" mmdebstrap
    else
        echo "debian_root: needs mmdebstrap: sudo apt-get install mmdebstrap" >&2
        exit 1
    fi
fi

rm -rf "$dir" "$dir.new"
mkdir -p "$(dirname "$dir")"
log=$(mktemp "${TMPDIR:-/tmp}/sievrin-debian-root.XXXXXX")
trap 'rm -f "$log"; rm -rf "$dir.new"' EXIT
include=$(IFS=,; echo "$*")
# The archive this machine's apt uses (its first source that is not the
# security archive), and that alone: mmdebstrap's default adds the security
# and updates suites, whose files for a past release may be gone.
if [ -z "${DEBIAN_MIRROR:-}" ]; then
    DEBIAN_MIRROR=$( { sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
                       sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' \
                           /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
                     } | grep -v security | grep . | head -1 || true)
fi
mirror=()
[ -z "$DEBIAN_MIRROR" ] || mirror=("$DEBIAN_MIRROR")
echo "debian_root: unpacking $include ($arch, Debian $suite) into $dir (a download of about 20 to 100 MB)" >&2
for try in 1 2 3; do
    if timeout -k 30 1200 mmdebstrap --variant=extract --architectures="$arch" \
            --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Retries "3"' \
            --include="$include" "$suite" "$dir.new" "${mirror[@]}" >"$log" 2>&1; then
        break
    fi
    rm -rf "$dir.new"
    if [ $try = 3 ]; then
        tail -n 30 "$log" >&2
        echo "debian_root: FAILED to unpack $include ($arch, $suite) after 3 tries" >&2
        exit 1
    fi
    echo "debian_root: try $try of $include ($arch, $suite) failed; trying again" >&2
    sleep $((10 * try))
done
for link in lib lib64 bin sbin; do
    if [ ! -e "$dir.new/$link" ] && [ ! -L "$dir.new/$link" ] && [ -d "$dir.new/usr/$link" ]; then
        ln -s "usr/$link" "$dir.new/$link"
    fi
done
echo "$want" >"$dir.new/.sievrin-root"
mv "$dir.new" "$dir"
