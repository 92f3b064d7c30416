#!/bin/sh
# The program file carries its images as non-loaded sections whose entry
# size is the inflated size, and strip keeps them.
set -eu
prog=$1
command -v readelf >/dev/null 2>&1 || exit 77
command -v strip >/dev/null 2>&1 || exit 77
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$prog" "$tmp/ostrel"
strip "$tmp/ostrel"
for file in "$prog" "$tmp/ostrel"; do
  readelf -SW "$file" > "$tmp/sections"
  for want in ".bios 80000" ".nvram 2130" ".vmm" ".splash " ".splash2" ".splash3" ".splash4"; do
    name=${want%% *}
    line=$(awk -v n="$name" '{ sub(/^ *\[ *[0-9]+\] */, ""); if ($1 == n) print }' "$tmp/sections")
    if [ -z "$line" ]; then
      echo "FAIL: $file has no section $name"; exit 1
    fi
    # Name Type Address Off Size ES ...: PROGBITS at address 0, no flags.
    set -- $line
    if [ "$2" != PROGBITS ] || [ "$3" != 0000000000000000 ]; then
      echo "FAIL: $name is not a non-loaded PROGBITS section: $line"; exit 1
    fi
    case "$want" in
      *" "[0-9a-f]*) es=${want#* }
        if [ "$6" != "$es" ]; then echo "FAIL: $name entry size $6, want $es"; exit 1; fi ;;
    esac
    if [ "$6" = 00 ] || [ "$6" = 0 ]; then echo "FAIL: $name has no entry size"; exit 1; fi
    case "$7" in [0-9]*) ;; *) echo "FAIL: $name has flags $7"; exit 1 ;; esac
  done
done
echo PASS
