"""Measurements of the browser console (not a test: it asserts nothing). Prints the key's
round trip from the page to the door's echo on the page (p50, p99), the CPU of
`ringtool console --web` with one browser during a page, the song's bandwidth per browser,
and the page's memory over a chat of CHAT_S seconds.
    BELLRING_BUILD_DIR=build python3 tests/web/measure.py [CHAT_S]"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher  # noqa: E402

CHAT_S = float(sys.argv[1]) if len(sys.argv) > 1 else 120.0


def main():
    r = launcher.Rig()
    try:
        r.start_console()
        r.start_door()
        r.open_page()
        r.js("document.getElementById('sound').click()")
        r.wait_page("document.getElementById('sound').textContent === 'Sound on'", "sound")
        r.js("""window.binBytes = 0;
                bellring.state.ws.addEventListener('message', (e) => {
                    if (typeof e.data !== 'string') window.binBytes += e.data.byteLength; });""")
        time.sleep(0.3)
        r.page()
        r.wait_page("bellring.firstSound", "the song")
        cpu0, b0, t0 = r.console.cpu_seconds(), r.js("return window.binBytes"), time.monotonic()
        time.sleep(10)
        cpu1, b1, t1 = r.console.cpu_seconds(), r.js("return window.binBytes"), time.monotonic()
        print("CPU of ringtool console --web during a page, one browser: %.1f %% of a core"
              % (100 * (cpu1 - cpu0) / (t1 - t0)))
        print("song to one browser: %.1f KB/s (%.0f kbit/s)"
              % ((b1 - b0) / (t1 - t0) / 1000, (b1 - b0) * 8 / (t1 - t0) / 1000))

        r.js("document.getElementById('k-chat').click()")
        r.door.wait_remote(b"The SysOp is here")
        time.sleep(0.5)
        # Each key sent from the page, timed until the door's echo of it reaches the page.
        times = r.driver.execute_async_script("""
            const done = arguments[arguments.length - 1], ws = bellring.state.ws, out = [];
            let t0 = 0, want = '';
            const keys = 'abcdefghijklmnopqrstuvwxyz';
            function next() {
                if (out.length >= 300) { ws.removeEventListener('message', on); done(out); return; }
                want = keys[out.length % 26];
                if (out.length % 60 === 59) want = '\\r';
                t0 = performance.now();
                ws.send('k' + want);
            }
            function on(e) {
                if (typeof e.data !== 'string') return;
                const m = JSON.parse(e.data);
                if (m.t === 'screen' && m.d.includes(want === '\\r' ? '\\n' : want)) {
                    out.push(performance.now() - t0);
                    setTimeout(next, 5);
                }
            }
            ws.addEventListener('message', on);
            next();""")
        times.sort()
        print("key from the page to the door's echo on the page, %d keys: p50 %.2f ms, p99 %.2f ms"
              % (len(times), times[len(times) // 2], times[int(len(times) * 0.99)]))

        def heap():
            m = {x["name"]: x["value"] for x in
                 r.driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
            return m["JSHeapUsedSize"] / 1e6, m.get("Nodes", 0)

        r.driver.execute_cdp_cmd("Performance.enable", {})
        r.driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
        h0 = heap()
        end = time.monotonic() + CHAT_S
        n = 0
        while time.monotonic() < end:
            r.door.type(b"the caller types a line of chat, number %d\r" % n)
            r.js("bellring.state.ws.send('kand the sysop answers it\\r')")
            n += 1
            time.sleep(0.1)
            r.door.pump()
        r.driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
        h1 = heap()
        print("page memory over %.0f s of chat (%d lines each way): JS heap %.1f MB -> %.1f MB, "
              "DOM nodes %d -> %d" % (CHAT_S, n, h0[0], h1[0], h0[1], h1[1]))
    finally:
        r.close()


if __name__ == "__main__":
    main()
