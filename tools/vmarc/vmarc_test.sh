#!/usr/bin/env bash
# Drives the archive tool from a shell as a user would: creates archives of every kind from a
# sample tree, lists, checks, extracts and compares them, reads a file back the player's way,
# and feeds it bad arguments, missing and damaged archives and bad key files. Then kills it in
# the middle of replacing an archive, runs it on a full device, and checks the words of every
# cause of failure.
# Usage: vmarc_test.sh PATH-OF-VMARC. Exits non-zero when any check fails.
set -u
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")/../testing" && pwd)/shell_checks.sh

vmarc=${1:?usage: vmarc_test.sh PATH-OF-VMARC}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export LC_ALL=C.UTF-8
# Never a real serial device: anything that starts the cabinet link finds no port.
export VELMORA_COM1=/nonexistent/com1

tool=$vmarc
source "$checks"

# says NAME TEXT: the run's standard error holds TEXT.
says() {
  grep -qF -- "$2" "$1.err" || fail "$1: stderr lacks '$2': $(head -c 600 "$1.err")"
}

absent() {
  [ ! -e "$1" ] || fail "$1 exists but should not"
}

# --- The sample tree -----------------------------------------------------------------------------
mkdir -p src/data/deep/er src/empty "src/中文目录" src/.hidden
printf 'the main program of the game\n' >src/main.vmo
: >src/data/zero.bin
head -c 100000 /dev/urandom >src/data/deep/er/big.bin
head -c 65520 /dev/urandom >src/data/chunk.bin
head -c 65521 /dev/urandom >src/data/chunk_plus_one.bin
printf 'text\n' >"src/中文目录/说明.txt"
printf 'dots\n' >src/data/name.with.dots.txt
printf 'no extension\n' >src/data/README
seq 1 20000 >src/.hidden/numbers

# What `list` should print as paths: directories with a trailing '/'.
(cd src && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \)) | sort >expected_paths

printf 'not-a-real-secret-but-a-key-x' >key          # 29 bytes
printf 'another-key-of-the-wrong-kind' >wrong_key
head -c 33 /dev/zero | tr '\0' 'k' >long_key
: >empty_key

# --- Every kind of archive: create, list, check, extract, cat ------------------------------------
# name | create options | options to read it back | flag letters every file shows in `list`
kinds=(
  "plain|||---"
  "level9|--level 9||-c-"
  "level1|--level 1||-c-"
  "level0|--level 0||---"
  "keyed|--key-file key|--key-file key|--e"
  "keyed_default|--level -1 --key-file key|--key-file key|-ce"
  "compact|--compact||---"
)
for row in "${kinds[@]}"; do
  IFS='|' read -r kind create_opts read_opts file_flags <<<"$row"
  # shellcheck disable=SC2086  # the options are words
  run 0 "create_$kind" create $create_opts --progress "$kind.vma" src
  says "create_$kind" "100%"
  ! grep -qF "left out" "create_$kind.err" || fail "$kind: a clean folder reports entries left out"
  [ -s "$kind.vma" ] || fail "$kind: no archive written"

  run 0 "list_$kind" list "$kind.vma"
  cut -c19- "list_$kind.out" | sort >"paths_$kind"
  cmp -s expected_paths "paths_$kind" || fail "$kind: list shows other paths: $(diff expected_paths "paths_$kind")"
  grep -q "^$file_flags  *100000  data/deep/er/big.bin\$" "list_$kind.out" ||
    fail "$kind: list line of big.bin: $(grep big.bin "list_$kind.out")"
  grep -q '^d--  *0  empty/$' "list_$kind.out" || fail "$kind: list line of the empty directory"

  # shellcheck disable=SC2086
  run 0 "check_$kind" check $read_opts "$kind.vma"
  grep -q "^ok: 9 files" "check_$kind.out" || fail "$kind: check summary: $(cat "check_$kind.out")"

  # shellcheck disable=SC2086
  run 0 "extract_$kind" extract $read_opts "$kind.vma" "out_$kind"
  diff -r src "out_$kind" >"diff_$kind" || fail "$kind: extracted tree differs: $(head -c 600 "diff_$kind")"

  # shellcheck disable=SC2086
  run 0 "cat_$kind" cat $read_opts "$kind.vma" main.vmo
  cmp -s src/main.vmo "cat_$kind.out" || fail "$kind: cat main.vmo gives other bytes"
  # shellcheck disable=SC2086
  run 0 "catbig_$kind" cat $read_opts "$kind.vma" data/deep/er/big.bin
  cmp -s src/data/deep/er/big.bin "catbig_$kind.out" || fail "$kind: cat big.bin gives other bytes"
  # shellcheck disable=SC2086
  run 0 "catzero_$kind" cat $read_opts "$kind.vma" data/zero.bin
  [ ! -s "catzero_$kind.out" ] || fail "$kind: cat of a 0-byte file printed something"
