#!/usr/bin/env bash
# Drives the script runner from a shell as a script author would: loads good and broken scripts,
# calls functions with text arguments and reads what they answer, keeps the log in a file, runs
# one script stored in each text encoding, runs the sample script and feeds the tool bad arguments.
# Usage: vmscript_test.sh PATH-OF-VMSCRIPT SAMPLES-FOLDER. Exits non-zero when any check fails.
set -u
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")/../testing" && pwd)/shell_checks.sh

vmscript=${1:?usage: vmscript_test.sh PATH-OF-VMSCRIPT SAMPLES-FOLDER}
samples=${2:?usage: vmscript_test.sh PATH-OF-VMSCRIPT SAMPLES-FOLDER}
vmscript=$(cd "$(dirname "$vmscript")" && pwd)/$(basename "$vmscript")
samples=$(cd "$samples" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export LC_ALL=C.UTF-8
# The temporary log goes here, so the test sees that it is removed.
mkdir tmp
export TMPDIR=$work/tmp
unset VELMORA_SCRIPT_TIMEOUT_MS VELMORA_ANSI_CODEPAGE

tool=$vmscript
source "$checks"
lacks() { if grep -qF -- "$3" "$1.$2"; then fail "$1: $2 holds '$3'"; fi; }
# answer NAME TEXT: standard output is exactly TEXT and a line end.
answer() {
  local got
  got=$(cat "$1.out"; echo x)
  [ "$got" = "$2"$'\n'x ] || fail "$1: printed '$(cat "$1.out")', expected '$2'"
}
silent() { [ ! -s "$1.out" ] || fail "$1: printed '$(cat "$1.out")', expected nothing"; }
no_temporary_log() {
  [ -z "$(ls -A tmp)" ] || fail "$1: the temporary log was left: $(ls -A tmp)"
}

cat >good.js <<'EOF'
log.Log("loading, major " + cf.Major);
function greet(a, b) { return "hello " + a + (b === undefined ? "" : " and " + b); }
function kind() {
  var kinds = [];
  for (var i = 0; i < arguments.length; i++) kinds.push(typeof arguments[i] + ":" + arguments[i]);
  return arguments.length + " " + kinds.join(",");
}
function yes() { return true; }
function no() { return false; }
function zero() { return 0; }
function nothing() { log.Log("nothing to answer"); }
function empty() { return null; }
function thing() { return {}; }
function symbol() { return Symbol("s"); }
function huge() { return 2n ** 70n; }
function boom() { throw new Error("boom"); }
function spin() { for (;;) {} }
function number(text) { return Number(text); }
function say(text) { log.Log("said " + text); return text.length; }
EOF

# Loading runs the top level; its log line reaches standard error, nothing is printed.
run 0 load good.js
says load err "loading, major 3"
silent load
no_temporary_log load

# --call with texts: each text is one string argument, in order, and the answer is printed.
run 0 greet --call greet "Ann" "中文" good.js
answer greet "hello Ann and 中文"
says greet err "loading, major 3"
no_temporary_log greet
run 0 kinds --call kind 42 "" "-x" "--log" good.js
answer kinds "4 string:42,string:,string:-x,string:--log"
run 0 kinds-none --call kind good.js
answer kinds-none "0 "
# The log's lines reach standard error as UTF-8 lines ending with LF alone.
run 0 say --call say "中文 é" good.js
answer say 4
says say err "said 中文 é"
if grep -q $'\r' say.err; then fail "say: a CR reached standard error"; fi
run 0 relative --call greet Bo ../"$(basename "$work")"/good.js
answer relative "hello Bo"

# The answer's kind decides how it is shown: booleans, numbers as the script writes them, and
# nothing for undefined and null.
run 0 yes --call yes good.js
answer yes true
run 0 no --call no good.js
answer no false
run 0 zero --call zero good.js
answer zero 0
while read -r text shown; do
  run 0 "number-$shown" --call number "$text" good.js
  answer "number-$shown" "$shown"
done <<'EOF'
2.5 2.5
-7 -7
3e9 3000000000
2147483648 2147483648
0.000001 0.000001
1.5e-7 1.5e-7
1e21 1e+21
123456789012345680000 123456789012345680000
0.1 0.1
-0 0
x NaN
Infinity Infinity
-Infinity -Infinity
EOF
run 0 nothing --call nothing good.js
silent nothing
says nothing err "nothing to answer"
run 0 null --call empty good.js
silent null
run 0 object --call thing good.js
silent object
says object err "thing answered an object, which has no text to print"
run 0 symbol --call symbol good.js
silent symbol
says symbol err "symbol answered a symbol"
run 0 bigint --call huge good.js
silent bigint
says bigint err "huge answered a big integer"

# A failing call: its report line on standard error, exit 1; so for a missing function.
run 1 boom --call boom good.js
says boom err "Script: com:$work/good.js(16) : Error: boom"
says boom err "the call of boom failed"
silent boom
no_temporary_log boom
run 1 missing --call missing good.js
says missing err "is not a function"
says missing err "the call of missing failed"
# A failing call is told from one that answers nothing also with the log's stamps switched off
# and in a file whose name holds parentheses.
cat >"plain (2).js" <<'EOF'
log.EnableDate(false);
log.EnableTime(false);
function boom() { throw new Error("plain boom"); }
function fine() { log.Log("Script: looks like a report"); }
EOF
run 1 plain-boom --call boom "plain (2).js"
says plain-boom err "Script: com:$work/plain (2).js(3) : Error: plain boom"
grep -q "^Script: " plain-boom.err || fail "plain-boom: the report line is not unstamped"
run 0 plain-fine --call fine "plain (2).js"
# A script that runs too long is stopped by the framework's time limit.
VELMORA_SCRIPT_TIMEOUT_MS=100 run 1 spin --call spin good.js
says spin err "script stopped after"

# A syntax error: the line names the file and line 1; the call is never made.
printf 'var x = ;\nfunction f() { return 1; }\n' >broken.js
run 1 broken --call f broken.js
says broken err "Script: com:$work/broken.js(1) : SyntaxError"
says broken err "broken.js: the script did not load"
silent broken
no_temporary_log broken
printf 'throw new Error("at load");\n' >throws.js
run 1 throws throws.js
says throws err "throws.js(1) : Error: at load"

# A run ended by a termination signal leaves no temporary log. The signal is sent once the log
# has been written to, so the run is inside the script by then.
VELMORA_SCRIPT_TIMEOUT_MS=0 "$vmscript" --call spin good.js >term.out 2>term.err &
pid=$!
for _ in $(seq 1 400); do
  logs=(tmp/vmscript-*.log)
  [ -s "${logs[0]}" ] && break
  sleep 0.05
done
if [ -s "${logs[0]}" ]; then
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  [ "$rc" -eq 143 ] || fail "term: ended with $rc, expected 143 (SIGTERM)"
  no_temporary_log term
else
  fail "term: the run never wrote its log"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
fi
rm -f tmp/*

# A missing file and a directory: the reason, exit 1.
run 1 no-file no-such.js
says no-file err "vmscript: no-such.js: No such file or directory"
run 1 no-dir --call f no-such-dir/x.js
says no-dir err "No such file or directory"
mkdir folder
run 1 folder folder
says folder err "folder: the script did not load"

# --log FILE: the lines go to FILE (UTF-16LE with a byte-order mark, CR LF line ends), not to
# standard error, and a second run appends.
run 0 log-file --log run.log --call greet Cy good.js
answer log-file "hello Cy"
lacks log-file err "loading"
[ "$(head -c 2 run.log | od -An -tx1 | tr -d ' ')" = fffe ] || fail "log-file: run.log has no UTF-16LE mark"
iconv -f UTF-16LE -t UTF-8 run.log >run.log.txt 2>/dev/null || fail "log-file: run.log is not UTF-16LE"
says run.log txt "loading, major 3"
grep -q $'loading, major 3\r$' run.log.txt || fail "log-file: lines do not end with CR LF"
run 1 log-append --log=run.log --call boom good.js
says log-append err "the call of boom failed; the log is run.log"
lacks log-append err "Script:"
iconv -f UTF-16LE -t UTF-8 run.log >run.log.txt 2>/dev/null
[ "$(grep -c 'loading, major 3' run.log.txt)" -eq 2 ] || fail "log-append: the second run did not append"
says run.log txt "Error: boom"
[ "$(grep -o $'\xef\xbb\xbf' run.log.txt | wc -l)" -eq 1 ] || fail "log-append: the appended run wrote a second mark"
run 1 log-dir --log no-such-dir/run.log good.js
says log-dir err "no-such-dir/run.log: No such file or directory"
no_temporary_log log-file

# One script in every encoding the loader reads runs alike: UTF-16LE and UTF-16BE with their
# marks, UTF-8 with its mark, and the ANSI code page (936 unless set) without one.
cat >text.js <<'EOF'
var word = "中文";
function text() { return word + " " + word.length; }
EOF
printf '\xff\xfe' >le.js && iconv -f UTF-8 -t UTF-16LE text.js >>le.js
printf '\xfe\xff' >be.js && iconv -f UTF-8 -t UTF-16BE text.js >>be.js
printf '\xef\xbb\xbf' >utf8.js && cat text.js >>utf8.js
iconv -f UTF-8 -t CP936 text.js >ansi.js
for file in le be utf8 ansi; do
  run 0 "encoding-$file" --call text "$file.js"
  answer "encoding-$file" "中文 2"
done
# Under another ANSI code page the same 8-bit file reads as other characters.
VELMORA_ANSI_CODEPAGE=1252 run 0 encoding-1252 --call text ansi.js
answer encoding-1252 "ÖÐÎÄ 4"

# The sample script: its greeting in the log, the framework's major version printed.
hello=$samples/scripts/hello.js
run 0 hello "$hello"
says hello err "Hello from a script: Velmora 3.2"
silent hello
run 0 hello-major --call major "$hello"
answer hello-major 3
run 0 hello-greet --call greet Ann 小明 "$hello"
answer hello-greet "Hello, Ann and 小明"
says hello-greet err "greeting 2 names"

# Bad usage: exit 2 with the synopsis; --help: exit 0 with it on standard output.
while read -r name message args; do
  # shellcheck disable=SC2086
  run 2 "usage-$name" $args
  says "usage-$name" err "${message//_/ }"
  says "usage-$name" err "usage: vmscript [--log FILE] [--call FUNCTION [TEXT...]] SCRIPT"
  silent "usage-$name"
done <<'EOF'
none no_SCRIPT_given
unknown unknown_option:_--verbose --verbose good.js
call-alone option_needs_a_value:_--call --call
call-no-script no_SCRIPT_given --call greet
log-alone option_needs_a_value:_--log --log
log-twice --log_given_twice --log a.log --log b.log good.js
extra unexpected_argument:_good.js good.js good.js
EOF
run 2 usage-empty-log --log= good.js
says usage-empty-log err "option needs a value: --log"
run 2 usage-bad-text --call greet $'\xff' good.js
says usage-bad-text err "not valid UTF-8"
run 0 help --help
says help out "usage: vmscript [--log FILE] [--call FUNCTION [TEXT...]] SCRIPT"
says help out "Exit status: 0 success, 1"
run 0 help-after --log x.log --help
[ -e x.log ] && fail "help-after: --help opened the log"

if [ "$failures" -ne 0 ]; then
  echo "vmscript_test: $failures check(s) failed" >&2
  exit 1
fi
echo "vmscript_test: all checks passed"
