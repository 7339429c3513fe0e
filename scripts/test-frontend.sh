#!/usr/bin/env bash
# Runs the front end's unit and end-to-end tests when its sources exist.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f frontend/package.json ]; then
  exit 0
fi
cd frontend
npm test
