# Sourced by tools/wheel_check.sh and tools/wheels.sh.
#
# zig_toolchain VENV ARCH: print the path of a C++ compiler for ARCH (x86_64
# or aarch64) that links against glibc 2.17, the oldest glibc of the
# manylinux2014 (manylinux_2_17) platform: zig's clang, from PyPI's ziglang in
# the virtual environment VENV, with the target ARCH-linux-gnu.2.17.  zig
# brings the headers and link stubs of that glibc for every architecture, so
# each undefined libc/libm symbol of the modules takes the version that glibc
# 2.17 gives it (log@GLIBC_2.2.5 on x86_64, log@GLIBC_2.17 on aarch64) and
# the build needs no sysroot.  The compiler is a small script in VENV/zig.
ZIGLANG_VERSION=${ZIGLANG_VERSION:-0.17.1}
zig_toolchain() {
    local venv=$1 arch=$2 zig cxx
    cxx=$venv/zig/$arch-linux-gnu.2.17-c++
    if [ ! -x "$cxx" ]; then
        "$venv/bin/python" -m pip install -q --disable-pip-version-check "ziglang==$ZIGLANG_VERSION" >&2
        zig=$("$venv/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
        [ -x "$zig" ] || { echo "zig_toolchain: no zig in ziglang ($zig)" >&2; return 1; }
        mkdir -p "$venv/zig"
        printf '#!/bin/sh\nexec "%s" c++ -target %s-linux-gnu.2.17 "$@"\n' "$zig" "$arch" >"$cxx.$$"
        chmod +x "$cxx.$$"
        mv "$cxx.$$" "$cxx"
    fi
    echo "$cxx"
}

# zig_warm VENV ARCH: fill zig's global cache ($ZIG_GLOBAL_CACHE_DIR) with
# what every build for ARCH links: the C++ runtime, compiler-rt and the
# glibc 2.17 stubs, each for the two ways the builds compile (CMake's
# compiler checks link an executable without optimization; the module is a
# shared library at -O3).  zig builds each of those on first use, holding
# locks on files of its cache while it does; builds that start on an empty
# cache side by side can each hold one lock and wait for another's
# (a lock-order deadlock: every compiler asleep, the run never ending), so
# tools/wheels.sh warms the cache one architecture after the other before
# its builds start.  Afterwards every build only reads those entries.
zig_warm() {
    local venv=$1 arch=$2 cxx dir rc=0
    cxx=$(zig_toolchain "$venv" "$arch") || return 1
    dir=$(mktemp -d "${TMPDIR:-/tmp}/sievrin-zig-warm.XXXXXX")
    cat >"$dir/warm.cpp" <<'CPP'
#include <cmath>
#include <string>
#include <vector>
extern "C" __attribute__((visibility("default"))) double warm(int n) {
    std::vector<std::string> v(static_cast<unsigned>(n), "x");
    try { (void)v.at(static_cast<unsigned>(n) + 1); } catch (...) {}
    return std::log(static_cast<double>(v.size()));
}
int main() { return static_cast<int>(warm(3)); }
CPP
    { "$cxx" -o "$dir/warm" "$dir/warm.cpp" &&
        "$cxx" -O3 -DNDEBUG -std=c++20 -fPIC -fvisibility=hidden -shared -Wl,--strip-all \
            -o "$dir/warm.so" "$dir/warm.cpp"; } >"$dir/log" 2>&1 || rc=$?
    [ $rc = 0 ] || cat "$dir/log" >&2
    rm -rf "$dir"
    return $rc
}
