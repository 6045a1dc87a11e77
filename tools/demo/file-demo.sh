#!/usr/bin/env bash
# A demonstration file restore, from nothing to a compared tree:
#   installs the build's packages, builds kybackup and kyrestore, makes a sample tree (files,
#   a sparse file, hard and symbolic links, a FIFO, a device node, ACLs, extended attributes,
#   odd names), backs it up with `kybackup files`, restores it with `kyrestore --dest` into an
#   empty folder and compares both trees with `rsync -naicHAX` (no line means equal). The demo's
#   folder (tree, archives, the restore's run folder) is kept and named at the end.
# Needs root (owners, device nodes). Usage: tools/demo/file-demo.sh [BUILD_DIR]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build-demo}

say() { printf '\n== %s\n' "$*"; }
die() { printf 'file-demo: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "needs root (owners, device nodes)"

if [ "${KY_DEMO_SKIP_SETUP:-}" != 1 ] && command -v apt-get >/dev/null; then
  say "installing the build's packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2046
  apt-get install -y -qq --no-install-recommends $(grep -v '^#' "$repo/.ci/packages.txt") >/dev/null
fi
for tool in cmake setfacl setfattr rsync; do
  command -v "$tool" >/dev/null || die "needs $tool"
done

say "building kybackup and kyrestore in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${KY_BUILD_JOBS:-$(nproc)}" --target kybackup kyrestore >/dev/null
kybackup=$build/tools/kybackup/kybackup
kyrestore=$build/tools/kyrestore/kyrestore

work=$(mktemp -d /var/tmp/kyrestore-file-demo.XXXXXX)
trap 'printf "\nkept: %s (tree/, archives/, restored/, run/)\n" "$work"' EXIT
src=$work/tree

say "making a sample tree in $src"
mkdir -p "$src/docs/deeper" "$src/shared"
for i in $(seq 1 200); do head -c $((i * 97)) /dev/urandom > "$src/docs/note $i.txt"; done
printf 'first line\n' > "$src/docs/deeper/readme"
truncate -s 64M "$src/sparse.img" && printf 'middle' | dd of="$src/sparse.img" bs=1 seek=33554432 conv=notrunc status=none
ln "$src/docs/deeper/readme" "$src/shared/readme-hard"
ln -s ../docs/deeper/readme "$src/shared/readme-link"
mkfifo "$src/shared/pipe"
mknod "$src/shared/null-like" c 1 3
touch "$src/$(printf 'name with\nnewline')" "$src/ünïcødé"
chown 1234:1234 "$src/docs/note 1.txt"
chmod 4755 "$src/docs/note 2.txt"
setfacl -m u:1234:rw,g:4321:r "$src/docs/note 3.txt"
setfacl -d -m u:1234:rwx "$src/shared"
setfattr -n user.origin -v demo "$src/docs/note 4.txt"
touch -d '2001-02-03 04:05:06' "$src/docs/deeper" "$src/docs"

say "backing it up with kybackup files"
"$kybackup" files "$src" --out "$work/archives"

say "restoring it with kyrestore into $work/restored"
"$kyrestore" --archives "$work/archives" --dest "$work/restored" --work "$work/run" --progress

say "comparing with rsync -naicHAX (no line below means equal)"
differences=$(rsync -naicHAX "$src/" "$work/restored$src/" || true)
if [ -n "$differences" ]; then
  printf '%s\n' "$differences"
  die "the restored tree differs"
fi
entries=$(find "$src" | wc -l)
say "demo passed: $entries entries restored equal (contents, owners, modes, times, hard links, ACLs, extended attributes)"
