#!/usr/bin/env bash
# Compiler and linker launcher of BRENVO_STEP_TIMES: runs one build step and appends its CPU
# seconds (user and sys of the step and every process it started) and its output to a log.
log=$1
shift
out=
prev=
for arg in "$@"; do
  [[ $prev == -o ]] && out=$arg
  prev=$arg
done
TIMEFORMAT="%U %S $out"
# The step's own messages keep going to standard error; only the timing line goes to the log.
{ time "$@" 2>&3; } 3>&2 2>>"$log"
