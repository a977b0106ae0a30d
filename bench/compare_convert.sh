#!/usr/bin/env bash
# Times conversions through a running Ravenhost against the peer run directly:
#   bench/compare_convert.sh BUILD_DIR [RUNS]     (default 5 runs)
# Inputs: a short HTML page, a 200-page HTML document, a page of 3,000 links, and the Office fixtures of the tests (.docx,
# .xlsx, .pptx). Ravenhost runs in a machine of its own (root, temporary folder, a private D-Bus
# daemon that starts it from the activation file /RegServer writes, the product printer installed);
# one client object converts every input with convert() over D-Bus. The peers: `chromium --headless
# --print-to-pdf` for HTML, `soffice --headless --convert-to pdf` for Office documents. Ravenhost and
# the peer take turns on each input, one warm-up round and then RUNS rounds; the table holds the
# medians of the wall-clock time. The machine is taken down at the end (Ravenhost, the bus, the
# scratch folder). Run it on a quiet machine (see `uptime`).
set -euo pipefail
build="$(cd "${1:?usage: bench/compare_convert.sh BUILD_DIR [RUNS]}" && pwd)"
runs="${2:-5}"
here="$(cd "$(dirname "$0")" && pwd)"
for program in bin/ravenhost bin/vanecaster tools/printer/rqprint tools/printer/rqpdfdriver tools/printer/rqviewer; do
  [ -x "$build/$program" ] || { echo "no $build/$program: ninja -C $build ravenhost vanecaster rqprint rqpdfdriver rqviewer" >&2; exit 1; }
done
command -v soffice > /dev/null || { echo "soffice is missing" >&2; exit 1; }

scratch="$(mktemp -d /tmp/rq-bench-convert.XXXXXX)"
bus_pid=""
cleanup() {
  if [ -n "$bus_pid" ]; then
    local server
    server="$(busctl --address="$address" status org.ravenquill.Ravenhost 2>/dev/null | sed -n 's/^PID=//p' || true)"
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    kill "$bus_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

export RAVENQUILL_ROOT="$scratch/root" TMPDIR="$scratch/tmp" XDG_DATA_HOME="$scratch/data"
export RAVENQUILL_DBUS_SERVICES_DIR="$scratch/services" RAVENQUILL_DIAG="$scratch/diag.log"
mkdir -p "$TMPDIR" "$XDG_DATA_HOME" "$RAVENQUILL_DBUS_SERVICES_DIR"
"$build/tools/printer/rqprint" --install > /dev/null
"$build/bin/ravenhost" /RegServer > /dev/null

# The inputs.
inputs="$scratch/inputs"
mkdir -p "$inputs"
printf '<html><head><title>Short</title></head><body><h1>A short page</h1><p>One paragraph of text.</p></body></html>\n' \
  > "$inputs/short.html"
{
  echo '<html><head><title>Long</title><style>section { page-break-after: always }</style></head><body>'
  for i in $(seq 1 200); do
    echo "<section><h2>Page $i</h2>"
    for j in 1 2 3 4 5 6; do echo "<p>Paragraph $j of page $i: the quick brown fox jumps over the lazy dog.</p>"; done
    echo "</section>"
  done
  echo '</body></html>'
} > "$inputs/long.html"
# A page of 3,000 links: the links pass reads every anchor before the print.
{
  echo '<html><head><title>Links</title></head><body><ul>'
  for i in $(seq 0 2999); do echo "<li><a href=\"https://example.org/item/$i\">Item $i</a></li>"; done
  echo '</ul></body></html>'
} > "$inputs/links.html"
fixtures="$here/../tests/pagereel/fixtures/office"
cp "$fixtures/letter.docx" "$fixtures/ledger.xlsx" "$fixtures/slides.pptx" "$inputs/"

config="$scratch/bus.conf"
cat > "$config" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <servicedir>$RAVENQUILL_DBUS_SERVICES_DIR</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
{ read -r address; read -r bus_pid; } < <(dbus-daemon --config-file="$config" --fork --nopidfile --print-address=1 \
  --print-pid=1)

echo "runs: $runs, $(nproc) CPUs, load: $(cut -d' ' -f1-3 /proc/loadavg); wall-clock medians"
echo
/usr/bin/python3 "$here/convert_client.py" "$address" "$runs" "$scratch" "$inputs/short.html" "$inputs/long.html" \
  "$inputs/links.html" "$inputs/letter.docx" "$inputs/ledger.xlsx" "$inputs/slides.pptx"
