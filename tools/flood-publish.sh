#!/usr/bin/env bash
# Attacks a running Tavlo's published endpoints the way a careless or hostile
# client would, and prints what it did to Tavlo. Not part of the test run: it
# takes about four minutes (FLOOD_HOLD=10 shortens the two long floods, and
# FLOOD_STEPS=6,7 runs only the steps named).
#
# Starts a copy of Tavlo (TAVLO_EXE, else the build's) under `ulimit -n 1024`,
# publishing on 127.0.0.1 and polling a small device of this script's own
# every 6 s, then:
#   1. a quiet stretch: descriptors, RSS and the times of its fetches;
#   2. 2000 idle connections from 127.0.0.2 held for 20 s, while /metrics is
#      scraped from 127.0.0.1 every second: Tavlo's descriptors (most at
#      once, against the quiet figure), RSS, the scrapes' times, cycles and
#      records made, and the longest gap between fetches;
#   3. 48 slowloris connections from 127.0.0.2 (a byte every 100 ms): the
#      slowest scrape from 127.0.0.1 meanwhile;
#   4. 1000 idle connections from 127.0.0.2 held 2 s, then closed: how long
#      the next scrape takes;
#   5. SIGTERM during a new flood of 2000: how long until Tavlo has ended
#      (Tavlo is started again for the steps after it);
#   6. 300 idle connections from 100 addresses (127.0.0.2..127.0.0.101, three
#      each), each opened again as soon as Tavlo closes it, held 60 s, while
#      /metrics is scraped from 127.0.0.1 every second with a 10 s limit:
#      scrapes answered and the slowest, fetch gaps, records made, the refused
#      count Tavlo publishes and what its error log says about the flood;
#   7. 8 idle connections from 127.0.0.1 itself, opened again as soon as
#      closed, held 30 s, while 127.0.0.1 scrapes every half second.
# Without a display Tavlo runs on Qt's offscreen platform.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVLO_BUILD_DIR:-$root/build}
exe=${TAVLO_EXE:-$build/tavlo}
[ -x "$exe" ] || { echo "flood-publish: no Tavlo at $exe; build it first (tools/build.sh)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "flood-publish: needs python3" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tavlo" "$tmp/work"
cp "$exe" "$tmp/tavlo/tavlo"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
# The flood's own sockets need room.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

python3 - "$tmp" <<'EOF'
import http.server, os, re, signal, socket, subprocess, sys, threading, time

tmp = sys.argv[1]
steps = set(int(x) for x in os.environ.get("FLOOD_STEPS", "1,2,3,4,5,6,7").split(","))
hold = float(os.environ.get("FLOOD_HOLD", "60"))

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

PAGE = (b"<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001-->\r\n"
        b"ABCD0123-22157,021.47,065.20\r\n</html>\r\n")
fetches = []

class Device(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        fetches.append(time.monotonic())
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)
    def log_message(self, *a):
        pass

device = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Device)
threading.Thread(target=device.serve_forever, daemon=True).start()
port = free_port()
with open(f"{tmp}/tavlo/Tavloini.txt", "w", newline="") as f:
    f.write(f"[MainElements]\r\nIPAddr=127.0.0.1:{device.server_address[1]}\r\nPage=index.htm\r\n"
            f"HowOftenCrudeControl=1\r\n\r\n[Publish]\r\nPort={port}\r\nBind=127.0.0.1\r\n")

def start():
    return subprocess.Popen(["bash", "-c", f"ulimit -n 1024 && exec {tmp}/tavlo/tavlo"], cwd=f"{tmp}/work",
                            stdout=subprocess.DEVNULL, stderr=open(f"{tmp}/tavlo.log", "a"))

def fds(pid):
    try: return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError: return -1

