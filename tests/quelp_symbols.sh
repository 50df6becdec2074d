#!/bin/sh
# Checks that libquelp.a needs nothing from outside but add_ends, the C library's
# allocator (malloc, realloc, free) and its byte-string functions; the sanitizers'
# own hooks and the linker's offset table are allowed when the build carries them.
# Usage: quelp_symbols.sh NM LIBQUELP
set -eu
extra=$("$1" -u "$2" | awk '$1 == "U" { print $2 }' |
    grep -v -E '^(add_ends|malloc|realloc|free|memchr|memset|memcpy|memmove|strlen|strnlen|__stack_chk_fail|_GLOBAL_OFFSET_TABLE_)$' |
    grep -v -E '^__(asan|ubsan|sanitizer|sancov|msan|lsan)_' || true)
if [ -n "$extra" ]; then
    echo "libquelp.a needs symbols it must not need:" >&2
    echo "$extra" >&2
    exit 1
fi
