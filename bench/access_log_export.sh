#!/usr/bin/env bash
# The access log's CSV export of 100,000 events in headless Chromium against the
# same page reads from a plain client.
exec "$(dirname "$0")/chromium.sh" access_log_export.mjs "$@"