done

# Extracting into an existing folder adds to it and replaces what the archive holds.
mkdir -p into && printf 'old' >into/main.vmo && printf 'mine' >into/keep.txt
run 0 extract_into extract plain.vma into
cmp -s src/main.vmo into/main.vmo || fail "extract into a folder: main.vmo not replaced"
[ "$(cat into/keep.txt)" = mine ] || fail "extract into a folder: a file of the folder changed"

# A relative archive path and a folder given with "./" and "..".
mkdir -p sub
(cd sub && "$vmarc" create ../rel.vma ./../src/. >../rel.out 2>../rel.err) || fail "relative paths: $(cat rel.err)"
run 0 list_rel list rel.vma
cmp -s list_plain.out list_rel.out || fail "relative paths give another archive"

# --- Encrypted archives without the key ----------------------------------------------------------
run 1 check_nokey check keyed.vma
says check_nokey "main.vmo: encrypted"
run 1 cat_nokey cat keyed.vma main.vmo
says cat_nokey "encrypted"
[ ! -s cat_nokey.out ] || fail "cat without key printed data"
run 1 extract_nokey extract keyed.vma out_nokey
says extract_nokey "main.vmo: encrypted; extracted empty"
[ -e out_nokey/main.vmo ] && [ ! -s out_nokey/main.vmo ] || fail "extract without key: main.vmo not created empty"
[ -d out_nokey/empty ] || fail "extract without key: directories not created"
# A wrong key shows in compressed files, whose data then does not inflate.
run 1 check_wrongkey check --key-file wrong_key keyed_default.vma
says check_wrongkey "big.bin"
run 1 extract_wrongkey extract --key-file wrong_key keyed_default.vma out_wrongkey
run 1 cat_wrongkey cat --key-file wrong_key keyed_default.vma data/deep/er/big.bin
says cat_wrongkey "damaged data or a wrong key"
[ ! -s cat_wrongkey.out ] || fail "cat with a wrong key printed data"
absent out_wrongkey

# --- Usage -------------------------------------------------------------------------------------
run 0 help --help
grep -q '^usage: vmarc' help.out || fail "--help prints no usage"
for command in create list extract check cat; do
  run 0 "help_$command" --help "$command"
  grep -q "^usage: vmarc $command" "help_$command.out" || fail "--help $command"
done
run 0 help_short -h
run 0 help_word help list
grep -q '^usage: vmarc list' help_word.out || fail "help list"
# After "--" a word is an argument even when it looks like --help.
run 1 help_after_end list -- --help
says help_after_end "cannot open archive: $work/--help"
run 0 help_after create --help
grep -q '^usage: vmarc create' help_after.out || fail "create --help"

