#!/usr/bin/env bash
# Compares a built library (or a second baseline) with a stored ABI baseline:
# refuses a change that breaks programs built against the baseline
# (abidiff's bit 8, e.g. a function gone), lets additions and other changes
# abidiff deems compatible pass, with its report.
#   check_abi.sh BASELINE LIBRARY
set -uo pipefail
baseline=$1
library=$2
if ! command -v abidiff > /dev/null; then
    echo "abidiff not found: install abigail-tools (scripts/deps.sh)"
    exit 1
fi
report=$(abidiff "$baseline" "$library")
rc=$?
if ((rc & 3)); then
    echo "abidiff could not compare $baseline with $library (status $rc):"
    echo "$report"
    exit 1
fi
if ((rc & 8)); then
    echo "incompatible ABI change against $baseline:"
    echo "$report"
    exit 1
fi
if ((rc & 4)); then
    echo "compatible ABI change against $baseline (the abi-baseline target takes it in):"
    echo "$report"
fi
echo "ABI of $(basename "$library") compatible with $(basename "$baseline")"
