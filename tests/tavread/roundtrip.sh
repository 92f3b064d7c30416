#!/bin/bash
# Archive round trips through create, table of contents, extract and
# differences, a damaged data block, and a hostile archive.
# Usage: roundtrip.sh TAV MKARCHIVE
set -u
TAV=$1
MKARCHIVE=$2
W=$(mktemp -d /tmp/tavread-rt.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$W"' EXIT
export TAVTAB='- bufsize=20k size=0 noautoscan'
export TAVEXECLOG=$W/execlog
: > "$W/smartrest"
export TAVSMARTREST=$W/smartrest
export HOME=$W
fails=0
passes=0
ok() { passes=$((passes + 1)); }
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }
check() { if "$@"; then ok; else bad "$*"; fi; }

# ---------------------------------------------------------------- a tree
mkdir -p "$W/src/sub/deeper" "$W/src/empty" "$W/src/with space"
echo hello > "$W/src/a.txt"
seq 1 40000 > "$W/src/sub/big.txt"
head -c 900 /dev/urandom > "$W/src/sub/in-header.bin"
head -c 70000 /dev/urandom > "$W/src/sub/deeper/random.bin"
: > "$W/src/empty-file"
truncate -s 2M "$W/src/sparse.bin"
echo "in the middle" | dd of="$W/src/sparse.bin" bs=1 seek=1000000 conv=notrunc status=none
echo spaced > "$W/src/with space/file name"
long=$(printf 'd%.0s' $(seq 1 60))
mkdir -p "$W/src/$long/$long"
echo long > "$W/src/$long/$long/a-file-with-a-long-path.txt"
ln -s a.txt "$W/src/link"
ln -s "../$long" "$W/src/sub/dirlink"
ln "$W/src/a.txt" "$W/src/hard"
mkfifo "$W/src/fifo"
chmod 640 "$W/src/sub/big.txt"
chmod 750 "$W/src/sub/deeper"
chmod 4755 "$W/src/sub/in-header.bin"
if [ "$(id -u)" = 0 ]; then
  chown 1234:2345 "$W/src/sub/big.txt" "$W/src/sub/deeper"
fi
find "$W/src" -exec touch -h -d '2001-02-03 04:05:06' {} +
touch -h -d '1999-12-31 23:59:59' "$W/src/link" "$W/src/a.txt"

attrs() { (cd "$1" && find . | LC_ALL=C sort | xargs -d '\n' stat -c '%n %u %g %a %Y %F'); }

for z in "" "-Z"; do
  tag=${z:-plain}
  ar=$W/ar-$tag.tav
  (cd "$W" && "$TAV" -c $z -b 20k -f "$ar" src) > "$W/create.out" 2>&1
  check test -s "$ar"

  # table of contents: the names of find
  (cd "$W" && "$TAV" -t -b 20k -f "$ar") 2> "$W/t.err" | LC_ALL=C sort > "$W/t.list"
  (cd "$W" && find src) | LC_ALL=C sort > "$W/find.list"
  if ! cmp -s "$W/t.list" "$W/find.list"; then
    bad "$tag: listing differs from find"; diff "$W/find.list" "$W/t.list" | head -5
  else ok; fi

  # extraction into an empty directory
  out=$W/out-$tag
  mkdir "$out"
  (cd "$out" && "$TAV" -x -b 20k -f "$ar") > "$W/x.out" 2>&1
  if diff -r --no-dereference -x fifo "$W/src" "$out/src" > "$W/diff.out" 2>&1; then ok; else
    bad "$tag: diff -r after extraction"; head -5 "$W/diff.out"; fi
  if [ "$(attrs "$W/src")" = "$(attrs "$out/src")" ]; then ok; else
    bad "$tag: owner, mode or time differ"; diff <(attrs "$W/src") <(attrs "$out/src") | head -8; fi
  check test "$(stat -c %i "$out/src/a.txt")" = "$(stat -c %i "$out/src/hard")"
  if [ "$tag" = -Z ]; then
    # recorded as sparse and stored compressed: extracted with holes
    check test "$(stat -c %b "$out/src/sparse.bin")" -lt 400
  fi

  # differences: clean, then changed
  (cd "$out" && "$TAV" -d -b 20k -f "$ar") > "$W/d.out" 2>&1
  rc=$?
  if [ $rc = 0 ]; then ok; else bad "$tag: differences on a clean tree exit $rc"; cat "$W/d.out"; fi
  echo changed >> "$out/src/sub/big.txt"
  touch -d '2010-01-01' "$out/src/empty-file"
  rm "$out/src/with space/file name"
  # one byte far into a large file, size and time kept: only the contents
  printf X | dd of="$out/src/sparse.bin" bs=1 seek=1900000 conv=notrunc status=none
  touch -d '2001-02-03 04:05:06' "$out/src/sparse.bin"
  (cd "$out" && "$TAV" -dd -b 20k -f "$ar") > "$W/d2.out" 2>&1
  rc=$?
  check test $rc = 1
  check grep -q '"src/sub/big.txt": size mtime contents' "$W/d2.out"
  check grep -q '"src/empty-file": mtime' "$W/d2.out"
  check grep -qx '"src/sparse.bin": contents' "$W/d2.out"
  check grep -q 'src/with space/file name' "$W/d2.out"
