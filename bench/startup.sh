#!/usr/bin/env bash
# Start-up cost of one quillgate run against a plain C program doing the same job
# (bench/reference.c), built with the same compiler and the same hardening flags: instructions
# counted by valgrind's callgrind and peak resident memory from /usr/bin/time (the median of 11
# runs), each as a ratio to the C figure. Two pairs: the installed quillgate against the C
# program linked -pie, and the static quillgate against the C program linked -static-pie.
# Builds and installs a Release quillgate in a scratch folder first. Exits 1 when an
# instruction ratio is over its goal (1.25 installed, 1.20 static); memory is printed only.
#
# Usage: bench/startup.sh [CMAKE_ARGS...]   (CXX and CC pick the compilers; g++ and gcc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CXX=${CXX:-g++}
CC=${CC:-gcc}

cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_COMPILER="$CXX" -DQUILLGATE_PORTABLE=ON "$@" >/dev/null
cmake --build "$work/build" --parallel 4 >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
host=$(sed -n 's/^QUILLGATE_PROVIDER_HOST:STRING=//p' "$work/build/CMakeCache.txt")
hardening=(-fPIE -fstack-protector-strong -fstack-clash-protection -fcf-protection
  -D_FORTIFY_SOURCE=3 -Wl,-z,relro -Wl,-z,now)
reference() { "$CC" -O3 "${hardening[@]}" -DPROVIDER_HOST="\"$host\"" "$@" "$root/bench/reference.c"; }
reference -pie -o "$work/reference"
reference -static-pie -o "$work/reference-static"

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
peak_kb() {  # median of eleven runs: where the kernel places the mappings varies it a little
  for _ in $(seq 11); do /usr/bin/time -f %M "$1" 2>&1 >/dev/null; done | sort -n | sed -n 6p
}

status=0
compare() {  # compare TITLE QUILLGATE REFERENCE GOAL
  local qi ci qm cm
  qi=$(instructions "$2") ci=$(instructions "$3")
  qm=$(peak_kb "$2") cm=$(peak_kb "$3")
  printf '%s\n%-28s %12s %12s %7s\n' "$1" "" quillgate "plain C" ratio
  awk -v qi="$qi" -v ci="$ci" -v qm="$qm" -v cm="$cm" -v goal="$4" 'BEGIN {
    ri = qi / ci; rm = qm / cm
    printf "%-28s %12d %12d %7.2f\n", "instructions (callgrind)", qi, ci, ri
    printf "%-28s %12d %12d %7.2f\n", "peak resident memory (KiB)", qm, cm, rm
    if (ri > goal) { printf "instructions over the goal of %.2f\n", goal; exit 1 }
  }' || status=1
}
compare "installed (-pie)" "$work/prefix/bin/quillgate" "$work/reference" 1.25
if [[ -x $work/build/static/quillgate ]]; then
  compare "static (-static-pie)" "$work/build/static/quillgate" "$work/reference-static" 1.20
fi
exit $status