# name | expected text on stderr | arguments
bad_usage=(
  "noargs|no command given|"
  "unknown|unknown command: pack|pack a.vma src"
  "create_one|create needs ARCHIVE and FOLDER|create a.vma"
  "create_three|create needs ARCHIVE and FOLDER|create a.vma src extra"
  "compact_level|compact archive takes neither|create --compact --level 9 a.vma src"
  "compact_key|compact archive takes neither|create --compact --key-file key a.vma src"
  "level_bad|--level must be 0, 1, 9 or -1|create --level 5 a.vma src"
  "level_missing|option needs a value: --level|create a.vma src --level"
  "option_unknown|unknown option: --fast|create --fast a.vma src"
  "option_value|option takes no value: --compact|create --compact=yes a.vma src"
  "list_option|unknown option: --key-file|list --key-file key plain.vma"
  "list_none|list needs ARCHIVE|list"
  "help_unknown|unknown command: pack|--help pack"
  "key_value_empty|option needs a value: --key-file|check --key-file= plain.vma"
  "cat_one|cat needs ARCHIVE and PATH|cat plain.vma"
  "key_long|holds more than 32 bytes|create --key-file long_key a.vma src"
  "key_empty|it is empty|extract --key-file empty_key plain.vma out_empty_key"
  "inside|lies inside the folder|create src/data/self.vma src"
  "inside_same|lies inside the folder|create src src"
)
for row in "${bad_usage[@]}"; do
  IFS='|' read -r name text args <<<"$row"
  # shellcheck disable=SC2086
  run 2 "usage_$name" $args
  says "usage_$name" "vmarc: "
  says "usage_$name" "$text"
done
absent a.vma
absent src/data/self.vma
absent out_empty_key

run 1 key_missing create --key-file no_such_key a.vma src
says key_missing "cannot read key file: no_such_key"
absent a.vma

# --- Missing and damaged input -----------------------------------------------------------------
for command in list check "extract" cat; do
  args=(missing.vma)
  [ "$command" = extract ] && args+=(out_missing)
  [ "$command" = cat ] && args+=(main.vmo)
  run 1 "missing_$command" "$command" "${args[@]}"
  says "missing_$command" "cannot open archive: $work/missing.vma: not found"
done
absent out_missing
run 1 archive_is_directory list src
says archive_is_directory "cannot open archive: $work/src: it is a directory"
run 1 missing_folder create b.vma no_such_folder
says missing_folder "cannot read folder: $work/no_such_folder"
absent b.vma
run 1 missing_entry cat plain.vma no/such/file
says missing_entry "no such file in the archive"
run 1 extract_onto_file extract plain.vma src/main.vmo
says extract_onto_file "not a directory"
cmp -s src/main.vmo out_plain/main.vmo || fail "extract onto a file changed the file"

head -c 70000 /dev/urandom >random.vma
printf 'just some text, no archive here\n' >text.vma
size=$(stat -c %s plain.vma)
head -c $((size / 2)) plain.vma >half.vma
head -c 4096 plain.vma >head.vma
head -c 300 plain.vma >header_cut.vma
for damaged in random text half head header_cut; do
  run 1 "damaged_check_$damaged" check "$damaged.vma"
  says "damaged_check_$damaged" "vmarc: "
  run 1 "damaged_extract_$damaged" extract "$damaged.vma" "out_damaged_$damaged"
  says "damaged_extract_$damaged" "vmarc: "
  absent "out_damaged_$damaged"
done
# `list` reads only the index, which the cut-short archives still hold whole.
for damaged in random text header_cut; do
  run 1 "damaged_list_$damaged" list "$damaged.vma"
  says "damaged_list_$damaged" "cannot open archive: $work/$damaged.vma"
done
says damaged_list_random "not an archive"
says damaged_extract_half "the archive is damaged; nothing was written"

# --- Output that cannot be written ---------------------------------------------------------------
if [ -w /dev/full ]; then
  "$vmarc" cat plain.vma data/deep/er/big.bin >/dev/full 2>full.err
  rc=$?
  [ "$rc" -eq 1 ] || fail "cat into a full device exited $rc"
  grep -qF "cannot write: standard output" full.err || fail "cat into a full device: $(cat full.err)"
fi

# --- A folder whose link leads back up: the walk ends and says so ---------------------------------
mkdir -p looped/inner && printf 'x' >looped/inner/file && ln -s .. looped/inner/up
run 1 loop_plain create loop_plain.vma looped
says loop_plain "up"
run 1 loop_level create --level 9 loop_level.vma looped
says loop_level "looped/inner/up"
run 0 loop_list list loop_level.vma
grep -q ' inner/file$' loop_list.out || fail "a looped folder: its files are not packed"

