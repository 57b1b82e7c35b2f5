#!/usr/bin/env bash
set -euo pipefail

readonly VERSION="1.2.0"
export APP_HOME=/opt/app
LOG_LEVEL=info
declare -a ITEMS

build() {
  local target="$1"
  tmp=1
  echo "building $target"
}

function deploy {
  build release
}

DEBUG=1 deploy
