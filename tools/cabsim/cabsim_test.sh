#!/usr/bin/env bash
# Drives the cabinet simulator from a shell as a user would: help, bad arguments, a missing
# device, bad scenarios, and runs on its own pseudo-terminal where this script plays the player:
# it reads the frames cabsim sends and writes commands back, good and broken.
# Usage: cabsim_test.sh PATH-OF-CABSIM. Exits non-zero when any check fails.
set -u
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")/../testing" && pwd)/shell_checks.sh

cabsim=${1:?usage: cabsim_test.sh PATH-OF-CABSIM}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export LC_ALL=C.UTF-8
# Never a real serial device: anything that starts the cabinet link finds no port.
export VELMORA_COM1=/nonexistent/com1

tool=$cabsim tool_timeout=20
source "$checks"

# --- Usage -----------------------------------------------------------------------------------------
run 0 help --help
says help out "--scenario FILE"
says help out "Exit status"
run 2 unknown --frobnicate
says unknown err "unknown argument '--frobnicate'"
run 2 novalue --scenario
says novalue err "--scenario needs a value"
run 2 badinterval --interval 0
says badinterval err "--interval takes milliseconds from 1 to 1000"
run 2 linkdevice --device /dev/null --link x
says linkdevice err "--link goes with a pseudo-terminal"
run 1 nodevice --device "$work/no-such-tty"
says nodevice err "no-such-tty: No such file or directory"
run 1 notatty --device /dev/null
says notatty err "not a serial device"
run 2 noscenario --scenario "$work/missing.scn"
says noscenario err "missing.scn: No such file or directory"

# --- Bad scenarios: the message names the line -------------------------------------------------
bad() {
  local name=$1 text=$2 message=$3
  printf '%b' "$text" >"$name.scn"
  run 2 "$name" --scenario "$name.scn"
  says "$name" err "$message"
}
bad verb 'set a=1\n\nfly 3\n' "line 3: unknown statement 'fly'"
bad key 'set q=1\n' "line 1: unknown key 'q'"
bad range 'set ax=70000\n' "line 1: ax takes a number from 0 to 65535, not '70000'"
bad ranges 'set ranges=1,2,3\n' "line 1: ranges takes eight numbers"
bad coin 'coin C\n' "line 1: coin takes A or B"
bad coinframes 'coin A 9\n' "line 1: coin takes 1 to 5 frames"
bad other 'other 0x80\n' "line 1: other takes a frame kind 0-255 other than 0x80"
bad after 'end\nstream 10\n' "line 2: nothing may follow end"
bad lateinterval 'stream 20\ninterval 5\n' "line 2: interval must come before the first frame"
bad garbage 'garbage 0\n' "line 1: garbage takes a byte count from 1 to 1048576"

# --- A run on the simulator's own pseudo-terminal ------------------------------------------------
# start NAME ARGS...: starts cabsim in the background; sets $pid and $tty (its first line).
start() {
  local name=$1
  shift
  "$cabsim" "$@" >"$name.out" 2>"$name.err" &
  pid=$!
  tty=""
  for _ in $(seq 1 200); do
    tty=$(head -n 1 "$name.out" 2>/dev/null)
    [ -n "$tty" ] && break
    sleep 0.05
  done
  [ -n "$tty" ] || fail "$name: cabsim printed no line"
  stty -F "$tty" raw -echo 2>/dev/null
}

finish() {
  local name=$1 expected=$2
  local rc=0
  wait "$pid" || rc=$?
  [ "$rc" -eq "$expected" ] || fail "$name: cabsim exited $rc, expected $expected; log: $(tail -n 5 "$name.out")"
}

# The player's side, byte for byte: enable, an axis frame, the stop sequence.
cat >play.scn <<'SCN'
interval 10
set a=0x01 ax=0x0123 ay=0x0456 ranges=10,200,20,210,30,220,40,230
stream 50
coin A 2
end
SCN
start play --scenario play.scn --exit-on-disable --duration 15000
exec 3<>"$tty"
printf '\x50\x90\x0D' >&3                                   # enable: streaming starts
head -c 26 <&3 | od -An -tx1 | tr -s ' \n' ' ' >first_frame
printf '\x40\x80\x15\x01\x02\x03\x04\x0D\xDC\x00' >&3       # axes 1,2,3,4 with bits 0x05 and 3D
printf '\x40\x80\x05\x00\x00\x00\x00\x0D\xC8\x00' >&3       # stop: outputs without 3D
printf '\x50\x91\x0D' >&3                                   # disable
finish play 0
exec 3>&-
grep -q ' 40 80 01 00 00 00 00 01 23 04 56 00 00 00 00 0a c8 14 d2 1e dc 28 e6 00 0d ' first_frame ||
  fail "play: the first frame is not the scenario's state: $(cat first_frame)"
says play out "] enable"
says play out "axis bits=0x15 (gunA-vibrate,gunA-light,3d) axes=1,2,3,4"
says play out "output-or-axis bits=0x05 (gunA-vibrate,gunA-light) axes=0,0,0,0"
says play out "] disable"
says play out "summary: enable 1, disable 1, axis 1, output-or-axis 1, skipped bytes 0"
says play out "coin pulses A 1, B 0"
says play out "summary: rules broken 0"

# Broken commands: an interleaved command, a bad pad byte and a stop that keeps 3D on.
start broken --start-now --exit-on-disable --duration 15000
exec 3<>"$tty"
printf '\x50\x90\x40\x80\x05\x00\x0D' >&3                   # enable cut by an axis frame
printf '\x40\x80\x05\x00\x00\x00\x00\x0D\xC8\x07' >&3       # pad byte 07
printf '\x40\x80\x15\x00\x00\x00\x00\x0D\xD8\x00' >&3       # outputs with 3D
printf '\x50\x91\x0D' >&3
finish broken 1
exec 3>&-
says broken out "RULE BROKEN: resynchronised"
says broken out "RULE BROKEN: the byte after the check is not 00"
says broken out "RULE BROKEN: the output command before disable leaves 3D mode on"

# A hang-up in the scenario closes the line: the far end sees it.
printf 'start now\ninterval 5\nstream 20\nhangup\n' >hangup.scn
start hangup --scenario hangup.scn --duration 15000
exec 3<>"$tty"
finish hangup 0
says hangup out "hang-up: the line is closed"
exec 3>&-

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "cabsim: all checks passed"