# --- Entries an archive cannot hold: each named and left out, the rest packed, exit 1 -------------
mkdir -p odd/sub 'odd/bad:dir'
printf 'kept\n' >odd/kept.txt
printf 'inner\n' >odd/sub/inner.txt
printf 'x' >'odd/bad:dir/file'
for name in 'a:b' 'x\y' "tab$(printf '\t')name" "$(printf '\xff')" 'sub/q?' 'sub/pipe|'; do
  printf 'x' >"odd/$name"
done
ln -s nowhere odd/dangling
ln -s ../kept.txt odd/sub/goodlink
ln -s /dev/null odd/sub/device
mkfifo odd/sub/fifo
# What each report line says after "vmarc: create: $work/odd/".
odd_reports=(
  'a:b: left out: name not allowed in an archive'
  'x\\y: left out: name not allowed in an archive'
  'tab\x09name: left out: name not allowed in an archive'
  '\xFF: left out: name not valid UTF-8'
  'bad:dir: left out: name not allowed in an archive'
  'sub/q?: left out: name not allowed in an archive'
  'sub/pipe|: left out: name not allowed in an archive'
  'dangling: left out: broken link'
  'sub/device: left out: not a regular file or directory'
  'sub/fifo: left out: not a regular file or directory'
)

# left_out_exact NAME ARCHIVE: of the host entries of odd, each that the run NAME reported (or that
# lies in a reported directory) is absent from ARCHIVE and each other one is in it.
left_out_exact() {
  local name=$1 archive=$2 shown path bare reported r
  "$vmarc" list "$archive" | cut -c19- >"$name.listed"
  sed -n "s|^vmarc: create: $work/odd/\(.*\): left out: .*|\1|p" "$name.err" >"$name.shown"
  : >"$name.reported"
  while IFS= read -r shown; do printf '%b\n' "$shown" >>"$name.reported"; done <"$name.shown"
  while IFS= read -r r; do
    [ -e "odd/$r" ] || [ -L "odd/$r" ] || fail "$name: reported '$r', which is not in the folder"
  done <"$name.reported"
  while IFS= read -r path; do
    bare=${path%/}
    reported=no
    while IFS= read -r r; do
      if [ "$bare" = "$r" ] || [ "${bare#"$r"/}" != "$bare" ]; then reported=yes; fi
    done <"$name.reported"
    if LC_ALL=C grep -qxF -- "$path" "$name.listed"; then
      [ "$reported" = no ] || fail "$name: '$path' is reported as left out, yet it is in the archive"
    else
      [ "$reported" = yes ] || fail "$name: '$path' is neither in the archive nor reported"
    fi
  done < <(cd odd && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \))
}

for row in "plain|" "compact|--compact" "level|--level 9" "keyed|--key-file key"; do
  IFS='|' read -r kind opts <<<"$row"
  # shellcheck disable=SC2086
  run 1 "odd_$kind" create $opts "odd_$kind.vma" odd
  for line in "${odd_reports[@]}"; do says "odd_$kind" "vmarc: create: $work/odd/$line"; done
  reports=$(grep -c 'left out: ' "odd_$kind.err")
  [ "$reports" -eq "${#odd_reports[@]}" ] || fail "odd_$kind: $reports entries reported, expected ${#odd_reports[@]}"
  ! grep -qF "cannot pack" "odd_$kind.err" || fail "odd_$kind: an entry reported again: $(cat "odd_$kind.err")"
  left_out_exact "odd_$kind" "odd_$kind.vma"
  read_opts=
  [ "$kind" = keyed ] && read_opts="--key-file key"
  # shellcheck disable=SC2086
  run 0 "odd_check_$kind" check $read_opts "odd_$kind.vma"
  # shellcheck disable=SC2086
  run 0 "odd_cat_$kind" cat $read_opts "odd_$kind.vma" sub/goodlink
  [ "$(cat "odd_cat_$kind.out")" = kept ] || fail "odd_$kind: a link to a file is not packed as the file"
done

# A directory that cannot be read: what it holds is reported (root reads every directory).
if [ "$(id -u)" -ne 0 ]; then
  mkdir -p locked/shut && printf 'x' >locked/shut/file && printf 'y' >locked/open.txt
  chmod 000 locked/shut
  run 1 locked create locked.vma locked
  says locked "vmarc: create: $work/locked/shut: left out: what it holds: cannot read the directory"
  chmod 755 locked/shut
  run 0 locked_list list locked.vma
  grep -q ' open.txt$' locked_list.out || fail "an unreadable directory: the rest is not packed"
