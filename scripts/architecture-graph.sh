#!/usr/bin/env bash
# Regenerates docs/architecture.svg: the program's CMake targets and which links which, drawn by
# graphviz from CMake's own --graphviz output (Debian libraries, tests and benchmarks left out).
# Needs cmake and graphviz's dot (apt-get install graphviz); configures into build-graph/.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v dot > /dev/null || { echo "architecture-graph: needs graphviz's dot (apt-get install graphviz)" >&2; exit 1; }
out=build-graph
mkdir -p "$out"
# Read by cmake --graphviz from the build tree: only the project's own targets, one graph.
cat > "$out/CMakeGraphVizOptions.cmake" <<'OPTIONS'
set(GRAPHVIZ_GRAPH_NAME "hushwave")
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "::" "^hushwave_bin2c$" "^Threads" "^ZLIB")
OPTIONS
cmake -S . -B "$out" -DHUSHWAVE_BUILD_TESTS=OFF -DHUSHWAVE_BUILD_BENCH=OFF -DHUSHWAVE_BUILD_DEV_TOOLS=OFF \
    --graphviz="$out/targets.dot" > "$out/configure.log"
# Left to right reads as the dependency order: the program on the left, the executor on the right.
sed 's/^digraph "hushwave" {/digraph "hushwave" {\n    rankdir = "LR";/' "$out/targets.dot" > "$out/hushwave.dot"
dot -Tsvg "$out/hushwave.dot" -o docs/architecture.svg
echo "docs/architecture.svg written"
