#!/usr/bin/env bash
# The program opens its window for the launches that are not a browser's: it keeps running and
# writes the browser manifests at start. Run by run-with-xvfb.
#   program_test.sh <quillnest executable>
set -uo pipefail
program=$1
manifest="$XDG_CONFIG_HOME/Quillnest/quillnest-firefox.json"
status=0
check() {
  rm -f "$manifest"
  "$program" "$@" >/dev/null 2>&1 &
  local pid=$! waited=0
  while [[ ! -s "$manifest" ]] && kill -0 "$pid" 2>/dev/null && ((waited < 600)); do
    sleep 0.1
    ((waited++))
  done
  if [[ -s "$manifest" ]] && kill -0 "$pid" 2>/dev/null; then
    echo "PASS: window for: $*"
  else
    echo "FAIL: no window for: $*"
    status=1
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
check
check --debug
check manifest.JSON someone@example.org
check chrome-extension://abcdef
check manifest.json ""
exit "$status"