def rss_kb(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"): return int(line.split()[1])
    except OSError: pass
    return -1

def scrape(timeout=15):
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.settimeout(timeout)
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        while True:
            b = s.recv(65536)
            if not b: break
            got += b
        s.close()
    except OSError:
        got = b""
    ok = got.startswith(b"HTTP/1.1 200")
    return ok, time.monotonic() - t0, got.decode("latin-1")

def metric(text, name):
    m = re.search(r"^" + name + r" (\S+)$", text, re.M)
    return float(m.group(1)) if m else float("nan")

def connect_from(addr="127.0.0.2"):
    s = socket.socket(); s.setblocking(False)
    try: s.bind((addr, 0))
    except OSError: pass
    try: s.connect(("127.0.0.1", port))
    except BlockingIOError: pass
    except OSError: pass
    return s

class Sampler:
    """Tavlo's descriptors and RSS every 100 ms."""
    def __init__(self, pid):
        self.pid, self.stop, self.fds, self.rss = pid, False, [], []
        self.t = threading.Thread(target=self.run); self.t.start()
    def run(self):
        while not self.stop:
            self.fds.append(fds(self.pid)); self.rss.append(rss_kb(self.pid)); time.sleep(0.1)
    def end(self):
        self.stop = True; self.t.join(); return self

def gap(since, until):
    f = [t for t in fetches if since <= t <= until]
    return max((b - a for a, b in zip(f, f[1:])), default=float("nan"))

tavlo = start()
for _ in range(100):
    if scrape(1)[0]: break
    time.sleep(0.2)
else:
    sys.exit("flood-publish: Tavlo did not start publishing")
pid = tavlo.pid
# bash exec'd into Tavlo, so the pid is Tavlo's
print(f"flood-publish: Tavlo pid {pid} publishing on 127.0.0.1:{port}, descriptor limit "
      f"{open(f'/proc/{pid}/limits').read().split('Max open files')[1].split()[0:2]}")

# 1. quiet
q0 = time.monotonic(); quiet = Sampler(pid)
time.sleep(20 if steps & {1, 2} else 1)
quiet.end(); q1 = time.monotonic()
if 1 in steps: print(f"quiet 20 s: descriptors {min(quiet.fds)}..{max(quiet.fds)}, RSS {max(quiet.rss)} kB, "
      f"longest gap between fetches {gap(q0, q1):.2f} s")

# 2. 2000 idle connections held 20 s
def step2():
    _, _, before = scrape()
    samp = Sampler(pid); f0 = time.monotonic()
    held = [connect_from() for _ in range(2000)]
    times, failed = [], 0
    while time.monotonic() - f0 < 20:
        ok, took, _ = scrape()
        times.append(took); failed += not ok
        time.sleep(max(0, 1 - took))
    for s in held: s.close()
    f1 = time.monotonic(); samp.end()
    _, _, after = scrape()
    cycles = metric(after, "tavlo_cycles_total") - metric(before, "tavlo_cycles_total")
    print(f"2000 idle for 20 s: descriptors at most {max(samp.fds)} (quiet {max(quiet.fds)}), "
          f"RSS at most {max(samp.rss)} kB (quiet {max(quiet.rss)}); scrapes {len(times)}, failed {failed}, "
          f"slowest {max(times):.3f} s; cycles {cycles:.0f}, records made {made(after) - made(before):.0f}, "
          f"errors {metric(after, 'tavlo_errors_total') - metric(before, 'tavlo_errors_total'):.0f}; "
          f"longest gap between fetches {gap(f0, f1):.2f} s; alive {tavlo.poll() is None}")
    time.sleep(3)

made = lambda t: metric(t, "tavlo_records_logged_total") + metric(t, "tavlo_records_pending")

# 3. slowloris
def step3():
    stop = False
    def loris():
        s = connect_from(); s.setblocking(True)
        head = b"GET /metrics HTTP/1.1\r\nX-Slow: " + b"a" * 10000
        for i in range(len(head)):
            if stop: break
            try: s.send(head[i:i + 1])
            except OSError: break
            time.sleep(0.1)
        s.close()
    lorises = [threading.Thread(target=loris) for _ in range(48)]
    samp = Sampler(pid)
    for t in lorises: t.start()
    time.sleep(0.5)
    times, failed = [], 0
    for _ in range(8):
        ok, took, _ = scrape(); times.append(took); failed += not ok; time.sleep(1)
    stop = True
    for t in lorises: t.join()
    samp.end()
    print(f"48 slowloris: scrapes {len(times)}, failed {failed}, slowest {max(times):.3f} s; "
          f"descriptors at most {max(samp.fds)}, RSS at most {max(samp.rss)} kB")
    time.sleep(3)

# 4. 1000 idle for 2 s, then gone
def step4():
    held = [connect_from() for _ in range(1000)]
    time.sleep(2)
    for s in held: s.close()
    ok, took, _ = scrape(200)
    print(f"after 1000 idle closed: next scrape {'answered' if ok else 'FAILED'} in {took:.3f} s")

# 5. SIGTERM during a flood
def step5():
    global tavlo, pid
    held = [connect_from() for _ in range(2000)]
    time.sleep(2)
    t0 = time.monotonic()
    tavlo.send_signal(signal.SIGTERM)
    try:
        tavlo.wait(10); print(f"SIGTERM during a flood of 2000: ended in {time.monotonic() - t0:.3f} s")
    except subprocess.TimeoutExpired:
        print("SIGTERM during a flood of 2000: still running after 10 s; killed")
        tavlo.kill(); tavlo.wait()
    for s in held: s.close()
    if steps & {6, 7}:
        tavlo = start(); pid = tavlo.pid
        for _ in range(100):
            if scrape(1)[0]: break
            time.sleep(0.2)

class Holder:
    """Idle connections from the given addresses, each opened again as soon as
    Tavlo closes it: an attacker who keeps his places."""
    def __init__(self, addresses):
        self.addresses, self.stop, self.reopened = addresses, False, 0
        self.t = threading.Thread(target=self.run); self.t.start()
    def run(self):
        import selectors
        sel = selectors.DefaultSelector()
        for a in self.addresses: sel.register(connect_from(a), selectors.EVENT_READ, a)
        while not self.stop:
            for key, _ in sel.select(0.1):
                try: gone = key.fileobj.recv(4096) == b""
                except BlockingIOError: gone = False
                except OSError: gone = True
                if gone:
                    sel.unregister(key.fileobj); key.fileobj.close()
                    sel.register(connect_from(key.data), selectors.EVENT_READ, key.data)
                    self.reopened += 1
        for key in list(sel.get_map().values()): key.fileobj.close()
    def end(self):
        self.stop = True; self.t.join(); return self

def errlog():
    for path in (f"{tmp}/work/ErrLgTavlo.txt", f"{tmp}/tavlo/ErrLgTavlo.txt"):
        try: return open(path, encoding="latin-1").read()
        except OSError: pass
    return ""

def flood_while_scraping(addresses, seconds, every, label):
    _, _, before = scrape()
    log0 = len(errlog())
    samp = Sampler(pid); f0 = time.monotonic()
    holder = Holder(addresses)
    time.sleep(0.5)
    times, failed = [], 0
    while time.monotonic() - f0 < seconds:
        ok, took, _ = scrape(10)
        times.append(took); failed += not ok
        time.sleep(max(0, every - took))
    holder.end(); f1 = time.monotonic(); samp.end()
    time.sleep(1)
    _, _, after = scrape()
    said = [l for l in errlog()[log0:].splitlines() if "ublish" in l]
    refused = metric(after, "tavlo_publish_connections_refused_total")
    print(f"{label}: scrapes {len(times)}, failed {failed}, slowest {max(times):.3f} s, "
          f"over 1 s {sum(t > 1 for t in times)}; flood connections closed by Tavlo and opened again "
          f"{holder.reopened}; descriptors at most {max(samp.fds)}; records made "
          f"{made(after) - made(before):.0f}, longest gap between fetches {gap(f0, f1):.2f} s; "
          f"tavlo_publish_connections_refused_total {refused:.0f}; error log lines about it {len(said)}"
          + (f": {said[0].strip()}" if said else ""))

def step6():
    spread = [f"127.0.0.{2 + i // 3}" for i in range(300)]
    flood_while_scraping(spread, hold, 1, f"300 idle from 100 addresses for {hold:.0f} s")
    time.sleep(3)

def step7():
    flood_while_scraping(["127.0.0.1"] * 8, hold / 2, 0.5, f"8 idle from the scraper's address for {hold / 2:.0f} s")

for n, step in ((2, step2), (3, step3), (4, step4), (5, step5), (6, step6), (7, step7)):
    if n in steps: step()
if tavlo.poll() is None:
    tavlo.terminate(); tavlo.wait()
device.shutdown()
EOF
