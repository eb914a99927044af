#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Simulates the adapter's RESET stage and target supply with ngspice and holds every measured
# value to what the chips need and the board's pins can give.
#
#   hv_stage_check.sh NETLIST [NAME=VALUE ...]   check the netlist, with .param values changed
#   hv_stage_check.sh --faults NETLIST           each fault of the table below must be caught
#
# NGSPICE names the simulator (default: ngspice on the PATH).
set -euo pipefail

ngspice=${NGSPICE:-ngspice}

# Limits, by the netlist's result lines "result WHERE CONTROL QUANTITY VALUE". WHERE is "steady"
# (operating point), "stepN" (end of step N of the switching sequence, when the host sends its
# next control byte) or "switching" (extreme over the whole sequence); "level" here stands for
# both steady and step. "-" is no limit. Every result must meet every row that matches it, every
# result must be matched by a row, and every row must match a result.
limits='
# where      control   quantity    min    max
level        0x00      reset       -      0.3
level        0x00      vcc         -      0.3
level        0x04      reset       -      0.3
level        0x04      vcc         -      0.3
level        0x14      reset       -      0.3
level        0x14      vcc         4.5    5.5
level        0x18      reset       11.5   12.5
level        0x18      vcc         4.5    5.5
steady       0x10      reset       4.4    5.5
steady       0x10      vcc         4.5    5.5
steady       0x1c      reset       -      0.3
steady       0x1c      vcc         4.5    5.5
steady       undriven  reset       -      0.3
steady       undriven  vcc         -      0.3
switching    any       reset_max   -      13
switching    any       vcc_max     -      5.5
any          any       i_*         -      0.020
'

# Faults of the build, each with the check that must catch it.
faults='
# change        caught by                  what is wrong
r15=10k         steady 0x18 reset          R15 too large: RESET falls short of 11.5 V
r15=100         steady 0x1c i_q1           R15 too small: RESET low and 12 V together overload Q1
r16=1Meg        steady 0x14 reset          R16 too large: Q1 cannot hold RESET low
r12=1T          steady undriven reset      R12 missing: 12 V on RESET while the board starts
r6=1T           steady undriven vcc        R6 missing: the target powered while the board starts
r11=100         steady 0x18 i_d11          R11 too small for the board pin
r8=1Meg         steady 0x14 vcc            R8 too large: Q5 starved, no target supply
r_line=47       steady 0x00 i_line7        R1..R4 too small for the board pins
v12=13.5        switching any reset_max    boost module set too high
'

die() {
  echo "hv_stage_check: $*" >&2
  exit 2
}

# Runs the netlist with the changes given and prints its result lines.
simulate() {
  local netlist=$1
  shift
  local work
  work=$(mktemp -d)
  # Runs in a pipeline's subshell: the directory goes when it ends, on any path.
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" EXIT
  cp "$netlist" "$work/circuit.cir"
  local change name value
  for change in "$@"; do
    name=${change%%=*}
    value=${change#*=}
    [ "$(grep -c "^\.param $name = " "$work/circuit.cir")" = 1 ] || die "no .param $name in $netlist"
    sed -i "s/^\.param $name = .*/.param $name = $value/" "$work/circuit.cir"
  done
  # The results come on standard output alone: ngspice's notes on standard error would otherwise
  # land in the middle of a result line.
  (cd "$work" && "$ngspice" -b circuit.cir >out.txt 2>err.txt) ||
    die "ngspice failed: $(cat "$work/err.txt")"
  # ngspice goes on after errors in its control script; a result it could not compute is no pass.
  if grep -qiE '^error|error:' "$work/out.txt" "$work/err.txt"; then
    die "ngspice reported errors: $(grep -hiE '^error|error:' "$work/out.txt" "$work/err.txt" | head -5)"
  fi
  grep '^result ' "$work/out.txt" || die "no results from $netlist"
}

# Checks result lines on standard input against the limits; prints every value with its verdict.
check() {
  awk -v limits="$limits" '
    BEGIN {
      n = split(limits, lines, "\n")
      rows = 0
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^[ \t]*(#|$)/) continue
        split(lines[i], f, " ")
        rows++
        where[rows] = f[1]; control[rows] = f[2]; quantity[rows] = f[3]
        low[rows] = f[4]; high[rows] = f[5]; used[rows] = 0
      }
      failed = 0
    }
    function matches(r, w, c, q,    pattern) {
      if (where[r] == "level") { if (w != "steady" && w !~ /^step[0-9]+$/) return 0 }
      else if (where[r] != "any" && where[r] != w) return 0
      if (control[r] != "any" && control[r] != c) return 0
      pattern = quantity[r]
      if (pattern ~ /\*$/) return index(q, substr(pattern, 1, length(pattern) - 1)) == 1
      return pattern == q
    }
    $1 == "result" && (NF != 5 || $5 !~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/) {
      printf "FAIL garbled result line: %s\n", $0; failed = 1; next
    }
    $1 == "result" {
      w = $2; c = $3; q = $4; v = $5 + 0; covered = 0
      # Each steady state and each step reports as many results as the first of its kind (only
      # the undriven state reports fewer): a result lost on the way shows here.
      kind = w ~ /^step[0-9]+$/ ? "step" : w
      if (!((w, c) in count)) { kinds[kind, ++states[kind]] = w SUBSEP c }
      count[w, c]++
      for (r = 1; r <= rows; r++) {
        if (!matches(r, w, c, q)) continue
        covered = 1; used[r] = 1
        bad = (low[r] != "-" && v < low[r] + 0) || (high[r] != "-" && v > high[r] + 0)
        printf "%s %s %s %s = %g (limits %s..%s)\n", bad ? "FAIL" : "ok  ", w, c, q, v, low[r], high[r]
        if (bad) failed = 1
      }
      if (!covered) { printf "FAIL %s %s %s = %g has no limit\n", w, c, q, v; failed = 1 }
    }
    END {
      for (kind in states) {
        for (i = 2; i <= states[kind]; i++) {
          first = kinds[kind, 1]; this = kinds[kind, i]
          split(first, a, SUBSEP); split(this, b, SUBSEP)
          if (count[this] != count[first] && b[2] != "undriven" && a[2] != "undriven") {
            printf "FAIL %s %s has %d results, %s %s has %d\n", b[1], b[2], count[this], a[1], a[2], count[first]
            failed = 1
          }
        }
      }
      for (r = 1; r <= rows; r++)
        if (!used[r]) { printf "FAIL no result for %s %s %s\n", where[r], control[r], quantity[r]; failed = 1 }
      exit failed
    }'
}

if [ "${1-}" = --faults ]; then
  [ $# = 2 ] || die "usage: $0 --faults NETLIST"
  netlist=$2
  status=0
  while read -r change check_where check_control check_quantity what; do
    case $change in '' | '#'*) continue ;; esac
    expected="FAIL $check_where $check_control $check_quantity "
    if report=$(simulate "$netlist" "$change" | check); then
      echo "not caught: $change ($what)"
      status=1
    elif ! grep -qF "$expected" <<<"$report"; then
      echo "caught for another reason: $change ($what); expected ${expected% }:"
      grep '^FAIL' <<<"$report"
      status=1
    else
      echo "caught: $change ($what)"
    fi
  done <<<"$faults"
  exit "$status"
fi

[ $# -ge 1 ] || die "usage: $0 NETLIST [NAME=VALUE ...]"
simulate "$@" | check
