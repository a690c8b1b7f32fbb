# Checks shared by the tools' shell tests. Source it from the test's work folder after setting
# `tool` to the program under test (and `tool_timeout` to a number of seconds to bound each run).
# `failures` counts the failed checks; the test exits non-zero when it is not 0.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run EXPECTED-EXIT NAME ARGUMENTS...: runs the tool, keeps its output in NAME.out and NAME.err.
run() {
  local expected=$1 name=$2
  shift 2
  if [ -n "${tool_timeout:-}" ]; then
    timeout "$tool_timeout" "$tool" "$@" >"$name.out" 2>"$name.err"
  else
    "$tool" "$@" >"$name.out" 2>"$name.err"
  fi
  local rc=$?
  if [ "$rc" -ne "$expected" ]; then
    fail "$name: $(basename "$tool") $* exited $rc, expected $expected; stderr: $(head -c 600 "$name.err")"
  fi
}

# says NAME out|err TEXT: NAME's standard output or error holds TEXT.
says() { grep -qF -- "$3" "$1.$2" || fail "$1: $2 lacks '$3': $(head -c 600 "$1.$2")"; }
