#!/usr/bin/env bash
# install_test.sh -- installs a build into a scratch DESTDIR, moves the installed tree
# elsewhere and runs every program from there, so that nothing depends on the prefix
# the build was configured for.
# usage: install_test.sh BUILD_DIR PROGRAM...
set -u
build=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
DESTDIR=$scratch/stage cmake --install "$build" --prefix /opt/dostools >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; echo "FAIL: cmake --install: status $?"; exit 1; }
mkdir -p "$scratch/moved"
mv "$scratch/stage/opt/dostools" "$scratch/moved/tools" && rm -rf "$scratch/stage" || exit 1
echo "installed into a scratch DESTDIR with prefix /opt/dostools, moved to $scratch/moved/tools:"
(cd "$scratch/moved/tools" && find . -type f | sort)
exec "$(dirname "$0")/run_installed.sh" "$scratch/moved/tools" "$@"
