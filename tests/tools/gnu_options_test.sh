#!/usr/bin/env bash
# gnu_options_test.sh -- our tools answer --help with their usage on standard output and
# status 0, --version with the project's version, and a command line they do not take
# with the usage on standard error and a failure status.
# usage: gnu_options_test.sh VERSION TOOL_PATH...
set -u
version=$1
shift
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
fail() { echo "FAIL: $*"; echo "-- stdout:"; cat "$out"; echo "-- stderr:"; cat "$err"; exit 1; }
for tool in "$@"; do
    name=${tool##*/}
    "$tool" --help >"$out" 2>"$err" || fail "$name --help: status $?"
    grep -q "^usage: $name " "$out" || fail "$name --help: no usage on standard output"
    grep -q -- "--version" "$out" || fail "$name --help does not name --version"
    [ ! -s "$err" ] || fail "$name --help wrote to standard error"

    "$tool" --version >"$out" 2>"$err" || fail "$name --version: status $?"
    [ "$(cat "$out")" = "$name (dostools) $version" ] || fail "$name --version"

    # --help wins wherever it stands before "--", and a full standard output is a failure.
    "$tool" no-such-file --help >"$out" 2>"$err" || fail "$name ARG --help: status $?"
    grep -q "^usage: $name " "$out" || fail "$name ARG --help: no usage"
    if [ -w /dev/full ]; then
        "$tool" --version >/dev/full 2>"$err" && fail "$name --version to a full disk reported success"
    fi

    "$tool" --no-such-option x y z >"$out" 2>"$err"
    status=$?
    [ $status -ne 0 ] || fail "$name --no-such-option: status 0"
    [ ! -s "$out" ] || fail "$name --no-such-option wrote to standard output"
    grep -q "$name" "$err" || fail "$name --no-such-option: nothing on standard error"
    echo "$name: --help, --version and a bad option as GNU tools answer them (bad option: status $status)"
done
