#!/usr/bin/env bash
# Start-up cost of one quillgate run against a plain C program doing the same job
# (bench/reference.c): instructions counted by valgrind's callgrind and peak resident memory
# from /usr/bin/time, each as a ratio to the C figure. Builds and installs a Release quillgate
# in a scratch folder first. Exits 1 when a ratio is over the goal of 1.25.
#
# Usage: bench/startup.sh [CMAKE_ARGS...]   (CXX and CC pick the compilers; g++ and gcc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CXX=${CXX:-g++}
CC=${CC:-gcc}

cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_COMPILER="$CXX" "$@" >/dev/null
cmake --build "$work/build" --parallel >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
host=$(sed -n 's/^QUILLGATE_PROVIDER_HOST:STRING=//p' "$work/build/CMakeCache.txt")
"$CC" -O3 -DPROVIDER_HOST="\"$host\"" "$root/bench/reference.c" -o "$work/reference"

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
peak_kb() {  # median of eleven runs: where the kernel places the mappings varies it a little
  for _ in $(seq 11); do /usr/bin/time -f %M "$1" 2>&1 >/dev/null; done | sort -n | sed -n 6p
}

q=$work/prefix/bin/quillgate
c=$work/reference
qi=$(instructions "$q") ci=$(instructions "$c")
qm=$(peak_kb "$q") cm=$(peak_kb "$c")
printf '%-28s %12s %12s %7s\n' "" quillgate "plain C" ratio
awk -v qi="$qi" -v ci="$ci" -v qm="$qm" -v cm="$cm" 'BEGIN {
  ri = qi / ci; rm = qm / cm
  printf "%-28s %12d %12d %7.2f\n", "instructions (callgrind)", qi, ci, ri
  printf "%-28s %12d %12d %7.2f\n", "peak resident memory (KiB)", qm, cm, rm
  if (ri > 1.25 || rm > 1.25) { print "over the goal of 1.25"; exit 1 }
}'
