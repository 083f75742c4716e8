# Drives the companion on GNOME Shell (see gnome_desktop.sh) through the
# accessibility tree and reads the screen through screenshots: the window's
# presence is the share of the screen it covers, as Wayland tells a client
# nothing of other windows.
import os
import subprocess
import sys
import time

import pyatspi

PROGRAM = os.environ["QC_GNOME_PROGRAM"]
SHOTS = os.environ["QC_GNOME_SHOTS"]
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what, flush=True)
    if not ok:
        failures.append(what)


def app():
    for a in pyatspi.Registry.getDesktop(0):
        if a is not None and a.name == "quillory-companion":
            return a
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    for i in range(node.childCount):
        try:
            yield from walk(node.getChildAtIndex(i), depth + 1)
        except Exception:
            pass


def text_of(node):
    try:
        return node.queryText().getText(0, -1)
    except Exception:
        return ""


def page_text():
    return "\n".join(n.name + " " + text_of(n) for n in walk(app()))


def find(role, name):
    for n in walk(app()):
        try:
            if n.getRoleName() == role and n.name == name:
                return n
        except Exception:
            pass
    return None


def wait(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.5)
    return predicate()


def press(role, name, seconds=60):
    def act():
        n = find(role, name)
        if n is None:
            return False
        n.queryAction().doAction(0)
        return True

    return wait(act, seconds)


def shell_property(*args):
    return subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell", "--method", *args],
        capture_output=True,
        text=True,
    ).stdout


# The headless shell shows the overview once it has started, where minimised
# windows show too: left for the desktop itself, once it stays left.
def leave_overview():
    shell_property("org.freedesktop.DBus.Properties.Set", "org.gnome.Shell", "OverviewActive", "<false>")
    time.sleep(1)
    return "false" in shell_property("org.freedesktop.DBus.Properties.Get", "org.gnome.Shell", "OverviewActive")


def screenshot(name):
    path = os.path.join(SHOTS, f"gnome-{name}.png")
    subprocess.run(["gnome-screenshot", "-f", path], check=False)
    return path


BACKGROUND = ""


# The share of the screen in the desktop's background colour.
def background_share(name):
    global BACKGROUND
    if not BACKGROUND:
        # The desktop's colour: the screen's bottom-right corner, which the
        # window the shell places first at the top left does not reach.
        BACKGROUND = subprocess.run(["convert", screenshot("corner"), "-format", "%[pixel:p{1270,790}]", "info:"], capture_output=True, text=True).stdout
    share = subprocess.run(
        ["convert", screenshot(name), "-fill", "black", "+opaque", BACKGROUND, "-fill", "white", "-opaque", BACKGROUND, "-colorspace", "gray", "-format", "%[fx:mean]", "info:"],
        capture_output=True,
        text=True,
    ).stdout
    try:
        value = float(share)
    except ValueError:
        value = -1.0
    print(f"background share of {name}: {value:.2f}", flush=True)
    return value


owner = subprocess.run(
    ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"],
    capture_output=True,
    text=True,
).stdout
check("false" in owner, "no StatusNotifierWatcher on the stock desktop's bus")

companion = subprocess.Popen([PROGRAM], stdout=open(os.path.join(SHOTS, "gnome-companion.log"), "w"), stderr=subprocess.STDOUT)
check(wait(lambda: app() is not None and find("push button", "Sign in with Quillory") is not None, 90), "the main window shows the signed-out page")
check(wait(leave_overview, 30), "the overview is left")
# The window covers about a third of the screen.
check(wait(lambda: background_share("started") < 0.8, 20), "the main window is on the screen")
# The window's own close button, in its title bar (drawn by the program on Wayland).
check(press("push button", "Close"), "the title bar's close button is pressed")
check(wait(lambda: "Quillory is still watching" in page_text(), 30), "the first close shows the notice")
check("menu bar" not in page_text().lower(), "no text mentions a menu bar")
check(press("push button", "Keep watching in the background", 10), "the notice offers to keep watching in the background")
check(wait(lambda: background_share("kept") > 0.85, 20), "keep watching takes the window off the screen")
check(companion.poll() is None, "the companion runs on")
again = subprocess.run([PROGRAM], timeout=60)
check(again.returncode == 0, "a second start hands over and ends")
check(wait(lambda: background_share("started-again") < 0.8, 20), "the second start shows the window again")
check(press("push button", "Settings"), "Settings opens")
check(wait(lambda: "AppIndicator and KStatusNotifierItem Support" in page_text(), 20), "Settings says how to get the tray on GNOME")
text = page_text()
check("menu bar" not in text.lower() and "Bring back the mini window" not in text, "Settings promises no tray menu")
check("Show a small status window" in text, "the mini window's switch promises no place on Wayland")
check(press("push button", "Quit Quillory", 10), "Settings offers Quit Quillory")
try:
    check(companion.wait(20) == 0, "Quit Quillory ends the companion cleanly")
except subprocess.TimeoutExpired:
    check(False, "Quit Quillory ends the companion")
    companion.kill()
sys.exit(1 if failures else 0)
