# Shared by the simulated Mac's stand-ins for system programs. Each stand-in
# records its arguments as one JSON line in $VELORIN_SIM_DIR/programs.jsonl
# (or $VELORIN_SIM_JOURNAL) and then answers as the real program does.

json_str() {
  local s=$1 out="" c i
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  if [[ $s == *[$'\x01'-$'\x1f']* ]]; then
    for ((i = 0; i < ${#s}; i++)); do
      c=${s:i:1}
      if [[ $c == [$'\x01'-$'\x1f'] ]]; then printf -v c '\\u%04x' "'$c"; fi
      out+=$c
    done
    s=$out
  fi
  printf '"%s"' "$s"
}

sim_journal_file() {
  if [[ -n "${VELORIN_SIM_JOURNAL:-}" ]]; then echo "$VELORIN_SIM_JOURNAL"
  elif [[ -n "${VELORIN_SIM_DIR:-}" ]]; then echo "$VELORIN_SIM_DIR/programs.jsonl"
  fi
}

# sim_record /mac/path args...
sim_record() {
  local program=$1 file line a first=1
  shift
  file=$(sim_journal_file)
  [[ -n "$file" ]] || return 0
  line="{\"program\":$(json_str "$program"),\"args\":["
  for a in "$@"; do
    ((first)) || line+=","
    first=0
    line+=$(json_str "$a")
  done
  line+="],\"pid\":$$,\"time\":$(date +%s.%N)}"
  mkdir -p "${file%/*}"
  printf '%s\n' "$line" >>"$file"
}

# sim_setting_from NAME: sets SIM_FROM to where the setting NAME comes from:
# the file $VELORIN_SIM_DIR/<lower-case name> when it exists (so tests can
# change it while the host runs), else the variable VELORIN_SIM_<NAME> when it
# is set, else nothing. (A variable, not output: no subshell per setting.)
sim_setting_from() {
  local lower var
  lower=$(printf '%s' "$1" | tr 'A-Z_' 'a-z-')
  var="VELORIN_SIM_$1"
  SIM_FROM=""
  if [[ -n "${VELORIN_SIM_DIR:-}" && -f "$VELORIN_SIM_DIR/$lower" ]]; then SIM_FROM="$VELORIN_SIM_DIR/$lower"
  elif [[ -n "${!var:-}" ]]; then SIM_FROM=$var
  fi
}

# sim_setting NAME default: the setting's value, from where sim_setting_from
# says, else the default.
sim_setting() {
  sim_setting_from "$1"
  case $SIM_FROM in
    "") printf '%s' "$2" ;;
    VELORIN_SIM_*) printf '%s' "${!SIM_FROM}" ;;
    *) head -n 1 "$SIM_FROM" | tr -d '\r\n' ;;
  esac
}
