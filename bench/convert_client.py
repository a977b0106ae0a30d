#!/usr/bin/python3
# The timing half of compare_convert.sh: converts each input through a running Ravenhost (one
# converter object over D-Bus, kept for every run) and with the peer run directly, taking turns run
# by run after one warm-up round, and prints a Markdown table of the medians.
#   convert_client.py ADDRESS RUNS SCRATCH INPUT...
import os, shutil, statistics, subprocess, sys, time

import dbus

NAME = "org.ravenquill.Ravenhost"
IFACE = NAME + ".Iconverter"


def peer_command(source, out_dir, scratch):
    """The peer's own conversion of `source` into out_dir (its file name is the peer's choice)."""
    if source.endswith(".html"):
        chromium = "/usr/lib/chromium/chromium" if os.access("/usr/lib/chromium/chromium", os.X_OK) else "chromium"
        command = [chromium, "--headless", "--disable-gpu", "--no-pdf-header-footer",
                   "--user-data-dir=" + os.path.join(scratch, "peer-chromium"),
                   "--print-to-pdf=" + os.path.join(out_dir, "peer.pdf"), "file://" + source]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        return command
    return ["soffice", "--headless", "--convert-to", "pdf", "--outdir", out_dir, source]


def timed(action):
    start = time.perf_counter()
    ok = action()
    return (time.perf_counter() - start) * 1000 if ok else None


def main(address, runs, scratch, inputs):
    conn = dbus.bus.BusConnection(address)
    path = conn.call_blocking(NAME, "/org/ravenquill/Ravenhost", NAME + ".Activator", "CreateObject", "s",
                              ["Ravenhost.converter"])
    out_dir = os.path.join(scratch, "out")
    os.makedirs(out_dir, exist_ok=True)
    # The peers keep their profiles (made in the warm-up round) in a home of their own.
    env = dict(os.environ, HOME=os.path.join(scratch, "peer-home"))
    os.makedirs(env["HOME"], exist_ok=True)

    def ours(source):
        output = os.path.join(out_dir, "ours.pdf")
        result = conn.call_blocking(NAME, path, IFACE, "convert", "ssi", [source, output, 0], timeout=300)
        if result != 1:
            print("Ravenhost failed on %s: %s" % (source, conn.call_blocking(NAME, path, IFACE, "getErrorMessage",
                                                                          "", [])), file=sys.stderr)
        return result == 1

    def peer(source):
        done = subprocess.run(peer_command(source, out_dir, scratch), env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        return done.returncode == 0

    times = {source: ([], []) for source in inputs}
    for run in range(runs + 1):  # the first round warms up
        for source in inputs:
            for i, action in enumerate((ours, peer)):
                took = timed(lambda: action(source))
                if took is None:
                    sys.exit("failed: " + ("Ravenhost" if i == 0 else "peer") + " on " + source)
                if run > 0:
                    times[source][i].append(took)
    print("| input | through Ravenhost ms | peer directly ms | ratio | difference ms |")
    print("|---|---:|---:|---:|---:|")
    for source in inputs:
        ours_ms, peer_ms = (statistics.median(x) for x in times[source])
        print("| %s | %.0f | %.0f | %.2f | %+.0f |" % (os.path.basename(source), ours_ms, peer_ms, ours_ms / peer_ms,
                                                     ours_ms - peer_ms))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:])
