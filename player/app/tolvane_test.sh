#!/usr/bin/env bash
# Drives the player from a shell as a user would: a game folder made from the sample game with
# vmarc, the program copied into it and run from it with the message boxes answered by the
# setting, and the program given arguments it does not take.
# A run against the cabinet simulator shows the program's cabinet link on the line.
# Usage: tolvane_test.sh PATH-OF-TOLVANE PATH-OF-VMARC SAMPLES-DIR [PATH-OF-CABSIM]. Exits non-zero
# when any check fails.
set -u

tolvane=${1:?usage: tolvane_test.sh PATH-OF-TOLVANE PATH-OF-VMARC SAMPLES-DIR}
vmarc=${2:?usage: tolvane_test.sh PATH-OF-TOLVANE PATH-OF-VMARC SAMPLES-DIR}
samples=${3:?usage: tolvane_test.sh PATH-OF-TOLVANE PATH-OF-VMARC SAMPLES-DIR}
cabsim=${4:-}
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

# A run from the game folder: the archive's game plays until the frame limit asks to close,
# "Exit？" is answered Yes, "log.txt" lists the one plug-in the sample lacks, exit 0.
run 0 play "$game"
says play 'message box "GameLaunch": Exit？ [Yes/No] -> Yes'
[ "$(cat "$game/log.txt" 2>/dev/null)" = "$(printf 'Missing GUID: 13572468,2468ace0\r')" ] ||
  fail "log.txt: '$(od -c "$game/log.txt" 2>/dev/null | head -3)'"

# A second copy started while the first runs ends at once with the box and 1. The first answers
# its "Exit？" with No, so it keeps running once its box line shows it has started.
(cd "$game" && VELMORA_MESSAGE_BOX=no TOLVANE_FRAME_LIMIT=1 exec timeout 60 ./tolvane) \
  >"$work/first.out" 2>"$work/first.err" &
first=$!
for _ in $(seq 1 600); do
  grep -qF 'Exit？' "$work/first.err" 2>/dev/null && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.05
done
grep -qF 'Exit？ [Yes/No] -> No' "$work/first.err" || fail "first copy: $(head -c 600 "$work/first.err")"
run 1 second "$game"
says second 'message box "Strandview": Program is Running,Wait for a moment please!'
kill -0 "$first" 2>/dev/null || fail "the first copy ended when the second started"
kill -TERM "$first" 2>/dev/null
wait "$first" 2>/dev/null

# Settings that are a directory or random bytes read as defaults: the game still plays.
rm -f "$game/GameConfig"
mkdir "$game/GameConfig"
run 0 config-dir "$game"
rmdir "$game/GameConfig"
head -c 4096 /dev/urandom >"$game/GameConfig"
run 0 config-random "$game"
rm -f "$game/GameConfig"

# Without the game file: the two boxes and 1.
mv "$game/Tesselink.vmo" "$work/Tesselink.vmo"
run 1 missing "$game"
says missing 'message box "GameLaunch": Game Vmo File Is not Exist !'
says missing 'message box "GameLaunch": Init Game Failed!'
# A game file of random bytes: refused, 1, no crash.
head -c 8192 /dev/urandom >"$game/Tesselink.vmo"
run 1 random-game "$game"
says random-game 'Init Game Failed!'
mv "$work/Tesselink.vmo" "$game/Tesselink.vmo"

# With a cabinet on COM1 (cabsim on a pseudo-terminal): the engine's start enables the link, the
# exit sends the last output command and the disable, and no rule of the line is broken.
if [ -n "$cabsim" ]; then
  "$cabsim" --link "$work/com1" --exit-on-disable --duration 60000 --log "$work/cabsim.log" \
    >"$work/cabsim.out" 2>&1 &
  cab=$!
  for _ in $(seq 1 200); do
    [ -e "$work/com1" ] && break
    sleep 0.05
  done
  (cd "$game" && VELMORA_COM1="$work/com1" exec timeout 60 ./tolvane) >"$work/cabinet.out" 2>"$work/cabinet.err"
  rc=$?
  [ "$rc" -eq 0 ] || fail "cabinet: tolvane exited $rc: $(head -c 600 "$work/cabinet.err")"
  wait "$cab"
  cabrc=$?
  [ "$cabrc" -eq 0 ] || fail "cabinet: cabsim exited $cabrc: $(head -c 600 "$work/cabsim.log")"
  grep -q '\] enable$' "$work/cabsim.log" || fail "cabinet: no enable on the line: $(head -c 600 "$work/cabsim.log")"
  grep -q '\] disable$' "$work/cabsim.log" || fail "cabinet: no disable on the line: $(head -c 600 "$work/cabsim.log")"
fi

if [ "$failures" -ne 0 ]; then
  echo "tolvane_test: $failures check(s) failed" >&2
  exit 1
fi
echo "tolvane_test: all checks passed"
