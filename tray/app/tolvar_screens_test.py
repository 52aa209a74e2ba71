#!/usr/bin/env python3
"""Tolvar beside the chart program on a real (virtual) desktop, with screenshots.

Runs under `xvfb-run -a` with `trayer` as the tray host: a local web server answers
/bin/search?p=N with a page naming patient N; chart-program shows real chart windows; a copy of
tolvar in a folder of its own (its Tolvar.ini points at the local server) shows its tray icon;
the web browser is registered in a temporary registry. Then:

  1. the tray icon is in the tray (tray.png), and a second tolvar ends at once with 0 and adds
     no second icon;
  2. a click on the icon opens the settings dialog with its texts (dialog.png);
  3. `load 1 N` on the chart program makes tolvar open the browser on patient N's page
     (browser.png, and the whole screen in desktop.png); the browser is minimised and restored
     with the chart window and goes when the patient is unloaded.

The screenshots stay in the artifacts folder given on the command line. Exit code 77 (skipped)
only when xvfb-run is not installed.

  tolvar_screens_test.py --bin BUILD/bin --artifacts BUILD/artifacts/tolvar
"""

import argparse
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
# Output files of the programs, shown when the test fails.
LOGS = []


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    for path in LOGS:
        try:
            with open(path) as f:
                print("--- %s:\n%s" % (os.path.basename(path), f.read()), file=sys.stderr)
        except OSError:
            pass
    sys.exit(1)


def wait_for(what, check, limit=20.0, step=0.1):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        result = check()
        if result:
            return result
        time.sleep(step)
    fail("timed out waiting for " + what)


def run(args, env=None, **kwargs):
    return subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kwargs)


def xdotool(*args):
    result = run(["xdotool"] + list(args))
    return result.stdout.split()


def visible_windows(name=None, wm_class=None):
    """Visible windows by title or by class (a regular expression)."""
    if name is not None:
        return xdotool("search", "--onlyvisible", "--name", name)
    return xdotool("search", "--onlyvisible", "--class", wm_class)


def tray_icons():
    """The tray icons of tolvar: the embedded windows named with its tooltip."""
    return visible_windows(name="^Tolvar Web Support$")


def window_name(window):
    result = run(["xprop", "-id", window, "WM_NAME"])
    # WM_NAME(UTF8_STRING) = "Tolvar"
    text = result.stdout.strip()
    return text.split("=", 1)[1].strip().strip('"') if "=" in text else ""


def geometry(window):
    out = run(["xdotool", "getwindowgeometry", "--shell", window]).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def screenshot(path):
    result = run(["import", "-window", "root", path])
    if result.returncode != 0:
        fail("import could not take a screenshot: " + result.stderr)


def image_checks(path, box, what):
    """More than one colour and some dark pixels (text) inside box (x, y, w, h)."""
    from PIL import Image
    with Image.open(path) as image:
        x, y, w, h = box
        part = image.convert("RGB").crop((x, y, x + w, y + h))
        colours = part.getcolors(maxcolors=1 << 20)
        if colours is None or len(colours) < 2:
            fail("%s: the area %s of %s is of one colour" % (what, box, path))
        dark = sum(count for count, (r, g, b) in colours if r + g + b < 200)
        return len(colours), dark, part


def window_picture(window, what, screen, kept, min_dark):
    """Checks that the window's area of the screenshot `screen` shows text (more than one
    colour, at least min_dark dark pixels) and keeps that area as `kept`. Returns the
    window's geometry, its number of colours and of dark pixels."""
    from PIL import Image
    box = geometry(window)
    x, y, w, h = box
    colours, dark, _ = image_checks(screen, box, what)
    if dark < min_dark:
        fail("the %s shows hardly any text (%d dark pixels)" % (what, dark))
    with Image.open(screen) as root:
        root.crop((x, y, x + w, y + h)).save(kept)
    return box, colours, dark