done

# compression really happened in the -Z archive
check test "$(stat -c %s "$W/ar--Z.tav")" -lt "$(stat -c %s "$W/ar-plain.tav")"

# ------------------------------------------- named reads, header, inspect
ar=$W/ar-plain.tav
(cd "$W" && "$TAV" -t -b 20k -f "$ar" src/a.txt src/nothing-here) > "$W/n.out" 2> "$W/n.err"
check test "$(cat "$W/n.out")" = "src/a.txt"
check grep -q '"src/nothing-here": warning - not found or not selected' "$W/n.err"
(cd "$W" && "$TAV" -g -b 20k -f "$ar") > "$W/g.out" 2>&1
check grep -q '^volume:		1$' "$W/g.out"
check grep -q '^command_line:	.*-c' "$W/g.out"
(cd "$W" && "$TAV" -i -vv -b 20k -f "$ar") > "$W/i.out" 2>&1
check grep -q '^i .* src/sub/big.txt$' "$W/i.out"
check test "$(grep -c 'checksum' "$W/i.out")" = 0

# the archive catalog shown by -gg, passed over by extraction
(cd "$W" && TAVTMPDIR=$W TAVCATDIR=$W "$TAV" -c -G -b 20k -f "$W/cat.tav" src/sub) > /dev/null 2>&1
(cd "$W" && "$TAV" -gg -b 20k -f "$W/cat.tav") > "$W/gg.out" 2>&1
check grep -q '^src/sub/big.txt$' "$W/gg.out"
(cd "$W" && "$TAV" -t -b 20k -f "$W/cat.tav") > "$W/cat.list" 2>&1
check grep -q '^Archive File List$' "$W/cat.list"
mkdir "$W/cat-out"
(cd "$W/cat-out" && "$TAV" -x -b 20k -f "$W/cat.tav") > /dev/null 2>&1
check test "$(ls -A "$W/cat-out")" = src

# a later volume read alone: with -Q V no resynchronisation warning
dd if="$ar" of="$W/later.tav" bs=2048 skip=2 status=none
(cd "$W" && "$TAV" -t -Q V -b 20k -f "$W/later.tav") > "$W/v.out" 2> "$W/v.err"
check grep -q '^src/a.txt$' "$W/v.out"
check test "$(grep -c 'synchronization' "$W/v.err")" = 0

# existing files: newer ones stay, -E leaves everything alone
f="src/with space/file name"
mkdir -p "$W/keep/src/with space"
echo newer > "$W/keep/$f"
(cd "$W/keep" && "$TAV" -x -b 20k -f "$ar" "$f") > /dev/null 2>&1
check test "$(cat "$W/keep/$f")" = newer
touch -d '1990-01-01' "$W/keep/$f"
(cd "$W/keep" && "$TAV" -x -E -b 20k -f "$ar" "$f") > /dev/null 2>&1
check test "$(cat "$W/keep/$f")" = newer
(cd "$W/keep" && "$TAV" -x -b 20k -f "$ar" "$f") > /dev/null 2>&1
check test "$(cat "$W/keep/$f")" = spaced
# a hard link whose first name was not extracted
(cd "$W/keep" && "$TAV" -x -b 20k -f "$ar" src/a.txt src/hard) > /dev/null 2>&1
check test "$(cat "$W/keep/src/a.txt")" = hello

