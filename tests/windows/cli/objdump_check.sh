#!/bin/sh
# The dumps cli_tests wrote of the bypass target: binutils' objdump reads
# each module's headers, its image base is the base in the file's name, and
# its clean image beside it reads as well.
# usage: objdump_check.sh OBJDUMP FOLDER
set -eu
objdump=$1
folder=$2
count=0
for dump in "$folder"/amsi_*.dll "$folder"/ntdll_*.dll; do
    [ -f "$dump" ] || { echo "missing: $dump" >&2; exit 1; }
    case $dump in *.clean.dll) continue ;; esac
    base=$(basename "$dump" .dll | sed 's/.*_//')
    clean=${dump%.dll}.clean.dll
    for file in "$dump" "$clean"; do
        headers=$("$objdump" -p "$file") || { echo "objdump refused $file" >&2; exit 1; }
        echo "$headers" | grep -qi "^ImageBase[[:space:]]*${base}\$" ||
            { echo "$file: ImageBase is not $base" >&2; echo "$headers" | grep -i ImageBase >&2; exit 1; }
    done
    count=$((count + 1))
done
[ "$count" -ge 2 ] || { echo "fewer than two dumps in $folder" >&2; exit 1; }
echo "objdump read $count dumps and their clean images"
