#!/usr/bin/env bash
# Run a command as if xxHash were not installed on the system:
#
#   bash tools/without_xxhash.sh COMMAND [ARGS...]
#
# Every file of the Debian packages named *xxhash* (headers, libraries, the
# pkg-config file, documents) and every libxxhash*/xxh*.h under /usr/local
# is taken out of sight, in a mount namespace of the command's own: each
# folder holding such files gets an overlay with a whiteout for each, so the
# files do not exist there at all.  The rest of the system is untouched.
# Needs root and unshare; exits 3 without running the command where the
# files cannot be hidden.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

xxhash_files() {
    if command -v dpkg-query >/dev/null 2>&1; then
        dpkg-query -W -f='${Package}\n' '*xxhash*' 2>/dev/null |
            xargs -r dpkg -L 2>/dev/null || true
    fi
    ls -d /usr/local/lib/libxxhash* /usr/local/include/xxh*.h \
          /usr/local/lib/pkgconfig/libxxhash.pc 2>/dev/null || true
}

# Files and links, and folders named after xxHash (their documents), each
# under the real path of its folder; nothing below a folder already hidden.
hide=""
while IFS= read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        case ${path##*/} in *xxhash*) ;; *) continue ;; esac
    fi
    path=$(realpath "$(dirname "$path")")/${path##*/}
    hide+=$'\n'"$path"$'\n'
done < <(xxhash_files | sort -u)
hide=$(printf '%s\n' "$hide" | grep . | sort -u |
       awk '{ for (i = 1; i <= n; i++) if (index($0, seen[i] "/") == 1) next;
              seen[++n] = $0; print }')
if [ -z "$hide" ]; then
    echo "without_xxhash: no xxHash file on this system" >&2
    exec "$@"
fi
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1 ||
        ! unshare --mount --propagation private true 2>/dev/null; then
    echo "without_xxhash: hiding files needs root and unshare --mount" >&2
    exit 3
fi

export HIDDEN_XXHASH_FILES=$hide
exec unshare --mount --propagation private bash -euc '
    scratch=$(mktemp -d)
    mount -t tmpfs sievrin-hide "$scratch"
    mapfile -t paths <<<"$HIDDEN_XXHASH_FILES"
    # One overlay per folder, shallow ones first, whiteouts in its upper layer.
    for dir in $(printf "%s\n" "${paths[@]%/*}" | sort -u | awk "{ print length, \$0 }" |
                 sort -n | cut -d" " -f2-); do
        layer=$scratch/$(printf %s "$dir" | md5sum | cut -c1-16)
        mkdir -p "$layer/upper" "$layer/work"
        for path in "${paths[@]}"; do
            [ "${path%/*}" = "$dir" ] && mknod "$layer/upper/${path##*/}" c 0 0
        done
        mount -t overlay sievrin-hide \
            -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
    done
    for path in "${paths[@]}"; do
        if [ -e "$path" ] || [ -L "$path" ]; then
            echo "without_xxhash: could not hide $path" >&2
            exit 3
        fi
    done
    exec "$@"' _ "$@"
