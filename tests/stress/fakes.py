"""The outside world of a stress run: the fake CLIs' scenarios, the plan of every request, and the
local servers and proxies that self-updates and Doubao downloads reach."""
import hashlib
import http.server
import json
import random
import socket
import threading
import time
from dataclasses import dataclass, field

from .common import OPERATIONS, PNG_URL, UPDATE_PATH

# ---------------------------------------------------------------- the fakes' scenarios

def events(*items):
    return "".join(json.dumps(item, separators=(",", ":")) + "\n" for item in items)


def thread_started(thread):
    return {"type": "thread.started", "thread_id": thread}


def item(phase, kind):
    return {"type": "item." + phase, "item": {"id": "item_1", "type": kind}}


# Where a hanging fake marks that it is alive: it does so only after it has
# printed its reply (and the session's id). Filled in per request.
ALIVE = "@alive@"
TURN_STARTED = {"type": "turn.started"}
TURN_COMPLETED = {"type": "turn.completed", "usage": {"input_tokens": 10}}
LOGIN_CHATGPT = {"stdout": "Logged in using ChatGPT\n", "stderr": "", "exit": 0}
LOGIN_API_KEY = {"fixture": "login_status_api_key"}
LOGIN_NONE = {"fixture": "login_status_not_logged_in"}
GOOD_ANALYSIS = json.dumps({"title": "猫", "zhPromptFull": "一只橘猫", "enPromptFull": "An orange cat"},
                           ensure_ascii=False)
IMAGE_EXTENSIONS = {"png": "png", "jpeg": "jpg", "webp": "webp"}


def hanging(entry=None):
    """A run that never ends by itself, its native child under a launcher."""
    entry = dict(entry or {})
    entry.update(hang=True, launcher=True)
    return entry


def image_turn(thread, name, fmt, size):
    return {
        "stdout": events(thread_started(thread), TURN_STARTED, item("started", "image_generation_call"),
                         item("completed", "image_generation_call"), TURN_COMPLETED),
        "stderr": "", "exit": 0, "lastMessage": "已生成。",
        "images": [{"dir": thread, "name": name, "format": fmt, "size": size}],
    }


def text_only_turn(thread):
    return {"stdout": events(thread_started(thread), TURN_STARTED, item("completed", "agent_message"), TURN_COMPLETED),
            "stderr": "", "exit": 0, "lastMessage": "好的，这是一张猫的图片。"}


@dataclass
class Plan:
    index: int
    rid: str
    op: str
    kind: str
    payload: object
    hang: bool
    expect: object            # "result", an error code, a tuple of those, or None for any terminal reply
    mode: str = "none"        # none, cancel, close
    delay: float = 0.0
    codex: dict = None        # fake_codex scenario commands
    doubao: dict = None       # fake_doubao scenario commands
    env: dict = field(default_factory=dict)
    images: list = field(default_factory=list)   # [(dir, name)] the fake Codex writes, in order
    install: str = None       # self-update: "manifest" or "bare"
    payload_sha: str = None   # self-update: the digest of what the server sends


def plan_status(rng, rid, hang):
    if hang:
        kind = rng.choice(["hang-login", "hang-version"])
        key = "login status" if kind == "hang-login" else "--version"
        return dict(kind=kind, codex={key: hanging()}, expect="codex_cancelled")
    kind = rng.choice(["recorded", "chatgpt", "slow", "version-fails", "bad-models", "help-fails"])
    commands = {
        "recorded": {},
        "chatgpt": {"login status": LOGIN_CHATGPT},
        "slow": {"login status": dict(LOGIN_CHATGPT, sleepMs=rng.randint(100, 700))},
        "version-fails": {"--version": {"stdout": "", "stderr": "error: cannot start\n", "exit": 1}},
        "bad-models": {"login status": LOGIN_CHATGPT, "debug models": {"stdout": "{\"models\": [", "stderr": "", "exit": 0}},
        "help-fails": {"--help": {"stdout": "", "stderr": "Segmentation fault\n", "exit": 139}},
    }[kind]
    return dict(kind=kind, codex=commands, expect="result")


