# Sourced by the scripts: `quietly COMMAND...` runs the command with its output held back
# and shows that output only when the command fails (build tools print their errors on
# standard output, which the scripts otherwise keep out of the log).
quietly() {
  local log status=0
  log="$(mktemp)"
  "$@" >"$log" 2>&1 || status=$?
  ((status == 0)) || cat "$log" >&2
  rm -f "$log"
  return "$status"
}
