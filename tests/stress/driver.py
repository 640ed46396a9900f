"""Runs the planned requests against the built host, a few hosts at a time, and reports."""
import argparse
import base64
import hashlib
import json
import os
import random
import re
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

from .common import (BROWSER_FRAME_LIMIT, CHUNK_DATA_LIMIT, DIAGNOSTIC_FILE, FRAME_TYPES, INSTALL_TEMP_PREFIXES, ORIGIN,
                     PROCESS_GRACE, TERMINAL, WATCHDOG, WATCHDOG_AFTER_ACTION, canonical, frame)
from .fakes import ALIVE, Plan, Servers, make_plans
from .checks import summarize

# ---------------------------------------------------------------- one request

@dataclass
class Record:
    plan: Plan
    frames: int = 0
    terminal: dict = None
    terminals: int = 0
    problems: list = field(default_factory=list)  # malformed frames, frames after the end
    started: float = 0.0
    terminal_at: float = None
    action_at: float = None   # when the cancel was sent or the input closed
    action: str = None        # what was done: "cancel", "close", or None when the reply came first
    action_wall: float = None  # the same moment on the wall clock, to compare with file times
    exited_at: float = None
    exit_code: object = None
    killed: bool = False      # stuck, stopped by the watchdog
    rebuilt: bool = False     # a program of the build changed while this request ran
    stderr: str = ""
    images: list = field(default_factory=list)
    diagnostics: list = field(default_factory=list)
    leftovers: list = field(default_factory=list)  # clean-up findings of this request's own files

    @property
    def outcome(self):
        if self.action == "close" and (self.terminal is None or self.terminal_at > self.action_at):
            return "closed"
        if self.terminal is None:
            return "no reply"
        if self.terminal["type"] == "result":
            return "result"
        code = self.terminal.get("errorCode", "?")
        return "cancelled" if code.endswith("_cancelled") else code


