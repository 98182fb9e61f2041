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
