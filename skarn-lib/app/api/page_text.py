"""Opens a page in headless Chromium and waits (bounded) until the text of
its element #out matches a pattern; prints that text, or the last text seen
and exits 1. Real time passes while it waits, so a page can follow a live
WebSocket stream.
Usage: page_text.py BROWSER PROFILE_DIR URL PATTERN [SECONDS]"""
import asyncio, json, os, re, subprocess, sys, time, urllib.request
import websockets


async def follow(port, pattern, seconds):
    deadline = time.monotonic() + seconds
    targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
    page = next(t for t in targets if t["type"] == "page")
    async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as cdp:
        text, n = "", 0
        while time.monotonic() < deadline:
            n += 1
            await cdp.send(json.dumps({"id": n, "method": "Runtime.evaluate", "params": {
                "expression": "(document.getElementById('out') || {}).textContent || ''", "returnByValue": True}}))
            while True:
                reply = json.loads(await cdp.recv())
                if reply.get("id") == n:
                    break
            text = reply.get("result", {}).get("result", {}).get("value", "")
            if re.search(pattern, text):
                return text, True
            await asyncio.sleep(0.1)
        return text, False


def main():
    browser, profile, url, pattern = sys.argv[1:5]
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 10
    chrome = subprocess.Popen([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                               "--no-first-run", f"--user-data-dir={profile}", "--remote-debugging-port=0", url],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(600):  # a loaded machine starts the browser slowly
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        port = open(port_file).read().split()[0]
        text, ok = asyncio.run(follow(port, pattern, seconds))
        print(text)
        sys.exit(0 if ok else 1)
    finally:
        chrome.kill()
        chrome.wait()


main()
