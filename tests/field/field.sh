#!/usr/bin/env bash
# The field bench: units on cellular-like links to the devcloud, in network namespaces.
#   tests/field/field.sh --profile outage --units 3 --duration 120 --outage 10
# Options are checked before anything is made (status 2 on a bad one); --probe only tells
# whether network namespaces can be made here (status 3 when not).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node tests/field/field.js "$@"
