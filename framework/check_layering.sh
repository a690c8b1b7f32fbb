#!/usr/bin/env bash
# Checks that the framework's includes run one way: base/ includes only the public headers and
# the platform; storage/ and script/ include base/ and the public headers, never core/ (core/,
# which creates every service, may include them all). Tests and test-support headers may include
# what they need. Prints each include that breaks the rule and exits 1 when there is one.
set -u
top=${1:?usage: check_layering.sh FRAMEWORK_DIR}
status=0
check() {  # check FOLDER PATTERN-OF-FORBIDDEN-INCLUDES
  local folder=$1 forbidden=$2 file
  [ -d "$top/$folder" ] || return 0
  for file in "$top/$folder"/*.h "$top/$folder"/*.cpp; do
    [ -e "$file" ] || continue
    case "$(basename "$file")" in
      *_test.cpp | *_test_support.h | *_test_doubles.h | *_testing.h) continue ;;
    esac
    if grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"framework/($forbidden)/" "$file"; then
      echo "  ^ in $folder/$(basename "$file"): $folder/ must not include framework/($forbidden)/" >&2
      status=1
    fi
  done
}
check base 'core|storage|script'
check storage 'core'
check script 'core'
exit $status