def plan_analyze(rng, rid, hang):
    payload = {"imageDataUrl": PNG_URL}
    if rng.random() < 0.3:
        payload["model"] = rng.choice(["gpt-5.5", "codex-default"])
    if rng.random() < 0.3:
        payload["additionalInstruction"] = "偏暖色 <b>"
    if hang:
        kind = rng.choice(["hang-exec", "hang-login"])
        commands = {"login status": LOGIN_API_KEY, "exec": hanging()} if kind == "hang-exec" else {"login status": hanging()}
        return dict(kind=kind, payload=payload, codex=commands, expect="codex_cancelled")
    kind = rng.choice(["ok", "slow-ok", "bad-response", "exec-fails", "empty", "not-logged-in", "invalid-image"])
    exec_entry = {
        "ok": {"stdout": "", "stderr": "", "exit": 0, "lastMessage": GOOD_ANALYSIS},
        "slow-ok": {"stdout": "", "stderr": "", "exit": 0, "lastMessage": GOOD_ANALYSIS, "sleepMs": rng.randint(100, 700)},
        "bad-response": {"stdout": "", "stderr": "", "exit": 0, "lastMessage": "Here is the analysis: a cat."},
        "exec-fails": {"stderr": "something odd\n", "exit": 1},
        "empty": {"stdout": "", "stderr": "", "exit": 0, "removeLastMessage": True},
        "not-logged-in": {},
        "invalid-image": {},
    }[kind]
    expect = {"ok": "result", "slow-ok": "result", "bad-response": "codex_bad_response",
              "exec-fails": "codex_exec_failed", "empty": "codex_empty_response",
              "not-logged-in": "codex_not_logged_in", "invalid-image": "invalid_image_input"}[kind]
    if kind == "invalid-image":
        payload["imageDataUrl"] = "data:image/bmp;base64,AAAA"
    commands = {"login status": LOGIN_NONE if kind == "not-logged-in" else LOGIN_API_KEY, "exec": exec_entry}
    return dict(kind=kind, payload=payload, codex=commands, expect=expect)


def plan_generate(rng, rid, hang):
    payload = {"prompt": rng.choice(["一只橘猫", "a <b>cat</b>", "  晚霞中的灯塔 "])}
    if rng.random() < 0.5:
        payload["aspectRatio"] = rng.choice(["1:1", "16:9", " 9:16 ", "bad"])
    if rng.random() < 0.3:
        payload["referenceImages"] = [PNG_URL] * rng.randint(1, 3)
    # Thread IDs are unique per request: without one the host takes the newest
    # new file under the shared home, which could be another request's.
    thread = f"thr-{rid}"
    env = {}
    if hang:
        kind = rng.choice(["hang-exec", "hang-discovery", "hang-late", "hang-login"])
        if kind == "hang-exec":
            commands = {"exec": hanging({"stdout": events(thread_started(thread), TURN_STARTED)})}
        elif kind == "hang-discovery":
            # The turn ends without an image; the host then waits in the thread's directory.
            commands = {"exec": text_only_turn(thread)}
            env["ZARVELO_CODEX_IMAGE_DISCOVERY_TIMEOUT_SECONDS"] = "30"
        elif kind == "hang-late":
            # A network error after the image tool started: the host waits for a late image.
            commands = {"exec": {"stdout": events(thread_started(thread), TURN_STARTED,
                                                  item("started", "image_generation_call")),
                                 "stderr": "stream error: failed to connect to the service\n", "exit": 1}}
            env["ZARVELO_CODEX_LATE_IMAGE_DISCOVERY_TIMEOUT_SECONDS"] = "90"
        else:
            commands = {}
        commands["login status"] = hanging(LOGIN_CHATGPT) if kind == "hang-login" else LOGIN_CHATGPT
        return dict(kind=kind, payload=payload, codex=commands, expect="codex_cancelled", env=env)

    kind = rng.choice(["images", "images", "recovery", "no-image", "exec-fails", "fails-on-second", "bad-output",
                       "tool-error", "invalid"])
    images = []

    def turn(n):
        fmt = rng.choice(list(IMAGE_EXTENSIONS))
        name = f"img{n}.{IMAGE_EXTENSIONS[fmt]}"
        images.append((f"{thread}-{n}", name))
        return image_turn(f"{thread}-{n}", name, fmt, rng.choice([rng.randint(100, 4000), rng.randint(300000, 900000)]))

    expect = "result"
    if kind == "images":
        payload["count"] = rng.randint(1, 3)
        exec_entry = [turn(n) for n in range(payload["count"])]
    elif kind == "recovery":
        exec_entry = [text_only_turn(f"{thread}-0"), turn(1)]
    elif kind == "no-image":
        exec_entry = text_only_turn(thread)
        expect = "codex_image_not_generated"
    elif kind == "exec-fails":
        exec_entry = {"stdout": events(thread_started(thread), TURN_STARTED), "stderr": "something odd\n", "exit": 1}
        expect = "codex_exec_failed"
    elif kind == "fails-on-second":
        payload["count"] = 2
        exec_entry = [turn(0), {"stdout": "", "stderr": "Error: Not logged in\n", "exit": 1}]
        expect = "codex_not_logged_in"
    elif kind == "bad-output":
        exec_entry = {"stdout": events(thread_started(thread)) + "garbage {{{ \x01\n{\"type\":", "stderr": "", "exit": 0}
        expect = "codex_image_not_generated"
    elif kind == "tool-error":
        exec_entry = {"stdout": events(thread_started(thread), TURN_STARTED, TURN_COMPLETED),
                      "stderr": "image generation failed: rate limit reached\n", "exit": 0, "lastMessage": ""}
        expect = "codex_usage_limit"
    else:
        payload["prompt"] = "   "
        exec_entry = {}
        expect = "empty_prompt"
    return dict(kind=kind, payload=payload, codex={"login status": LOGIN_CHATGPT, "exec": exec_entry},
                expect=expect, images=images, env=env)


