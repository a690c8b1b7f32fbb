#!/usr/bin/env bash
# Drives the composition tool from a shell as a user would: checks the samples and a broken
# file, dumps, formats (to standard output and to a file, then formats the result again), runs
# the demo game from a file and from standard input, and feeds it bad arguments.
# Usage: vmcomp_test.sh PATH-OF-VMCOMP SAMPLES-FOLDER. Exits non-zero when any check fails.
set -u
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")/../testing" && pwd)/shell_checks.sh

vmcomp=${1:?usage: vmcomp_test.sh PATH-OF-VMCOMP SAMPLES-FOLDER}
samples=${2:?usage: vmcomp_test.sh PATH-OF-VMCOMP SAMPLES-FOLDER}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export LC_ALL=C.UTF-8
# Never a real serial device: anything that starts the cabinet link finds no port.
export VELMORA_COM1=/nonexistent/com1

tool=$vmcomp
source "$checks"

game=$samples/demo-game

# Every sample passes check.
run 0 check-samples check "$game"/main.vmo "$game"/1.vmo "$game"/objects.vmo "$game"/level-objects.vmo
says check-samples out "main.vmo: ok"
says check-samples err "needs plug-in 0x13572468,0x2468ACE0"

# A broken file: the message names file, line, column and cause; a good file beside it still passes.
printf 'VMCOMP 1\nmesh @m "M"\n  vertex 0 0 zero 0 0\n' >broken.vmo
run 1 check-broken check broken.vmo "$game"/1.vmo
says check-broken err "broken.vmo:3:14: bad number for vertex"
says check-broken out "1.vmo: ok"
run 1 check-missing check no-such-file.vmo
says check-missing err "no-such-file.vmo: No such file or directory"
printf 'PK\003\004 not a composition' >archive.vmo
run 1 check-magic check archive.vmo
says check-magic err "archive.vmo:1:1: not a composition"

# dump shows what the engine built.
run 0 dump dump "$game"/main.vmo
says dump out 'Camera "Camera"'
says dump out 'Character "Hero"'
says dump out 'member "Left Arm"'
says dump out 'current level: "Tesselink Demo"'
says dump out 'at 3500ms once set-attribute "ReInitCK"'

# format: canonical text, stable under a second format.
run 0 format format "$game"/main.vmo
says format out 'object @o'
run 0 format-file format "$game"/main.vmo -o formatted.vmo
cmp -s format.out formatted.vmo || fail "format -o wrote other bytes than format to standard output"
run 0 format-again format formatted.vmo
cmp -s formatted.vmo format-again.out || fail "formatting the canonical form changed it"
ls ./*.tmp >/dev/null 2>&1 && fail "format left a temporary file"

# run, from a file and from standard input, gives the same logs; twice gives the same logs.
run 0 run-file run "$game"/main.vmo --frames 300
says run-file out "ran 300 frames"
says run-file out 'set-attribute "Gate" 1'
says run-file out 'block 0x4FC911AC,0x111E0FC1 is not registered; left out'
"$vmcomp" run - --frames 300 <"$game"/main.vmo >run-stdin.out 2>run-stdin.err || fail "run from standard input failed"
cmp -s run-file.out run-stdin.out || fail "run from standard input differs from run from a file"
run 0 run-again run "$game"/main.vmo --frames 300
cmp -s run-file.out run-again.out || fail "two runs of the same game differ"
run 0 run-gate run "$game"/1.vmo --frames 60 --ms-per-frame 10
says run-gate out 'gate 1: quitting'
run 1 run-no-level run "$game"/objects.vmo

# Bad usage.
run 2 no-command
run 2 bad-command frobnicate x.vmo
run 2 bad-frames run "$game"/main.vmo --frames lots
run 2 bad-option check --fast x.vmo
run 2 two-files dump a.vmo b.vmo
run 2 no-output format "$game"/main.vmo -o
# Rendering to PNG frames: one file per frame, each a PNG of the size asked for.
mkdir frames
run 0 run-png run "$game"/main.vmo --frames 3 --png frames --size 64x48
says run-png out "wrote 3 frames of 64x48 to frames"
for f in frames/frame-000001.png frames/frame-000002.png frames/frame-000003.png; do
  if [ "$(head -c 8 "$f" | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then fail "run-png: $f is not a PNG"; fi
  if [ "$(od -An -tu1 -j16 -N8 "$f" | tr -s ' ')" != " 0 0 0 64 0 0 0 48" ]; then fail "run-png: $f is not 64x48"; fi
done
[ -e frames/frame-000004.png ] && fail "run-png: a fourth frame"
run 2 run-png-size run "$game"/main.vmo --png frames --size 64
run 2 run-png-size-big run "$game"/main.vmo --png frames --size 5000x10
run 1 run-png-folder run "$game"/main.vmo --frames 1 --png no-such-folder

run 0 help --help
says help out "vmcomp check FILE..."

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "vmcomp: all checks passed"
