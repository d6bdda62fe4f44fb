#!/usr/bin/env bash
# Sets up, builds and starts the program from the folder that holds rsrc/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$(nproc)" --target tonarelle
exec ./build/tonarelle