def plan_doubao_status(rng, rid, hang):
    if hang:
        return dict(kind="hang-auth", doubao={"auth status": {"hang": True, "grandchild": 600000}},
                    expect="doubao_cancelled")
    kind = rng.choice(["default", "not-logged-in", "unknown-option", "models-fail", "slow", "grandchild"])
    commands = {
        "default": {},
        "not-logged-in": {"auth status": {"stdout": "当前尚未登录\n"}},
        "unknown-option": {"auth status": {"stderr": "error: unknown option '--verify'\n", "exit": 1}},
        "models-fail": {"model list": {"stdout": "oops", "exit": 1}},
        "slow": {"--version": {"sleepMs": rng.randint(100, 700)}},
        # Exits at once but leaves a helper holding its outputs: the host stops it after its grace.
        "grandchild": {"--version": {"grandchild": 1500}},
    }[kind]
    return dict(kind=kind, doubao=commands, expect="result")


def plan_doubao_analyze(rng, rid, hang):
    payload = {"imageDataUrl": PNG_URL}
    session = f"s-{rid}"
    if hang:
        return dict(kind="hang-prompt", payload=payload, expect="doubao_cancelled",
                    doubao={"prompt": {"hang": True, "grandchild": 600000, "session": session, "aliveFile": ALIVE}})
    kind = rng.choice(["ok", "slow", "dns", "is-error", "not-json", "prose", "effort-retry", "grandchild",
                       "invalid-model"])
    prompt = {
        "ok": {"session": session},
        "slow": {"session": session, "sleepMs": rng.randint(100, 700)},
        "dns": {"stderr": "Error: getaddrinfo ENOTFOUND api.example\n", "exit": 1, "session": session},
        "is-error": {"stdout": '{"type":"result","result":"quota exceeded","is_error":true}\n', "session": ""},
        "not-json": {"stdout": "I looked at the picture.\n", "session": ""},
        "prose": {"reply": "这是一只猫。", "session": session},
        "effort-retry": [{"stderr": "error: unsupported value for --effort\n", "exit": 1, "session": session + "-a"},
                         {"session": session + "-b"}],
        # A helper started to hold the outputs past the grace: the host fails
        # the run if it does; whether it outlives the fake depends on how the
        # fake was built (a child may die with its parent).
        "grandchild": {"session": session, "grandchild": 1500},
        "invalid-model": {},
    }[kind]
    expect = {"ok": "result", "slow": "result", "dns": "doubao_network_error", "is-error": "doubao_usage_limit",
              "not-json": "doubao_bad_response", "prose": "doubao_bad_response", "effort-retry": "result",
              "grandchild": ("result", "doubao_exec_failed"), "invalid-model": "invalid_model"}[kind]
    if kind == "effort-retry":
        payload["reasoningEffort"] = "max"
    if kind == "invalid-model":
        payload["model"] = "-bad"
    return dict(kind=kind, payload=payload, doubao={"prompt": prompt}, expect=expect)