fi

# --- Replacing an archive: a run killed at any point leaves the old archive whole ----------------
# Job control makes `wait` return when a child stops itself, so no step waits for time.
set -m
mkdir -p newer/deep
head -c 1500000 /dev/urandom >newer/one.bin
head -c 1500000 /dev/urandom >newer/deep/two.bin
printf 'small\n' >newer/small.txt

# leftovers ARCHIVE: the temporary files of ARCHIVE in its folder.
leftovers() { find "$(cd "$(dirname "$1")" && pwd)" -maxdepth 1 -name "$(basename "$1").vmarc-*-*.tmp" | sort; }

# start_stopped NAME STOP ARGS...: runs the tool in the background with the test stop point STOP
# and returns once it has stopped itself there; its pid is then in $stopped.
start_stopped() {
  local name=$1 stop=$2
  shift 2
  VELMORA_VMARC_TEST_STOP=$stop "$vmarc" "$@" >"$name.out" 2>"$name.err" &
  stopped=$!
  wait "$stopped"
  local rc=$?
  [ "$rc" -eq 147 ] || fail "$name: vmarc $* did not stop at '$stop' (exit $rc): $(head -c 600 "$name.err")"
}

# end_stopped PID SIGNAL: sends SIGNAL (and SIGCONT, so a catchable one is handled) and reaps it;
# the exit status is in $ended.
end_stopped() {
  kill -"$2" "$1"
  kill -CONT "$1" 2>/dev/null
  wait "$1"
  ended=$?
  # `wait` may first answer the stop it saw before (147); the end follows.
  while [ "$ended" -eq 147 ]; do
    wait "$1"
    ended=$?
  done
}

# kept NAME ARCHIVE COPY: ARCHIVE is still byte for byte COPY, passes check and extracts to src.
kept() {
  cmp -s "$2" "$3" || fail "$1: the old archive changed"
  run 0 "$1_check" check "$2"
  grep -q "^ok: 9 files" "$1_check.out" || fail "$1: the old archive does not check whole"
  run 0 "$1_extract" extract "$2" "out_$1"
  diff -r src "out_$1" >/dev/null || fail "$1: the old archive extracts to another tree"
}

# name | stop point | create options   (bytes:3000006 is all of newer's data: the index comes next)
kill_points=(
  "early|bytes:0|"
  "mid_file|bytes:700000|"
  "second_file|bytes:2000000|"
  "before_index|bytes:3000006|"
  "level_before_index|bytes:3000006|--level 1"
  "compact_before_index|bytes:3000006|--compact"
  "before_rename|rename|"
  "level_mid_file|bytes:700000|--level 1"
  "level_before_rename|rename|--level 1"
  "compact_mid|bytes:1000000|--compact"
  "compact_before_rename|rename|--compact"
  "keyed_mid_file|bytes:700000|--key-file key"
)
for row in "${kill_points[@]}"; do
  IFS='|' read -r name stop opts <<<"$row"
  cp plain.vma "kill_$name.vma" && cp plain.vma "kill_$name.orig"
  # shellcheck disable=SC2086
  start_stopped "kill_$name" "$stop" create $opts "kill_$name.vma" newer
  [ -n "$(leftovers "kill_$name.vma")" ] || fail "kill_$name: no temporary file while the run is stopped"
  end_stopped "$stopped" KILL
  [ "$ended" -eq 137 ] || fail "kill_$name: a killed run exited $ended"
  kept "kill_$name" "kill_$name.vma" "kill_$name.orig"
  # What SIGKILL leaves is recognised by the next run of the same archive and removed.
  leftover=$(leftovers "kill_$name.vma")
  [ -n "$leftover" ] || fail "kill_$name: the killed run left no temporary file to recognise"
  # shellcheck disable=SC2086
  run 0 "rerun_$name" create $opts "kill_$name.vma" newer
  [ -z "$leftover" ] || says "rerun_$name" "vmarc: create: $leftover: removed: left by an earlier run that was killed"
  [ -z "$(leftovers "kill_$name.vma")" ] || fail "rerun_$name: temporary files remain: $(leftovers "kill_$name.vma")"
  read_opts=
  [ "${opts#--key-file}" != "$opts" ] && read_opts="--key-file key"
  # shellcheck disable=SC2086
  run 0 "rerun_cat_$name" cat $read_opts "kill_$name.vma" deep/two.bin
  cmp -s newer/deep/two.bin "rerun_cat_$name.out" || fail "rerun_$name: the new archive does not hold the new folder"
