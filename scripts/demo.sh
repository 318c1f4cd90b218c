#!/usr/bin/env bash
# Prepares a demo configuration that uses the mock source, imports the demo events, then
# starts the companion server on it. Usage: demo.sh BINARY FOLDER [PORT]
set -euo pipefail
binary=$(realpath "$1")
demo=$2
port=${3:-8765}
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
"$binary" --config "$config" import-mock
echo "Open http://127.0.0.1:$port/ in a browser (Ctrl+C stops the server)."
exec "$binary" --config "$config" companion --host 127.0.0.1 --port "$port"
