#!/bin/sh
# Fails when the library named by $1 refers to anything of the engine or of its logging and
# formatting libraries: ridgemul is the bottom library and links nothing above the platform layer.
set -e
symbols=$(nm -C -u "$1")
if printf '%s\n' "$symbols" | grep -E 'tavrin::|Pathie::|spdlog::|fmt::'; then
  exit 1
fi
