#!/usr/bin/env bash
# The build's version from cmake/build_version.cmake, run on scratch git trees (no build):
# its format, "+dirty" for changed tracked files, the fallback outside git, the header
# left untouched when the version is unchanged, and dpkg ordering each newer commit, and
# a dirty tree, after the builds before it. Exits non-zero on the first failure.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/cmake/build_version.cmake
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "build version test: $*" >&2; exit 1; }

# version <tree> <header>: runs the script and prints the version it chose.
version() { cmake -DSOURCE_DIR="$1" -DOUTPUT="$2" -DPRINT=ON -P "$script"; }
newer() { dpkg --compare-versions "$1" gt "$2" || fail "$1 does not sort after $2"; }
# commit <tree> <committer date> <message>
commit() {
  GIT_COMMITTER_DATE=$2 GIT_AUTHOR_DATE=$2 git -C "$1" -c user.name=test -c user.email=test@localhost \
    -c commit.gpgsign=false commit -q -a -m "$3"
}

repo=$scratch/repo
git init -q "$repo"
echo one >"$repo/file"
git -C "$repo" add file
commit "$repo" 2026-12-17T10:15:37Z first
first=$(version "$repo" "$scratch/first.h")
id=$(git -C "$repo" rev-parse --short=7 HEAD)
[ "$first" = "0.20261217.101537+g$id" ] || fail "clean tree: $first"
grep -qxF "#define SCANBRIDGE_BUILD_NOTE \"\\n## $id 2026-12-17 10:15:37 +0000\\nbuild: $first\\n\"" \
  "$scratch/first.h" || fail "release-note entry: $(cat "$scratch/first.h")"
grep -qxF "inline constexpr std::string_view kBuildVersion = \"$first\";" "$scratch/first.h" ||
  fail "header: $(cat "$scratch/first.h")"

# Unchanged version: the header is not rewritten (so nothing recompiles).
touch -d @1000000000 "$scratch/first.h"
[ "$(version "$repo" "$scratch/first.h")" = "$first" ] || fail "second run"
[ "$(stat -c %Y "$scratch/first.h")" = 1000000000 ] || fail "header rewritten with the same version"

# Untracked files leave the tree clean; a changed tracked file makes it dirty.
echo scratch >"$repo/untracked"
[ "$(version "$repo" "$scratch/h")" = "$first" ] || fail "untracked file counted as a change"
echo two >"$repo/file"
dirty=$(version "$repo" "$scratch/h")
[ "$dirty" = "$first+dirty" ] || fail "dirty tree: $dirty"
newer "$dirty" "$first"

# The next commit sorts after both; committer time counts in UTC (+09:00 here).
commit "$repo" 2026-12-18T01:00:00+09:00 second
second=$(version "$repo" "$scratch/h")
[ "$second" = "0.20261217.160000+g$(git -C "$repo" rev-parse --short=7 HEAD)" ] || fail "second commit: $second"
newer "$second" "$dirty"
newer "$second" "$first"
# One second later, and a later day.
echo three >"$repo/file"
commit "$repo" 2026-12-17T16:00:01Z third
third=$(version "$repo" "$scratch/h")
newer "$third" "$second"
echo four >"$repo/file"
commit "$repo" 2027-01-02T00:00:00Z fourth
newer "$(version "$repo" "$scratch/h")" "$third"

# No git tree (a source tarball): the fallback, older than any commit's version.
mkdir "$scratch/tarball"
unknown=$(version "$scratch/tarball" "$scratch/unknown.h")
[ "$unknown" = "0+unknown" ] || fail "outside git: $unknown"
newer "$first" "$unknown"
# Nor does a tarball unpacked inside some other checkout take that checkout's commit.
mkdir "$repo/unpacked"
[ "$(version "$repo/unpacked" "$scratch/h")" = "0+unknown" ] || fail "inside another checkout"
grep -qF '"\n## 0000000 1970-01-01 00:00:00 +0000\nbuild: 0+unknown\n"' "$scratch/unknown.h" ||
  fail "fallback entry: $(cat "$scratch/unknown.h")"
echo "build version test: passed ($first < $dirty < $second)"
