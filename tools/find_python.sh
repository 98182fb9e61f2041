# Sourced by dev.sh and tools/wheels.sh.
# find_python X.Y: the path of a CPython X.Y that runs, under pyenv
# ($PYENV_ROOT/versions/X.Y.*) or as pythonX.Y on PATH; status 1 if none.
find_python() {
    local p
    for p in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/python \
             "$(command -v "python$1" 2>/dev/null)"; do
        # a pyenv shim exists even where it will not run
        if [ -n "$p" ] && [ -x "$p" ] && "$p" -c '' 2>/dev/null; then
            echo "$p"
            return
        fi
    done
    return 1
}
