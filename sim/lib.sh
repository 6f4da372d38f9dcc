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
  printf '%s\n' "$line" >>"$file"
}

# sim_setting NAME default: $VELORIN_SIM_DIR/<lower-case name> when that file
# exists (so tests can change it while the host runs), else $VELORIN_SIM_<NAME>.
sim_setting() {
  local name=$1 def=$2 lower var
  lower=$(printf '%s' "$name" | tr 'A-Z_' 'a-z-')
  if [[ -n "${VELORIN_SIM_DIR:-}" && -f "$VELORIN_SIM_DIR/$lower" ]]; then
    head -n 1 "$VELORIN_SIM_DIR/$lower" | tr -d '\r\n'
    return
  fi
  var="VELORIN_SIM_$name"
  printf '%s' "${!var:-$def}"
}