def plan_doubao_generate(rng, rid, hang, proxies):
    payload = {"prompt": rng.choice(["一只橘猫", "a <b>cat</b>"]), "count": rng.randint(1, 2)}
    if rng.random() < 0.5:
        payload["aspectRatio"] = rng.choice(["1:1", "9:16", "21:9", "7:3"])
        payload["resolution"] = rng.choice(["1K", "2K", "4K"])
    if rng.random() < 0.3:
        payload["model"] = rng.choice(["seedream_4.5", "seedream_5.0_flash"])
    if rng.random() < 0.3:
        payload["referenceImages"] = [PNG_URL] * rng.randint(1, 3)
    session = f"s-{rid}"
    link = f"图片已生成：https://aka.doubaocdn.com/s/{rid.replace('-', '_')}。"
    env = {"HTTPS_PROXY": proxies["refuse"]}
    if hang:
        kind = rng.choice(["hang-prompt", "hang-download"])
        if kind == "hang-prompt":
            prompt = {"hang": True, "grandchild": 600000, "session": session, "aliveFile": ALIVE}
        else:
            prompt = {"reply": link, "session": session}
            env["HTTPS_PROXY"] = proxies["hang"]
        return dict(kind=kind, payload=payload, doubao={"prompt": prompt}, expect="doubao_cancelled", env=env)
    kind = rng.choice(["link-refused", "link-502", "export-refused", "no-link", "quota", "not-json", "invalid-model"])
    commands = {"prompt": {"reply": link, "session": session}}
    expect = "doubao_network_error"
    if kind == "link-502":
        env["HTTPS_PROXY"] = proxies["fail"]
        expect = None
    elif kind == "export-refused":
        commands = {"prompt": {"reply": "图片已生成", "session": session},
                    "--export": {"reply": f"https://p3-sign.byteimg.com/tos/{rid}.png"}}
    elif kind == "no-link":
        commands = {"prompt": {"reply": "图片已生成", "session": ""}}
        expect = "doubao_image_not_generated"
    elif kind == "quota":
        commands = {"prompt": {"stderr": "Error: quota exceeded for today\n", "exit": 1, "session": session}}
        expect = "doubao_usage_limit"
    elif kind == "not-json":
        commands = {"prompt": {"stdout": "\x00oops, not a reply\n", "session": ""}}
        expect = None
    elif kind == "invalid-model":
        payload["model"] = "Seedream_5.5"
        expect = "invalid_model"
    return dict(kind=kind, payload=payload, doubao=commands, expect=expect, env=env)


def plan_self_update(rng, rid, hang, servers):
    good = servers["payload_sha"]
    payload = {"version": "9.0.0", "sha256": good, "payloadUrl": servers["fast"]}
    if hang:
        payload["payloadUrl"] = servers["hang"]
        return dict(kind="hang-download", payload=payload, install="manifest",
                    expect="codex_self_update_download_failed")
    kind = rng.choice(["install", "install-slow", "checksum", "not-elf", "refused", "invalid-sha", "bad-url",
                       "no-manifest"])
    install = "manifest"
    expect = "result"
    if kind == "install-slow":
        payload["payloadUrl"] = servers["slow"]
    elif kind == "checksum":
        payload["sha256"] = hashlib.sha256(rid.encode()).hexdigest()
        expect = "codex_self_update_checksum_mismatch"
    elif kind == "not-elf":
        payload.update(payloadUrl=servers["not-elf"], sha256=servers["not_elf_sha"])
        expect = "codex_self_update_invalid_payload"
    elif kind == "refused":
        payload["payloadUrl"] = servers["refused"]
        expect = "codex_self_update_download_failed"
    elif kind == "invalid-sha":
        payload["sha256"] = good.upper()
        expect = "codex_self_update_invalid_request"
    elif kind == "bad-url":
        payload["payloadUrl"] = "https://example.com" + UPDATE_PATH
        expect = "codex_self_update_invalid_request"
    elif kind == "no-manifest":
        install = "bare"
        expect = "codex_self_update_install_failed"
    return dict(kind=kind, payload=payload, install=install, expect=expect, payload_sha=good)