done

# A catchable signal removes the temporary file on the way out.
for signal in TERM INT HUP; do
  cp plain.vma "signal_$signal.vma" && cp plain.vma "signal_$signal.orig"
  start_stopped "signal_$signal" bytes:700000 create "signal_$signal.vma" newer
  end_stopped "$stopped" "$signal"
  [ "$ended" -gt 128 ] || fail "signal_$signal: a run ended by SIG$signal exited $ended"
  [ -z "$(leftovers "signal_$signal.vma")" ] || fail "signal_$signal: the temporary file was left"
  kept "signal_$signal" "signal_$signal.vma" "signal_$signal.orig"
done

# A new archive (none before) is made whole or not at all, and gets the mode a new file gets;
# a replaced one keeps its mode.
start_stopped fresh_kill bytes:700000 create fresh.vma newer
end_stopped "$stopped" KILL
absent fresh.vma
run 0 fresh create fresh.vma newer
[ "$(stat -c %a fresh.vma)" = "$(umask -S >/dev/null; touch mode_probe; stat -c %a mode_probe)" ] ||
  fail "a new archive has mode $(stat -c %a fresh.vma)"
cp plain.vma moded.vma && chmod 640 moded.vma
run 0 moded create moded.vma newer
[ "$(stat -c %a moded.vma)" = 640 ] || fail "a replaced archive has mode $(stat -c %a moded.vma), not 640"
ln -s moded.vma linked.vma
run 0 linked create linked.vma src
[ -L linked.vma ] || fail "creating through a link replaced the link"
run 0 linked_list list moded.vma
cmp -s list_plain.out linked_list.out || fail "creating through a link did not replace the file it names"
VELMORA_VMARC_TEST_STOP=soon "$vmarc" create bad_stop.vma src >test_stop_bad.out 2>test_stop_bad.err ||
  fail "a stop point not understood stops the run: $(cat test_stop_bad.err)"
says test_stop_bad "VELMORA_VMARC_TEST_STOP: soon: not understood"
set +m

# --- A full device: said once, the run stops, the old archive stays ---------------------------------
# A small tmpfs when this user may mount one; else a file-size limit (EFBIG) in a subshell.
full=full_device
mkdir -p "$full"
if mount -t tmpfs -o size=1m tmpfs "$full" 2>/dev/null; then
  full_words="no space left on the device"
  limit() { "$@"; }
  trap 'umount "$work/$full" 2>/dev/null; rm -rf "$work"' EXIT
else
  full_words="file too large for this system"
  limit() { (ulimit -f 1024 && "$@"); }
fi
echo "vmarc_test: full device by ${full_words}"
# name | create options
full_rows=("plain|" "compact|--compact" "level|--level 0" "keyed|--key-file key")
for row in "${full_rows[@]}"; do
  IFS='|' read -r name opts <<<"$row"
  cp plain.vma "$full/$name.vma" && cp plain.vma "full_$name.orig"
  # shellcheck disable=SC2086
  limit "$vmarc" create $opts "$full/$name.vma" newer >"full_$name.out" 2>"full_$name.err"
  rc=$?
  [ "$rc" -eq 1 ] || fail "full_$name: exited $rc"
  says "full_$name" "vmarc: cannot create archive: $work/$full/$name.vma: $full_words"
  says "full_$name" "vmarc: create: $work/$full/$name.vma: the archive is left as it was"
  [ "$(grep -c "$full_words" "full_$name.err")" -eq 1 ] || fail "full_$name: the cause is said more than once"
  [ "$(wc -l <"full_$name.err")" -eq 2 ] || fail "full_$name: more than the cause and the kept archive: $(cat "full_$name.err")"
  [ -z "$(leftovers "$full/$name.vma")" ] || fail "full_$name: the temporary file was left"
  cmp -s "$full/$name.vma" "full_$name.orig" || fail "full_$name: the old archive changed"
  rm -f "$full/$name.vma"
