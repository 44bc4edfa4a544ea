#!/usr/bin/env bash
# Runs the SquashFS reader's fuzzer for a bounded time, from seed images that
# mksquashfs makes here under the options that change the layout, and from the
# kept inputs in tests/fuzz/seeds/host_fuzz_squashfs (images that once made
# the reader hang or fail).
#   fuzz_squashfs.sh FUZZER SECONDS ARTIFACT_DIR
set -euo pipefail
fuzzer=$1
seconds=$2
artifacts=$3
work=$(mktemp -d /tmp/marlune-sqfs-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts" "$work/corpus"

src=$work/src
mkdir -p "$src/sub/deep" "$src/wide" "$src/empty_folder"
seq 1 900 > "$src/text.txt"
head -c 6000 /dev/urandom > "$src/random.bin"
head -c 9000 /dev/zero > "$src/zeros"
printf 'x' > "$src/one"
: > "$src/empty"
head -c 4096 /dev/urandom > "$src/sub/exact"
printf 'deep\n' > "$src/sub/deep/file"
# A listing of more than 8 KiB gets an extended folder inode with an index,
# a hard link extended file inodes.
for i in $(seq 1 300); do printf '%s' "$i" > "$src/wide/entry_with_a_long_name_$i"; done
ln -s text.txt "$src/link"
ln "$src/one" "$src/sub/one_again"
echo "dev c 644 0 0 1 3" > "$work/pseudo"

plain="-noI -noD -noF -noX"
option_sets=("" "$plain" "$plain -no-fragments" "$plain -always-use-fragments" "-no-fragments" \
  "-always-use-fragments" "$plain -pf $work/pseudo")
i=0
for opts in "${option_sets[@]}"; do
  # shellcheck disable=SC2086
  mksquashfs "$src" "$work/corpus/seed$i" -comp zstd -noappend -quiet -no-progress -nopad -b 4096 $opts >/dev/null
  i=$((i + 1))
done

cp "$(dirname "$0")/../fuzz/seeds/host_fuzz_squashfs"/* "$work/corpus/"
"$(dirname "$0")/../fuzz/fuzz_run.sh" "$fuzzer" "$seconds" "$artifacts" "$work/corpus" -max_len=65536