def make_plans(args, proxies, servers):
    rng = random.Random(args.seed)
    plans = []
    for op in OPERATIONS:
        for n in range(args.per_operation):
            plans.append((op, n, rng.getrandbits(64)))
    rng.shuffle(plans)
    result = []
    for index, (op, n, seed) in enumerate(plans):
        r = random.Random(seed)
        rid = f"{op}-{n}"
        roll = r.random()
        mode = "cancel" if roll < args.cancel_fraction else "close" if roll < args.cancel_fraction + args.close_fraction else "none"
        # Hanging CLIs only where a cancel or a close will end them.
        hang = mode != "none" and r.random() < 0.5
        builder = {
            "status": plan_status, "analyze": plan_analyze, "generate": plan_generate,
            "doubao-status": plan_doubao_status, "doubao-analyze": plan_doubao_analyze,
            "doubao-generate": lambda g, i, h: plan_doubao_generate(g, i, h, proxies),
            "self-update": lambda g, i, h: plan_self_update(g, i, h, servers),
        }[op]
        fields = builder(r, rid, hang)
        fields.setdefault("payload", None)
        delay = r.uniform(0, 1.5) if hang else r.uniform(0, 0.6)
        result.append(Plan(index=index, rid=rid, op=op, hang=hang, mode=mode, delay=delay, **fields))
    return result


# ---------------------------------------------------------------- local servers

class Servers:
    """Update servers and Doubao proxies on 127.0.0.1, all in this process."""

    def __init__(self, rng, host):
        self.closing = False
        self.held = []
        self.threads = []
        self.sockets = []
        # A build that starts, as the host checks before it switches to one:
        # the built host, with bytes of this run appended to vary its digest.
        with open(host, "rb") as f:
            self.payload = f.read() + rng.randbytes(64)
        self.not_elf = b"#!/bin/sh\necho not a build\n" + rng.randbytes(2000)
        fast = self._http(lambda handler: self._send(handler, self.payload, 0))
        slow = self._http(lambda handler: self._send(handler, self.payload, 0.05))
        not_elf = self._http(lambda handler: self._send(handler, self.not_elf, 0))
        hang = self._listen(self._hold)
        fail = self._listen(self._fail_slowly)
        # Bound but never listening: every connection is refused, and no one
        # else can take the port meanwhile.
        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))
        self.sockets.append(refused)
        refused_port = refused.getsockname()[1]
        url = lambda port: f"http://127.0.0.1:{port}{UPDATE_PATH}"
        self.update = {"fast": url(fast), "slow": url(slow), "not-elf": url(not_elf), "hang": url(hang),
                       "refused": url(refused_port), "payload_sha": hashlib.sha256(self.payload).hexdigest(),
                       "not_elf_sha": hashlib.sha256(self.not_elf).hexdigest()}
        self.proxies = {"refuse": f"http://127.0.0.1:{refused_port}", "hang": f"http://127.0.0.1:{hang}",
                        "fail": f"http://127.0.0.1:{fail}"}

    def _http(self, respond):
        servers = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != UPDATE_PATH:
                    self.send_error(404)
                    return
                respond(self)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        servers.threads.append((server, thread))
        return server.server_address[1]

    @staticmethod
    def _send(handler, body, pause):
        try:
            handler.send_response(200)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            step = max(4096, len(body) // 64) if pause else len(body)
            for start in range(0, len(body), step):
                handler.wfile.write(body[start:start + step])
                handler.wfile.flush()
                if pause:
                    time.sleep(pause)
        except OSError:
            pass  # the host went away mid-download

    def _listen(self, serve):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        self.sockets.append(listener)

        def accept():
            while not self.closing:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=serve, args=(connection,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        return listener.getsockname()[1]

    def _hold(self, connection):
        self.held.append(connection)  # never answered

    @staticmethod
    def _fail_slowly(connection):
        try:
            connection.settimeout(5)
            connection.recv(4096)
            time.sleep(0.3)
            connection.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except OSError:
            pass
        finally:
            connection.close()

    def close(self):
        self.closing = True
        for server, _ in self.threads:
            server.shutdown()
            server.server_close()
        for s in self.sockets + self.held:
            try:
                s.close()
            except OSError:
                pass
