#!/usr/bin/env bash
# The page's snapshot types against real snapshots: zezido_snapshot_types writes them as a typed
# module, and the TypeScript compiler (the page's own, from ui/node_modules) checks it.
# Usage: snapshot_types.sh <zezido_snapshot_types> <ui folder> <scratch folder>
set -euo pipefail
tool=$1
ui=$2
scratch=$3
mkdir -p "$scratch"
"$tool" "$scratch/snapshots.ts" "$ui/src" "$scratch"
cat > "$scratch/tsconfig.json" <<JSON
{
  "extends": "$ui/tsconfig.json",
  "compilerOptions": { "noEmit": true, "noUnusedLocals": false },
  "include": ["$scratch/snapshots.ts"]
}
JSON
"$ui/node_modules/.bin/tsc" -p "$scratch/tsconfig.json"
echo "the snapshots match the page's WorkspaceSnapshot"