done
run 0 full_source create full_source.vma newer
for opts in "" "--key-file key"; do
  # shellcheck disable=SC2086
  limit "$vmarc" extract $opts full_source.vma "$full/out" >full_extract.out 2>full_extract.err
  rc=$?
  [ "$rc" -eq 1 ] || fail "full_extract $opts: exited $rc"
  says full_extract "vmarc: cannot extract: $work/$full/out: $full_words"
  [ "$(wc -l <full_extract.err)" -eq 1 ] || fail "full_extract $opts: said more than once: $(cat full_extract.err)"
  rm -rf "${full:?}/out"
done
umount "$full" 2>/dev/null

# --- The cause of each failure in words ----------------------------------------------------------
mkdir -p held && cp plain.vma held/a.vma
set -m
start_stopped held bytes:700000 create held/a.vma newer
run 1 cause_second_writer create held/a.vma src
run 1 cause_writer_holds list "$(leftovers held/a.vma)"
run 0 cause_reader_while_writing list held/a.vma
end_stopped "$stopped" KILL
set +m
skipped=()
if [ "$(id -u)" -ne 0 ]; then
  mkdir -p ro_folder && chmod 555 ro_folder
  cp plain.vma ro_archive.vma && chmod 444 ro_archive.vma
  mkdir -p unreadable && printf 'secret\n' >unreadable/shut.txt && chmod 000 unreadable/shut.txt
  cp plain.vma unreadable_archive.vma && chmod 000 unreadable_archive.vma
else
  skipped+=(readonly_folder readonly_archive unreadable_file unreadable_archive)
fi
# name | words on stderr | arguments   (the rows of `skipped` need mode bits that bind this user)
causes=(
  "second_writer|cannot create archive: $work/held/a.vma: in use by another program|"
  "writer_holds|: in use by another program|"
  "missing_file|cannot open archive: $work/missing.vma: not found|list missing.vma"
  "missing_in_folder|cannot open archive: $work/no_dir/a.vma: not found|check no_dir/a.vma"
  "truncated|cannot open archive: $work/header_cut.vma: damaged archive|list header_cut.vma"
  "truncated_data|data/deep/er/big.bin: cannot open: damaged archive|check half.vma"
  "not_an_archive|cannot open archive: $work/text.vma: not an archive|list text.vma"
  "random_bytes|cannot open archive: $work/random.vma: not an archive|list random.vma"
  "readonly_folder|cannot create archive: $work/ro_folder/a.vma: access denied|create ro_folder/a.vma src"
  "readonly_archive|cannot create archive: $work/ro_archive.vma: access denied|create ro_archive.vma src"
  "unreadable_file|shut.txt: cannot be read or stored: access denied|create unreadable.vma unreadable"
  "unreadable_archive|cannot open archive: $work/unreadable_archive.vma: access denied|list unreadable_archive.vma"
)
for row in "${causes[@]}"; do
  IFS='|' read -r name words args <<<"$row"
  if [[ " ${skipped[*]} " == *" $name "* ]]; then continue; fi
  # shellcheck disable=SC2086
  [ -z "$args" ] || run 1 "cause_$name" $args
  says "cause_$name" "$words"
done
[ "${#skipped[@]}" -eq 0 ] || echo "vmarc_test: skipped as root (root passes the mode bits): ${skipped[*]}"
[ ! -d ro_folder ] || chmod 755 ro_folder
[ ! -e unreadable/shut.txt ] || chmod 644 unreadable/shut.txt

# --- The key never shows ---------------------------------------------------------------------------
if grep -lF -- "$(cat key)" ./*.out ./*.err >/dev/null 2>&1; then
  fail "the key appears in the tool's output: $(grep -lF -- "$(cat key)" ./*.out ./*.err)"
fi

if [ "$failures" -ne 0 ]; then
  echo "vmarc_test: $failures failures" >&2
  exit 1
fi
echo "vmarc_test: all passed"
