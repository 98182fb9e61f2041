#!/usr/bin/env bash
# dev.sh demo | test [pytest args] | bench [args]
# Installs what sievrin needs (the system package libxxhash-dev, a virtual
# environment in .venv with the module built into it), then runs the demo,
# the test suite or the benchmark.
set -euo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}

system_deps() {
    if command -v pkg-config >/dev/null 2>&1 && pkg-config --exists libxxhash; then
        return
    fi
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing the system package libxxhash-dev" >&2
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libxxhash-dev pkg-config >/dev/null
    else
        echo "sievrin needs the system package libxxhash-dev (and pkg-config): sudo apt-get install libxxhash-dev pkg-config" >&2
        exit 1
    fi
}

venv() {
    [ -x "$VENV/bin/python" ] || "$PYTHON" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check "$@"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
    demo)
        system_deps
        venv .
        "$VENV/bin/python" examples/demo.py "$@"
        ;;
    test)
        system_deps
        venv ".[test]"
        "$VENV/bin/python" -m pytest "$@"
        ;;
    *)
        echo "usage: bash dev.sh demo | test [pytest args]" >&2
        exit 2
        ;;
esac
