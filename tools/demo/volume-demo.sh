#!/usr/bin/env bash
# A demonstration volume restore, from nothing to a checked, mounted, compared volume:
#   installs the build's packages, builds kybackup and kyrestore, makes an ext4 volume with sample
#   files on a loop device, backs it up with `kybackup volume`, restores it with `kyrestore --volume` onto a fresh loop
#   device, runs fsck on the result, mounts both read-only and compares every entry. The demo's
#   folder (archives, the restore's run folder) is kept and named at the end.
# Needs root and loop devices (losetup). Usage: tools/demo/volume-demo.sh [BUILD_DIR]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build-demo}
size_mib=128

say() { printf '\n== %s\n' "$*"; }
die() { printf 'volume-demo: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "needs root (loop devices, mount)"

# Set up: the packages of the build (the same list CI installs), unless told not to.
if [ "${KY_DEMO_SKIP_SETUP:-}" != 1 ] && command -v apt-get >/dev/null; then
  say "installing the build's packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2046
  apt-get install -y -qq --no-install-recommends $(grep -v '^#' "$repo/.ci/packages.txt") >/dev/null
fi
for tool in cmake losetup mkfs.ext4 fsck.ext4 mount umount; do
  command -v "$tool" >/dev/null || die "needs $tool"
done
# The volume writer writes block devices only; without loop devices there is nothing to restore
# onto, so the demo stops here rather than pretend.
[ -e /dev/loop-control ] || die "needs loop devices (/dev/loop-control is missing)"

say "building kybackup and kyrestore in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${KY_BUILD_JOBS:-$(nproc)}" --target kybackup kyrestore >/dev/null
kybackup=$build/tools/kybackup/kybackup
kyrestore=$build/tools/kyrestore/kyrestore

work=$(mktemp -d /var/tmp/kyrestore-demo.XXXXXX)
src_dev="" dst_dev=""
# The folder stays, with the archives and the restore's run folder to look at; only the volume
# images (and their loop devices) go.
cleanup() {
  for m in "$work/srcmnt" "$work/dstmnt"; do mountpoint -q "$m" 2>/dev/null && umount "$m"; done
  [ -n "$src_dev" ] && losetup -d "$src_dev" 2>/dev/null
  [ -n "$dst_dev" ] && losetup -d "$dst_dev" 2>/dev/null
  rm -f "$work/source.img" "$work/dest.img"
  rmdir "$work/srcmnt" "$work/dstmnt" 2>/dev/null || true
  printf '\nkept: %s (archives in archives/, the run folder of the restore in run/)\n' "$work"
}
trap cleanup EXIT

say "making a ${size_mib} MiB ext4 volume with sample files"
truncate -s "${size_mib}M" "$work/source.img"
src_dev=$(losetup -f --show "$work/source.img")
mkfs.ext4 -q -F -E nodiscard "$src_dev"
mkdir -p "$work/srcmnt" "$work/dstmnt"
mount "$src_dev" "$work/srcmnt"
(
  cd "$work/srcmnt"
  for d in $(seq 0 9); do
    mkdir "docs$d"
    for f in $(seq 0 99); do
      head -c $(( (d * 100 + f) * 37 % 9000 )) /dev/urandom > "docs$d/note$f.txt"
    done
  done
  mkdir media && head -c $((8 * 1024 * 1024)) /dev/urandom > media/video.bin
  truncate -s 32M media/sparse.img && printf 'header' | dd of=media/sparse.img conv=notrunc status=none
  ln docs0/note1.txt media/hardlink.txt
  ln -s ../docs1/note2.txt media/symlink.txt
  chown 1234:5678 docs2/note3.txt && chmod 0600 docs2/note3.txt
  if command -v setfattr >/dev/null; then setfattr -n user.demo -v hello docs3/note4.txt; fi
  touch -d '2001-02-03 04:05:06.789' docs4/note5.txt
)
umount "$work/srcmnt"

say "backing it up: kybackup volume $src_dev"
"$kybackup" volume "$src_dev" --out "$work/archives"

say "restoring it onto a fresh loop device"
truncate -s "${size_mib}M" "$work/dest.img"
dst_dev=$(losetup -f --show "$work/dest.img")
"$kyrestore" --volume --archives "$work/archives" --dest "$dst_dev" --work "$work/run"

say "checking the restored file system: fsck.ext4 -n -f $dst_dev"
fsck.ext4 -n -f "$dst_dev"

say "mounting both read-only and comparing every entry"
mount -o ro "$src_dev" "$work/srcmnt"
mount -o ro "$dst_dev" "$work/dstmnt"
listing() { (cd "$1" && find . -printf '%p %y %m %U %G %s %T@ %n %i %l\n' | LC_ALL=C sort); }
diff <(listing "$work/srcmnt") <(listing "$work/dstmnt") || die "the listings differ"
diff -r --no-dereference "$work/srcmnt" "$work/dstmnt" || die "the contents differ"
if command -v getfattr >/dev/null; then
  diff <(cd "$work/srcmnt" && getfattr -R -d -h . 2>/dev/null) \
       <(cd "$work/dstmnt" && getfattr -R -d -h . 2>/dev/null) || die "the extended attributes differ"
fi
entries=$(listing "$work/srcmnt" | wc -l)
say "demo passed: $entries entries restored equal (names, types, modes, owners, sizes, times, links, contents)"
