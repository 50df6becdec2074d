#!/bin/sh
# Checks that the components include only from their own folder and the ones
# below them: launcher -> Modules -> lists -> database -> runtime -> engine,
# with kit beneath all but the engine, which needs nothing but the C and C++
# run-time.
# Usage: layering.sh SOURCE_DIR
set -eu
cd "$1"
status=0
check() {
    component=$1
    allowed=$2
    for file in "$component"/*.h "$component"/*.c "$component"/*.cpp; do
        [ -e "$file" ] || continue
        sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"/]*\)\/.*".*/\1/p' "$file" |
        while read -r folder; do
            case " $allowed " in
            *" $folder "*) ;;
            *) echo "$file includes from $folder/, which $component/ must not depend on" >&2; exit 1 ;;
            esac
        done || status=1
    done
}
check kit "kit"
check engine "engine"
check runtime "runtime engine kit"
check database "database runtime engine kit"
check lists "lists database runtime engine kit"
check Modules "Modules lists database runtime engine kit"
exit $status
