# Times the steps of a script and prints them when it ends, also when a step
# fails, so a slow or broken run says where its minutes went.
#   step NAME COMMAND [ARGS...]   runs COMMAND as the step NAME
#   steps_report [STATUS]         prints the table and exits with STATUS (or $?);
#                                 meant for the script's EXIT trap

STEPS_STARTED=$SECONDS
STEPS_DONE=()
STEPS_CURRENT=""
STEPS_CURRENT_STARTED=0

step() {
  local name=$1
  shift
  STEPS_CURRENT=$name
  STEPS_CURRENT_STARTED=$SECONDS
  echo "== ${name}"
  "$@"
  STEPS_DONE+=("$(printf '%-28s %6d s' "$name" $((SECONDS - STEPS_CURRENT_STARTED)))")
  STEPS_CURRENT=""
}

steps_report() {
  local status=${1:-$?}
  local total=$((SECONDS - STEPS_STARTED))
  echo
  echo "== step times"
  local line
  for line in "${STEPS_DONE[@]}"; do echo "$line"; done
  if [ -n "$STEPS_CURRENT" ]; then
    printf '%-28s %6d s  (stopped here, exit %d)\n' "$STEPS_CURRENT" $((SECONDS - STEPS_CURRENT_STARTED)) "$status"
  fi
  printf '%-28s %6d s  (%d min %02d s)\n' total "$total" $((total / 60)) $((total % 60))
  exit "$status"
}
