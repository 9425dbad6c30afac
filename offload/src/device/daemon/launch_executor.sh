#!/bin/sh
# launch_executor.sh <tag> <application name>
#
# Starts the executor of one tag. The daemon runs this script in the
# application's work directory; exec keeps the process id that the daemon
# wrote into the tag's pid file. The executor program lies in "bin" two
# levels above this script.
set -eu
if [ "$#" -ne 2 ]; then
    echo "usage: launch_executor.sh <tag> <application name>" >&2
    exit 1
fi
bin_dir=$(cd "$(dirname "$0")/../../bin" && pwd)
exec "$bin_dir/zok_executor" "$1"
