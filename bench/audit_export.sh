#!/usr/bin/env bash
# The audit log screen's CSV export of 100,000 of 1,000,000 rows in headless
# Chromium against the same page requests from a plain client.
exec "$(dirname "$0")/chromium.sh" audit_export.mjs "$@"
