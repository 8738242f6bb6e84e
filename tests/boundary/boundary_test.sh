#!/usr/bin/env bash
# boundary_test.sh -- only platform/ touches Linux: the program folders include no SDL,
# socket, thread-library or other POSIX header and read no environment variable.
#
#   boundary_test.sh ROOT     checks every program folder under ROOT: each top-level
#                             folder except platform/ and our own tests, benchmarks,
#                             fuzz harnesses and tools, so that a program folder added
#                             later is checked from its first file on
#   boundary_test.sh --self   checks that a folder breaking each rule is caught
set -euo pipefail

not_programs='^(platform|tests|bench|fuzz|tools|build.*)$'
# Headers of the host system rather than of C or C++: SDL, POSIX, sockets, Linux.
banned_include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](SDL|sys/|arpa/|netinet/|net/|linux/|asm/|bits/|unistd\.h|fcntl\.h|poll\.h|pthread\.h|dirent\.h|termios\.h|spawn\.h|sched\.h|semaphore\.h|signal\.h|dlfcn\.h|netdb\.h|ifaddrs\.h|strings\.h|glob\.h|fnmatch\.h|syslog\.h|pwd\.h|grp\.h|mqueue\.h|aio\.h|wordexp\.h|ncurses|curses|png\.h)'
banned_call='(^|[^A-Za-z0-9_])(secure_getenv|getenv|setenv|unsetenv|putenv|environ)([^A-Za-z0-9_]|$)'

check() {
    local root=$1 found=0 dir
    for dir in "$root"/*/; do
        dir=${dir%/}
        [[ $(basename "$dir") =~ $not_programs ]] && continue
        while IFS= read -r hit; do
            echo "outside the platform: $hit"
            found=1
        done < <(grep -rnE --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' \
                     --include='*.hpp' --include='*.inc' -e "$banned_include" -e "$banned_call" "$dir" || true)
    done
    return $found
}

self_test() {
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/platform" "$scratch/tests"
    echo '#include <sys/socket.h>' > "$scratch/platform/ok_linux.cpp"
    echo 'const char* v = getenv("X");' > "$scratch/tests/ok_test.cpp"
    check "$scratch" > /dev/null || { echo "self-test: platform/ or tests/ wrongly refused"; return 1; }
    local rule
    for rule in '#include <SDL2/SDL.h>' '#include "SDL.h"' '  #  include <sys/socket.h>' \
                '#include <unistd.h>' '#include <arpa/inet.h>' '#include <pthread.h>' \
                'const char* v = std::getenv("X");' 'extern char** environ;'; do
        rm -rf "$scratch/newprogram"
        mkdir -p "$scratch/newprogram/sub"
        printf '%s\n' "$rule" > "$scratch/newprogram/sub/module.cpp"
        if check "$scratch" > /dev/null; then
            echo "self-test: not caught in a new program folder: $rule"
            return 1
        fi
    done
    rm -rf "$scratch/newprogram"
    mkdir -p "$scratch/newprogram"
    printf '%s\n' '#include <cstdlib>' '#include "platform/files.h"' 'int getenvironment_count;' \
        > "$scratch/newprogram/module.h"
    check "$scratch" > /dev/null || { echo "self-test: standard headers wrongly refused"; return 1; }
    echo "self-test passed"
}

if [[ ${1:-} == --self ]]; then
    self_test
else
    check "${1:?usage: boundary_test.sh ROOT | --self}" && echo "program folders stay inside the platform boundary"
fi
