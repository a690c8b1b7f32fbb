#!/bin/sh
# The codec library exports its two entry points and nothing else.
set -eu
got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$got" != "DllCanUnloadNow DllGetClassObject " ]; then
  echo "exports of $1: $got" >&2
  exit 1
fi
