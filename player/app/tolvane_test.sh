#!/usr/bin/env bash
# Drives the player from a shell as a user would: a game folder made from the sample game with
# vmarc, the program copied into it and run from it with the message boxes answered by the
# setting, and the program given arguments it does not take.
# Usage: tolvane_test.sh PATH-OF-TOLVANE PATH-OF-VMARC SAMPLES-DIR. Exits non-zero when any
# check fails.
set -u

tolvane=${1:?usage: tolvane_test.sh PATH-OF-TOLVANE PATH-OF-VMARC SAMPLES-DIR}
vmarc=${2:?usage: tolvane_test.sh PATH-OF-TOLVANE PATH-OF-VMARC SAMPLES-DIR}
samples=${3:?usage: tolvane_test.sh PATH-OF-TOLVANE PATH-OF-VMARC SAMPLES-DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
export VELMORA_COM1=/nonexistent/com1
export VELMORA_MESSAGE_BOX=yes
export VELMORA_RUNTIME_DIR="$work/run"
export TOLVANE_FRAME_LIMIT=30
unset VELMORA_DISPLAY VELMORA_FRAMEDUMP

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run EXPECTED-EXIT NAME DIR ARGS...: runs the player copy in DIR from DIR, keeps its output in
# NAME.out and NAME.err.
run() {
  local expected=$1 name=$2 dir=$3
  shift 3
  (cd "$dir" && timeout 60 ./tolvane "$@") >"$work/$name.out" 2>"$work/$name.err"
  local rc=$?
  if [ "$rc" -ne "$expected" ]; then
    fail "$name: tolvane $* exited $rc, expected $expected; stderr: $(head -c 600 "$work/$name.err")"
  fi
}

says() {
  grep -qF -- "$2" "$work/$1.err" || fail "$1: stderr lacks '$2': $(head -c 600 "$work/$1.err")"
}

# The game folder: the archive, the gate level beside it, the media folders and the program.
game="$work/game"
mkdir -p "$game/Texture" "$game/Sound" "$work/src/archive"
cp "$samples/demo-game/main.vmo" "$work/src/archive/main.vmo"
"$vmarc" create "$game/Tesselink.vmo" "$work/src/archive" >"$work/vmarc.out" 2>&1 ||
  fail "vmarc create: $(cat "$work/vmarc.out")"
cp "$samples/demo-game/1.vmo" "$game/1.vmo"
cp "$tolvane" "$game/tolvane"

# The program takes no arguments: usage and 2, and nothing starts.
run 2 help "$game" --help
says help "usage: tolvane"
says help "GameConfig"
says help "TOLVANE_FRAME_LIMIT"
run 2 extra "$game" Tesselink.vmo
[ -e "$game/log.txt" ] && fail "a run with arguments wrote log.txt"

# Without a display driver of the engine the start ends with the engine's message, then the
# player's, and 1; the window never shows.
run 1 start "$game"
says start 'message box "GameLaunch": Unable to initialize display driver.'
says start 'message box "GameLaunch": Init Game Failed!'

# A settings file that is a directory, or random bytes, is read as defaults: the same road.
mkdir "$game/GameConfig"
run 1 config-dir "$game"
says config-dir "Init Game Failed!"
rmdir "$game/GameConfig"
head -c 4096 /dev/urandom >"$game/GameConfig"
run 1 config-random "$game"
says config-random "Init Game Failed!"

if [ "$failures" -ne 0 ]; then
  echo "tolvane_test: $failures check(s) failed" >&2
  exit 1
fi
echo "tolvane_test: all checks passed"