class PatientPages(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        from urllib.parse import urlparse, parse_qs
        url = urlparse(self.path)
        PatientPages.seen.append(self.path)
        if url.path != "/bin/search":
            self.send_error(404)
            return
        number = parse_qs(url.query).get("p", ["?"])[0]
        body = ("<html><head><title>Patient %s</title></head>"
                "<body style='font-family:sans-serif;background:#fff;color:#000'>"
                "<h1 style='font-size:40px'>Patient %s</h1>"
                "<p style='font-size:24px'>The page of patient number %s.</p>"
                "</body></html>" % (number, number, number)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def processes_with(env_entry):
    """The ids of the processes whose environment holds env_entry (ours, by our registry)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if env_entry.encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--patient", default="1001")
    options = parser.parse_args()

    if os.environ.get("QOR_UNDER_XVFB") != "1":
        xvfb_run = shutil.which("xvfb-run")
        if xvfb_run is None:
            print("SKIPPED: xvfb-run is not installed (package xvfb)")
            return SKIPPED
        env = dict(os.environ, QOR_UNDER_XVFB="1")
        return subprocess.call([xvfb_run, "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp",
                                sys.executable] + sys.argv, env=env)

    for tool in ("trayer", "xdotool", "xprop", "import"):
        if shutil.which(tool) is None:
            fail(tool + " is not installed")
    binary = os.path.abspath(options.bin)
    for program in ("tolvar", "chart-program", "web-browser", "regsvr", "libvxhlp.so"):
        if not os.path.exists(os.path.join(binary, program)):
            fail("%s is not built in %s" % (program, binary))
    artifacts = os.path.abspath(options.artifacts)
    os.makedirs(artifacts, exist_ok=True)
    for old in os.listdir(artifacts):
        if old.endswith(".png"):
            os.remove(os.path.join(artifacts, old))

    work = tempfile.mkdtemp(prefix="qor-screens-")
    env = dict(os.environ)
    env.update(QOR_RUNTIME_DIR=os.path.join(work, "runtime"),
               QOR_REGISTRY=os.path.join(work, "registry.ini"),
               XDG_CONFIG_HOME=os.path.join(work, "config"),
               QOR_BIN_DIR=binary)
    env.pop("QOR_BROWSER_RECORD", None)
    os.makedirs(env["XDG_CONFIG_HOME"])
    started = []
    server = None
    try:
        for library in ("libvxhlp.so", "web-browser"):
            result = run([os.path.join(binary, "regsvr"), os.path.join(binary, library)], env=env)
            if result.returncode != 0:
                fail("regsvr %s: %s%s" % (library, result.stdout, result.stderr))

        tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "32", "--SetDockType", "true",
                                 "--transparent", "false", "--tint", "0xdddddd"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(tray)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PatientPages)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/bin/search?p=" % server.server_address[1]

        app = os.path.join(work, "Tolvar app")
        os.makedirs(app)
        os.makedirs(os.path.join(work, "shared"))
        shutil.copy2(os.path.join(binary, "tolvar"), app)
        remote = os.path.join(work, "shared", "newPatients.csv")
        with open(os.path.join(app, "Tolvar.ini"), "w", newline="") as ini:
            ini.write("[Tolvar]\r\nURL=%s\r\nremoteCSVfile=%s\r\n"
                      "[InternetExplorer]\r\nleft=520\r\ntop=120\r\nwidth=720\r\nheight=520\r\n"
                      % (url, remote))

        chart = subprocess.Popen([os.path.join(binary, "chart-program"), "--windows", "1"],
                                 env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, bufsize=1)
        started.append(chart)
        ready = chart.stdout.readline()
        if not ready.startswith("ready"):
            fail("chart-program did not start: %r %s" % (ready, chart.stderr.read()))
        wait_for("the chart window", lambda: visible_windows(name="^KW832_VX_1"))

        LOGS.append(os.path.join(work, "tolvar.err"))
        tolvar_log = open(LOGS[-1], "w")
        tolvar = subprocess.Popen([os.path.join(app, "tolvar")], env=env, cwd="/",
                                  stdout=tolvar_log, stderr=tolvar_log)
        started.append(tolvar)

        # 1. The icon in the tray.
        tray_window = wait_for("trayer", lambda: visible_windows(wm_class="trayer"))[0]
        icons = wait_for("the tray icon of tolvar",
                         lambda: tray_icons(), limit=30)
        if len(icons) != 1:
            fail("expected one tray icon of tolvar, found %d" % len(icons))
        icon = icons[0]
        time.sleep(0.5)
        screenshot(os.path.join(work, "tray-root.png"))
        tx, ty, tw, th = geometry(tray_window)
        from PIL import Image
        with Image.open(os.path.join(work, "tray-root.png")) as root:
            root.crop((tx, ty, tx + tw, ty + th)).save(os.path.join(artifacts, "tray.png"))
        ix, iy, iw, ih = geometry(icon)
        colours, _, part = image_checks(os.path.join(work, "tray-root.png"), (ix, iy, iw, ih),
                                        "tray icon")
        # The normal picture is a blue tile.
        blue = sum(1 for (r, g, b) in part.getdata() if b > 150 and r < 100)
        if blue < iw * ih // 8:
            fail("the tray icon shows no blue tile (%d blue pixels of %d)" % (blue, iw * ih))
        print("tray icon: window %s at %d,%d %dx%d, %d colours" % (icon, ix, iy, iw, ih, colours))

        second = run([os.path.join(app, "tolvar")], env=env, cwd="/", timeout=15)
        if second.returncode != 0:
            fail("a second tolvar ended with %d: %s" % (second.returncode, second.stderr))
        time.sleep(1.0)
        icons_after = tray_icons()
        if len(icons_after) != 1:
            fail("after a second start there are %d tray icons of tolvar" % len(icons_after))
        print("second instance: exit code 0, still one tray icon")

        # 2. A click on the icon opens the settings dialog.
        xdotool("mousemove", str(ix + iw // 2), str(iy + ih // 2), "click", "1")
        dialogs = wait_for("the settings dialog", lambda: visible_windows(name="^Tolvar$"))
        dialog = dialogs[0]
        if window_name(dialog) != "Tolvar":
            fail("the dialog's title is %r" % window_name(dialog))
        time.sleep(0.8)
        screenshot(os.path.join(work, "dialog-root.png"))
        (dx, dy, dw, dh), colours, dark = window_picture(
            dialog, "settings dialog", os.path.join(work, "dialog-root.png"),
            os.path.join(artifacts, "dialog.png"), 200)
        if not os.path.exists(remote):
            fail("opening the dialog did not check (and create) the remote file " + remote)
        print("settings dialog: window %s %dx%d, %d colours, %d dark pixels"
              % (dialog, dw, dh, colours, dark))
        # OK hides it again (Return presses the default button; the keys are real key
        # presses to the window that has the input focus).
        xdotool("windowfocus", "--sync", dialog)
        xdotool("key", "Return")
        wait_for("the dialog to hide", lambda: not visible_windows(name="^Tolvar$"))

        # 3. The chart program loads a patient; tolvar shows the patient's page.
        patient = options.patient
        chart.stdin.write("load 1 %s\n" % patient)
        chart.stdin.flush()
        answer = chart.stdout.readline().strip()
        if answer != "ok load 1 %s" % patient:
            fail("chart-program answered %r" % answer)
        wait_for("the request for the patient's page",
                 lambda: "/bin/search?p=%s" % patient in PatientPages.seen, limit=30)
        browsers = wait_for("the browser window titled with the patient's page",
                            lambda: visible_windows(name="^Patient %s$" % patient), limit=30)
        browser = browsers[0]
        chart_title = window_name(visible_windows(name="^KW832_VX_1")[0])
        if not chart_title.startswith("KW832_VX_1 - "):
            fail("the chart window's title does not name the patient: %r" % chart_title)
        time.sleep(1.5)
        screenshot(os.path.join(artifacts, "desktop.png"))
        (bx, by, bw, bh), colours, dark = window_picture(
            browser, "browser window", os.path.join(artifacts, "desktop.png"),
            os.path.join(artifacts, "browser.png"), 300)
        print("browser: window %s %r at %d,%d %dx%d, %d colours, %d dark pixels"
              % (browser, window_name(browser), bx, by, bw, bh, colours, dark))
        print("chart window: %r" % chart_title)

        # The browser follows the chart window: minimised, restored, and gone with the patient.
        def command(line):
            chart.stdin.write(line + "\n")
            chart.stdin.flush()
            answer = chart.stdout.readline().strip()
            if answer != "ok " + line:
                fail("chart-program answered %r to %r" % (answer, line))

        def browser_shown():
            return browser in visible_windows(name="^Patient %s$" % patient)

        command("minimize 1")
        wait_for("the browser to be minimised with the chart window",
                 lambda: not browser_shown())
        command("restore 1")
        wait_for("the browser to come back with the chart window", browser_shown)
        command("unload 1")
        wait_for("the browser to close when the patient is unloaded",
                 lambda: not browser_shown())
        print("browser followed the chart window: minimised, restored, closed on unload")

        # The end: the dialog's Exit button (the focus opens on OK; Tab moves to Exit).
        xdotool("mousemove", str(ix + iw // 2), str(iy + ih // 2), "click", "3")
        dialog = wait_for("the settings dialog", lambda: visible_windows(name="^Tolvar$"))[0]
        time.sleep(0.5)
        xdotool("windowfocus", "--sync", dialog)
        xdotool("key", "Tab")
        time.sleep(0.2)
        xdotool("key", "space")
        try:
            code = tolvar.wait(timeout=20)
        except subprocess.TimeoutExpired:
            fail("tolvar did not end on its Exit button")
        if code != 0:
            fail("tolvar ended with %d" % code)
        if tray_icons():
            fail("the tray icon stayed after Exit")
        print("Exit button: tolvar ended with 0 and its tray icon is gone")
        chart.stdin.write("quit\n")
        chart.stdin.flush()
        chart.wait(timeout=20)
        print("screenshots in " + artifacts)
        return 0
    finally:
        for process in reversed(started):
            if process.poll() is None:
                process.kill()
                process.wait()
        # The browsers tolvar started (their windows keep them alive), by our registry.
        for pid in processes_with("QOR_REGISTRY=" + env["QOR_REGISTRY"]):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if server is not None:
            server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
