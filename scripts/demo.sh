#!/usr/bin/env bash
# Prepares a demo configuration that uses the mock source, then starts the watch loop on it.
set -euo pipefail
binary=$(realpath "$1")
demo=$2
mkdir -p "$demo"
config="$demo/bridge.config.json"
if [ ! -f "$config" ]; then
  "$binary" init --dir "$demo"
  python3 - "$config" <<'PY'
import json, sys
path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    doc = json.load(f)
doc["watch"]["source"] = "mock"
with open(path, "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False, indent=2)
    f.write("\n")
PY
fi
exec "$binary" --config "$config" watch