class Stress:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.host = os.path.join(self.build, "zarvelo_codex_bridge")
        self.scratch = tempfile.mkdtemp(prefix="zarvelo-stress-")
        self.tmp = os.path.join(self.scratch, "tmp")
        self.home = os.path.join(self.scratch, "home")
        self.local = os.path.join(self.scratch, "localappdata")
        self.codex_home = os.path.join(self.scratch, "codex-home")
        self.sessions = os.path.join(self.scratch, "doubao-sessions")
        self.requests = os.path.join(self.scratch, "req")
        for d in (self.tmp, self.home, self.local, self.codex_home, self.sessions, self.requests):
            os.makedirs(d)
        # The Codex CLI the hosts run: the fake, behind a line that notes each
        # start at once. The fake notes its run only after reading its input;
        # this tells a run that started and was stopped at once from one that
        # never started.
        self.codex = os.path.join(self.scratch, "bin", "codex")
        os.makedirs(os.path.dirname(self.codex))
        with open(self.codex, "w") as f:
            f.write('#!/bin/sh\necho "$*" >> "$FAKE_CODEX_RECORD.spawns"\n'
                    f'exec "{os.path.join(self.build, "fake_codex")}" "$@"\n')
        os.chmod(self.codex, 0o755)
        # A home that has been in use: earlier images the host walks past on
        # every look and must leave alone.
        self.old_images = set()
        day_ago = time.time() - 86400
        for n in range(args.home_images):
            rel = os.path.join("generated_images", f"old-{n // 10}", f"{n % 10}.png")
            path = os.path.join(self.codex_home, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n" + str(n).encode() * 20)
            os.utime(path, (day_ago, day_ago))
            self.old_images.add(rel)
        self.lock = threading.Lock()
        self.records = []
        self.finished = {}   # rid -> monotonic time its host was gone
        self.running = {}    # rid -> Popen
        self.leaks = {}      # (pid, start time) -> (rid, command line)
        self.stop = threading.Event()
        self.base_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "TMPDIR": self.tmp, "TMP": self.tmp, "TEMP": self.tmp,
            "HOME": self.home, "USERPROFILE": self.home, "LOCALAPPDATA": self.local,
            "CODEX_HOME": self.codex_home,
            "ZARVELO_CODEX_BIN": self.codex,
            "ZARVELO_DOUBAO_BIN": os.path.join(self.build, "fake_doubao"),
            "FAKE_DOUBAO_SESSIONS": self.sessions,
            "ZARVELO_CODEX_UPDATE_ALLOW_TEST_URL": "1",
            "ZARVELO_CODEX_HOST_MANIFEST_PATH": "",
            "ZARVELO_CODEX_IMAGE_DISCOVERY_TIMEOUT_SECONDS": "0.2",
            "ZARVELO_CODEX_LATE_IMAGE_DISCOVERY_TIMEOUT_SECONDS": "0.2",
            "HTTP_PROXY": "", "HTTPS_PROXY": "", "ALL_PROXY": "", "NO_PROXY": "",
            "http_proxy": "", "https_proxy": "", "all_proxy": "", "no_proxy": "",
        }

    # ------------------------------------------------ running

    def prepare(self, plan):
        d = os.path.join(self.requests, plan.rid)
        os.makedirs(os.path.join(d, "diagnostics"))
        env = dict(self.base_env)
        env["ZARVELO_CODEX_BRIDGE_DIAGNOSTIC_DIR"] = os.path.join(d, "diagnostics")
        env["ZARVELO_CODEX_INSTALL_ROOT"] = os.path.join(d, "install")
        scenario = os.path.join(d, "scenario.json")
        if plan.codex is not None:
            with open(scenario, "w") as f:
                json.dump({"commands": plan.codex}, f)
            env.update(FAKE_CODEX_SCENARIO=scenario, FAKE_CODEX_RECORD=os.path.join(d, "record.jsonl"))
        if plan.doubao is not None:
            with open(scenario, "w") as f:
                f.write(json.dumps({"commands": plan.doubao}).replace(ALIVE, os.path.join(d, "alive")))
            env.update(FAKE_DOUBAO_SCENARIO=scenario, FAKE_DOUBAO_RECORD=os.path.join(d, "record.jsonl"))
        if plan.install:
            install = os.path.join(d, "install")
            os.makedirs(install)
            with open(os.path.join(install, "old-host"), "w") as f:
                f.write("#!/bin/sh\n")
            if plan.install == "manifest":
                with open(os.path.join(install, "com.zarvelo.codex_bridge.json"), "w") as f:
                    json.dump({"name": "com.zarvelo.codex_bridge", "description": "stress", "type": "stdio",
                               "path": os.path.join(install, "old-host"), "allowed_origins": [ORIGIN]}, f)
        env.update(plan.env)
        return d, env

    def run(self, plan):
        d, env = self.prepare(plan)
        rec = Record(plan=plan)
        request = {"requestId": plan.rid, "operation": plan.op, "client": {"protocolVersion": 2}}
        if plan.payload is not None:
            request["payload"] = plan.payload
        wait_for_binaries(self.build)
        stamp = build_stamp(self.build)
        with open(os.path.join(d, "host.stderr"), "wb") as err:
            for attempt in range(60):
                rec.started = time.monotonic()
                try:
                    proc = subprocess.Popen([self.host, ORIGIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=err, env=env, cwd=d)
                    break
                except OSError:
                    # Replaced by a rebuild at this moment (missing, or busy being written).
                    if attempt == 59:
                        raise
                    time.sleep(5)
                    wait_for_binaries(self.build)
        with self.lock:
            self.running[plan.rid] = proc
        stdin_open = True

        def close_input():
            nonlocal stdin_open
            if stdin_open:
                stdin_open = False
                try:
                    proc.stdin.close()
                except OSError:
                    pass

        try:
            proc.stdin.write(frame(request))
            proc.stdin.flush()
        except OSError:
            rec.problems.append("the host did not take its request")
        fd = proc.stdout.fileno()
        os.set_blocking(fd, False)
        selector = selectors.DefaultSelector()
        selector.register(fd, selectors.EVENT_READ)
        buffer = bytearray()
        image = None
        act_at = rec.started + plan.delay if plan.mode != "none" else None
        watchdog = rec.started + WATCHDOG
        eof = False
        while not eof:
            now = time.monotonic()
            if act_at is not None and now >= act_at:
                act_at = None
                if rec.terminal is None:
                    rec.action, rec.action_at, rec.action_wall = plan.mode, time.monotonic(), time.time()
                    watchdog = min(watchdog, rec.action_at + WATCHDOG_AFTER_ACTION)
                    if plan.mode == "cancel":
                        try:
                            proc.stdin.write(frame({"requestId": plan.rid, "operation": "cancel"}))
                            proc.stdin.flush()
                        except OSError:
                            pass
                    else:
                        close_input()
            if now >= watchdog:
                rec.killed = True
                os.kill(proc.pid, signal.SIGKILL)
                break
            wait = watchdog - now
            if act_at is not None:
                wait = min(wait, act_at - now)
            if not selector.select(max(0.0, min(wait, 1.0))):
                continue
            try:
                data = os.read(fd, 1 << 20)
            except BlockingIOError:
                continue
            if not data:
                eof = True
            buffer += data
            while len(buffer) >= 4:
                (length,) = struct.unpack_from("<I", buffer)
                if len(buffer) < 4 + length:
                    break
                body = bytes(buffer[4:4 + length])
                del buffer[:4 + length]
                image = self.frame_seen(rec, body, length, image)
        selector.close()
        if buffer:
            rec.problems.append(f"a frame cut at the end of the output ({len(buffer)} bytes)")
        try:
            proc.wait(timeout=max(0.1, watchdog - time.monotonic()))
        except subprocess.TimeoutExpired:
            rec.killed = True
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        rec.exited_at = time.monotonic()
        rec.exit_code = proc.returncode
        rec.rebuilt = build_stamp(self.build) != stamp
        close_input()
        proc.stdout.close()
        with self.lock:
            self.running.pop(plan.rid, None)
            self.finished[plan.rid] = rec.exited_at
        with open(os.path.join(d, "host.stderr"), "rb") as f:
            rec.stderr = f.read().decode("utf-8", "replace")
        self.check_request_files(rec, d)
        return rec

    def frame_seen(self, rec, body, length, image):
        """Checks one reply as the extension reads it; returns the image being received."""
        rec.frames += 1
        where = f"frame {rec.frames}"
        if length > BROWSER_FRAME_LIMIT:
            rec.problems.append(f"{where}: {length} bytes, over the browser's limit")
        try:
            message = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            rec.problems.append(f"{where}: not JSON: {body[:80]!r}")
            return image
        if not isinstance(message, dict):
            rec.problems.append(f"{where}: not an object")
            return image
        if canonical(message) != body:
            rec.problems.append(f"{where}: not compact with sorted keys")
        kind = message.get("type")
        if kind not in FRAME_TYPES:
            rec.problems.append(f"{where}: unknown type {kind!r}")
        if message.get("requestId") != rec.plan.rid:
            rec.problems.append(f"{where}: requestId {message.get('requestId')!r}")
        if rec.frames == 1 and (kind != "progress" or message.get("stage") != "bridge-started"):
            rec.problems.append(f"{where}: the first reply is not bridge-started")
        if rec.terminal is not None:
            rec.problems.append(f"{where}: a {kind} after the terminal reply")
        if kind in TERMINAL:
            rec.terminals += 1
            if rec.terminal is None:
                rec.terminal = message
                rec.terminal_at = time.monotonic()
            if kind == "error" and not all(isinstance(message.get(k), str) for k in
                                           ("error", "errorCode", "errorSubtype", "supportCode")):
                rec.problems.append(f"{where}: an error without its strings")
        elif kind == "image-start":
            if image is not None and image["chunks"] != image["total"]:
                rec.problems.append(f"{where}: image {image['index']} ended after {image['chunks']} chunks")
            if message.get("index") != len(rec.images):
                rec.problems.append(f"{where}: image index {message.get('index')} out of order")
            image = {"index": message.get("index"), "total": message.get("totalChunks"),
                     "length": message.get("byteLength"), "chunks": 0, "data": bytearray()}
            rec.images.append(image)
        elif kind == "image-chunk":
            data = message.get("data", "")
            if image is None or message.get("index") != image["index"] or message.get("chunkIndex") != image["chunks"]:
                rec.problems.append(f"{where}: a chunk out of order")
            elif len(data) > CHUNK_DATA_LIMIT:
                rec.problems.append(f"{where}: a chunk of {len(data)} characters")
            else:
                try:
                    image["data"] += base64.b64decode(data, validate=True)
                except ValueError:
                    rec.problems.append(f"{where}: a chunk that is not Base64")
                image["chunks"] += 1
        return image

    def check_request_files(self, rec, d):
        """What this request's host left in the request's own files."""
        plan = rec.plan
        diag_dir = os.path.join(d, "diagnostics")
        for name in os.listdir(diag_dir):
            if name != DIAGNOSTIC_FILE:
                rec.leftovers.append(f"diagnostics/{name}")
        path = os.path.join(diag_dir, DIAGNOSTIC_FILE)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    if line.strip():
                        try:
                            rec.diagnostics.append(json.loads(line))
                        except ValueError:
                            rec.diagnostics.append({"errorCode": "<unreadable line>", "result": "?"})
        if plan.install:
            install = os.path.join(d, "install")
            for name in os.listdir(install):
                if name.startswith(INSTALL_TEMP_PREFIXES) or name.startswith("."):
                    rec.leftovers.append(f"install/{name}")
            manifest_path = os.path.join(install, "com.zarvelo.codex_bridge.json")
            if plan.install == "manifest":
                try:
                    with open(manifest_path) as f:
                        manifest = json.load(f)
                    target = manifest["path"]
                    if not os.path.isfile(target):
                        rec.leftovers.append(f"the manifest names a missing executable {target}")
                    elif rec.terminal and rec.terminal["type"] == "result":
                        with open(target, "rb") as f:
                            digest = hashlib.sha256(f.read()).hexdigest()
                        if target != rec.terminal["data"].get("path") or digest != plan.payload_sha:
                            rec.leftovers.append("the manifest does not name the installed build")
                    elif rec.terminal and target != os.path.join(install, "old-host"):
                        rec.leftovers.append("a failed update switched the manifest")
                except (OSError, ValueError, KeyError, TypeError) as e:
                    rec.leftovers.append(f"the manifest is broken: {e}")

    # ------------------------------------------------ processes left behind

    def scan(self):
        """Processes (other than this one) whose command line or environment names the scratch directory."""
        needle = self.scratch.encode()
        found = {}
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == os.getpid():
                continue
            try:
                with open(f"/proc/{name}/environ", "rb") as f:
                    env = f.read()
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    cmd = f.read()
                with open(f"/proc/{name}/stat", "rb") as f:
                    start = f.read().rsplit(b")", 1)[1].split()[19]
            except (OSError, IndexError):
                continue
            if needle not in env and needle not in cmd:
                continue
            m = re.search(re.escape(needle) + rb"/req/([A-Za-z0-9_-]+)", env + b"\0" + cmd)
            rid = m.group(1).decode() if m else "?"
            found[(int(name), start)] = (rid, cmd.replace(b"\0", b" ").decode("utf-8", "replace").strip())
        return found

    def watch_processes(self):
        while not self.stop.wait(1.0):
            self.note_leaks(self.scan())

    def note_leaks(self, found):
        now = time.monotonic()
        with self.lock:
            for key, (rid, cmd) in found.items():
                gone = self.finished.get(rid)
                if rid == "?" or (gone is not None and now - gone > PROCESS_GRACE):
                    self.leaks.setdefault(key, (rid, cmd))

    # ------------------------------------------------ the whole run

    def execute(self, plans):
        queue = list(reversed(plans))
        deadline = time.monotonic() + self.args.time_limit
        self.cut = False

        def worker():
            while True:
                with self.lock:
                    if not queue:
                        return
                    if time.monotonic() > deadline:
                        self.cut = True
                        return
                    plan = queue.pop()
                try:
                    record = self.run(plan)
                except Exception as e:  # a fault of this script: keep going, report it
                    record = Record(plan=plan, problems=[f"the stress script failed: {e!r}"])
                    with self.lock:
                        self.finished.setdefault(plan.rid, time.monotonic())
                with self.lock:
                    self.records.append(record)
                    done = len(self.records)
                if self.args.verbose or done % max(1, len(plans) // 20) == 0:
                    print(f"  {done}/{len(plans)} requests, {time.monotonic() - self.began:.0f} s", flush=True)

        watcher = threading.Thread(target=self.watch_processes, daemon=True)
        watcher.start()
        threads = [threading.Thread(target=worker, daemon=True) for _ in range(self.args.parallel)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.stop.set()
        watcher.join()
        time.sleep(PROCESS_GRACE + 0.2)
        self.note_leaks(self.scan())

    def end_leaks(self):
        """Stops what the hosts left running, by process id, so the scratch can go."""
        needle = self.scratch.encode()
        for pid, _ in list(self.leaks):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if needle not in f.read():
                        continue
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


BUILD_PROGRAMS = ("zarvelo_codex_bridge", "fake_codex", "fake_doubao")


def build_stamp(build):
    """The programs' times and sizes: a rebuild while a request runs changes them."""
    stamp = []
    for name in BUILD_PROGRAMS:
        try:
            st = os.stat(os.path.join(build, name))
            stamp.append((st.st_mtime_ns, st.st_size))
        except OSError:
            stamp.append(None)
    return stamp


_waiting_told = threading.Event()


def wait_for_binaries(build):
    """Waits out a rebuild that has removed the programs for a moment."""
    for attempt in range(60):
        missing = [n for n in BUILD_PROGRAMS if not os.access(os.path.join(build, n), os.X_OK)]
        if not missing:
            _waiting_told.clear()
            return
        if not _waiting_told.is_set():
            _waiting_told.set()
            print(f"stress: waiting for {', '.join(missing)} in {build} (a build may be running)", flush=True)
        time.sleep(5)
    raise RuntimeError(f"stress: {', '.join(missing)} missing in {build}: run scripts/build first")


def main():
    parser = argparse.ArgumentParser(description="Load test of the built host against the fake CLIs.")
    parser.add_argument("--per-operation", type=int, default=1000, help="requests of each operation (1000)")
    parser.add_argument("--parallel", type=int, default=8, help="hosts at a time (8)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the random choices (a fresh one)")
    parser.add_argument("--build", default="build", help="the build directory (build)")
    parser.add_argument("--time-limit", type=float, default=900, help="no new request after this many seconds (900)")
    parser.add_argument("--cancel-fraction", type=float, default=0.2, help="requests sent a cancel frame (0.2)")
    parser.add_argument("--close-fraction", type=float, default=0.15, help="requests whose input is closed (0.15)")
    parser.add_argument("--home-images", type=int, default=2000,
                        help="earlier images in the fake Codex home before the run (2000)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("--verbose", action="store_true", help="progress per request and outcomes per scenario")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)

    try:
        wait_for_binaries(args.build)
    except RuntimeError as e:
        sys.exit(str(e))
    servers = Servers(random.Random(args.seed), os.path.join(args.build, "zarvelo_codex_bridge"))
    stress = Stress(args)
    plans = make_plans(args, servers.proxies, servers.update)
    print(f"stress: {len(plans)} requests, {args.parallel} at a time, seed {args.seed}, scratch {stress.scratch}",
          flush=True)
    stress.began = time.monotonic()
    try:
        stress.execute(plans)
    except KeyboardInterrupt:
        with stress.lock:
            for proc in stress.running.values():
                try:
                    os.kill(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
        stress.end_leaks()
        sys.exit(f"stress: interrupted; scratch kept in {stress.scratch}")
    elapsed = time.monotonic() - stress.began
    servers.close()
    ok = summarize(stress, plans, elapsed)
    stress.end_leaks()
    if ok and not args.keep:
        shutil.rmtree(stress.scratch, ignore_errors=True)
    elif not ok:
        print(f"stress: scratch kept for inspection: {stress.scratch}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
