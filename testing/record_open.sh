#!/bin/sh
# Stands in for the system opener in end-to-end tests: appends the one target it is given, as a
# line, to the file that VELDRO_RECORDED_OPENS names, and opens nothing.
[ -n "$VELDRO_RECORDED_OPENS" ] || exit 2
printf '%s\n' "$1" >>"$VELDRO_RECORDED_OPENS"