# ------------------------------------------------- one damaged data block
mkdir "$W/dmg" "$W/dmg-out"
{ for i in $(seq 1 3000); do echo "line $i of the first file"; done; } > "$W/dmg/first.txt"
echo "the later file" > "$W/dmg/later.txt"
(cd "$W/dmg" && "$TAV" -c -b 20k -f "$W/dmg.tav" first.txt later.txt) > /dev/null 2>&1
off=$(grep -obUa 'line 1500 of' "$W/dmg.tav" | head -1 | cut -d: -f1)
if [ -n "$off" ]; then
  printf 'X' | dd of="$W/dmg.tav" bs=1 seek="$off" conv=notrunc status=none
  (cd "$W/dmg-out" && "$TAV" -x -b 20k -f "$W/dmg.tav") > "$W/dmg.out" 2>&1
  check grep -q '"first.txt": warning - 1 block checksum errors' "$W/dmg.out"
  check test "$(grep -c 'block sequence error' "$W/dmg.out")" = 0
  check cmp -s "$W/dmg/later.txt" "$W/dmg-out/later.txt"
else
  bad "damaged block: marker not found in the archive"
fi

# ----------------------------------------------------- a hostile archive
mkdir "$W/outside" "$W/target"
echo original > "$W/outside/victim"
echo secret > "$W/outside/secret"
ln -s "$W/outside/victim" "$W/target/planted"
ln -s "$W/outside" "$W/target/planted-dir"
"$MKARCHIVE" hostile "$W/h.tav" "$W/outside" || bad "mkarchive hostile"
(cd "$W/target" && "$TAV" -x -u a -b 20k -f "$W/h.tav") > "$W/h.out" 2>&1
# the absolute name is restored where it names (no -P A); nothing else
# reaches the outside directory
check test "$(ls -A "$W/outside" | LC_ALL=C sort | tr '\n' ' ')" = "absolute secret victim "
check test "$(cat "$W/outside/victim")" = original
check test "$(stat -c %h "$W/outside/secret")" = 1
check test ! -e "$W/escape1"
check test ! -e "$W/escape2"
check test ! -e "$W/target/hard-abs"
check test ! -e "$W/target/hard-up"
check test -f "$W/outside/absolute"
check test -f "$W/target/escape1"   # its leading ".." dropped
check test -d "$W/target/lnk"
check test -f "$W/target/lnk/through-link"
check test -f "$W/target/planted"
check test ! -L "$W/target/planted"
check test "$(cat "$W/target/planted")" = "replaces the planted link"
check test "$(cat "$W/target/last.txt")" = "still extracted"

# ------------------------------------- raw device data onto an existing device
head -c 16384 /dev/zero > "$W/device"
"$MKARCHIVE" raw "$W/raw.tav" "$W/device" || bad "mkarchive raw"
(cd "$W/target" && "$TAV" -x -b 20k -f "$W/raw.tav") > /dev/null 2>&1
check cmp -s "$W/device" <(head -c 16384 /dev/zero)          # not without -Q D or -r
(cd "$W/target" && "$TAV" -x -Q D -b 20k -f "$W/raw.tav") > "$W/raw.out" 2>&1
expect=$(head -c 2048 < <(yes abcdefghijklmnopqrstuvwxyz | tr -d '\n'))
check test "$(dd if="$W/device" bs=1 skip=4096 count=2048 status=none)" = "$expect"
check test "$(dd if="$W/device" bs=1 skip=6144 count=952 status=none | tr -d '\0' | wc -c)" = 0  # a partial block is not written
check test "$(head -c 4096 "$W/device" | tr -d '\0' | wc -c)" = 0
check test "$(stat -c %s "$W/device")" = 16384
rm -f "$W/device"
(cd "$W/target" && "$TAV" -x -Q D -b 20k -f "$W/raw.tav") > /dev/null 2>&1
check test ! -e "$W/device"                                   # never made by the archive

echo "$passes passed, $fails failed"
[ $fails = 0 ]
