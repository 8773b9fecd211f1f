#!/usr/bin/env bash
# Installs the build as a user or a packager does, into a staging folder (DESTDIR) and under a
# prefix of its own, and checks what each gets: the program; its model repository, every archive
# matching the checksum its list gives; a desktop entry that desktop-file-validate accepts and
# that names the installed program; the icon. Then the installed program lists the models of its
# built-in repository and writes browser manifests that name it. Last, scripts/uninstall removes
# each install: exactly what it added, nothing of the other install or of what was there before.
#   install_test.sh <cmake> <build folder>
set -uo pipefail
cmake=$1
build=$2
uninstall=$(cd "$(dirname "$0")/../.." && pwd)/scripts/uninstall
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qn-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# check <tree: where the files are> <prefix: the path the entry and the program are known by>
check() {
  local tree=$1 prefix=$2
  local program=$tree/bin/quillnest
  local repository=$tree/share/quillnest/repository
  local entry=$tree/share/applications/quillnest.desktop
  local icon=$tree/share/icons/hicolor/scalable/apps/quillnest.svg
  [[ -x $program ]] || fail "no program at $program"
  python3 - "$repository" <<'EOF' || fail "the repository at $repository"
import hashlib, json, os, sys
folder = sys.argv[1]
models = json.load(open(os.path.join(folder, "models.json")))["models"]
assert len(models) == 3, "%d models listed" % len(models)
for model in models:
    url = model["url"]
    assert "/" not in url and ":" not in url, "archive address %s is not beside the list" % url
    with open(os.path.join(folder, url), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    assert digest == model["checksum"], "%s: checksum %s, listed %s" % (url, digest, model["checksum"])
print("repository: %d archives match their checksums" % len(models))
EOF
  if desktop-file-validate "$entry"; then
    echo "desktop entry: valid"
  else
    fail "desktop-file-validate rejects $entry"
  fi
  grep -qxF "Exec=$prefix/bin/quillnest" "$entry" || fail "the entry does not start $prefix/bin/quillnest: $(grep '^Exec=' "$entry")"
  grep -qxF "Icon=quillnest" "$entry" || fail "the entry names another icon"
  python3 -c 'import sys, xml.dom.minidom as m; assert m.parse(sys.argv[1]).documentElement.tagName == "svg"' "$icon" \
    || fail "no SVG icon at $icon"

  # The installed program on a first start: empty folders, no network.
  local home=$tmp/home-$RANDOM
  mkdir -p "$home/config" "$home/data" "$home/home"
  local listing
  listing=$(cd "$home/home" && XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data HOME=$home/home "$program" -a 2>"$home/err")
  local code=$?
  local offered
  offered=$(grep -c '; To download do -d ' <<<"$listing")
  if [[ $code -ne 0 || $offered -ne 3 ]]; then
    fail "the installed program's -a: exit $code, $offered models offered"
    cat "$home/err"
  else
    echo "installed program: -a offers 3 models"
  fi
  (cd "$home/home" && XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data HOME=$home/home "$program" --update-manifests) \
    || fail "--update-manifests of the installed program"
  local path
  path=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' \
    "$home/config/Quillnest/quillnest-firefox.json" 2>/dev/null)
  [[ $path == "$(realpath "$program")" ]] || fail "the browser manifest names '$path', not $program"
}

echo "--- DESTDIR=$tmp/stage, prefix /opt/quillnest"
DESTDIR=$tmp/stage "$cmake" --install "$build" --prefix /opt/quillnest >"$tmp/install.log" 2>&1 || {
  fail "cmake --install with DESTDIR"
  cat "$tmp/install.log"
}
check "$tmp/stage/opt/quillnest" /opt/quillnest

# Every file, link and folder under a tree, one per line.
listing() {
  (cd "$1" 2>/dev/null && find . -mindepth 1 | LC_ALL=C sort)
}

echo "--- prefix $tmp/prefix, installed twice over what others put there"
mkdir -p "$tmp/prefix/bin" "$tmp/prefix/share/applications" "$tmp/prefix/share/icons"
echo "#!/bin/sh" >"$tmp/prefix/bin/other-tool"
echo "[Desktop Entry]" >"$tmp/prefix/share/applications/other.desktop"
before=$(listing "$tmp/prefix")
for round in 1 2; do
  "$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || {
    fail "cmake --install with a prefix (round $round)"
    cat "$tmp/install.log"
  }
done
check "$tmp/prefix" "$tmp/prefix"

echo "--- uninstall"
installed=$(listing "$tmp/prefix")
"$uninstall" "$tmp/stage/opt/quillnest" || fail "scripts/uninstall of the stage"
[[ ! -e $tmp/stage/opt/quillnest ]] || fail "left in the stage: $(listing "$tmp/stage/opt/quillnest" | tr '\n' ' ')"
[[ $(listing "$tmp/prefix") == "$installed" ]] || fail "the stage's uninstall changed the other install"
"$uninstall" "$tmp/prefix" || fail "scripts/uninstall of the prefix"
if [[ $(listing "$tmp/prefix") != "$before" ]]; then
  fail "after the uninstall the prefix is not as it was before the install:"
  diff <(echo "$before") <(listing "$tmp/prefix")
fi
"$uninstall" "$tmp/prefix" >/dev/null 2>&1 && fail "a second uninstall finds an install"
# A record that names a path outside its prefix removes nothing.
mkdir -p "$tmp/hostile/share/quillnest"
echo kept >"$tmp/outside"
printf 'file bin/quillnest\nfile ../../outside\n' >"$tmp/hostile/share/quillnest/installed.txt"
"$uninstall" "$tmp/hostile" >/dev/null 2>&1 && fail "a record naming ../../outside was followed"
[[ -f $tmp/outside && -f $tmp/hostile/share/quillnest/installed.txt ]] || fail "a hostile record removed files"

[[ $status -eq 0 ]] && echo "PASS"
exit "$status"
