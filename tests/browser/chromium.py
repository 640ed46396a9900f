"""What the tests that drive the host through a real headless Chromium share:
the browser, the test extension with its config, the harness's report server
and the verdicts. Used by tests/browser/run and tests/package/deb-browser-test.
"""
import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXTENSION = os.path.join(HERE, 'extension')
CHROMIUM = '/usr/lib/chromium/chromium'
HOST_NAME = 'com.zarvelo.codex_bridge'
BUILTIN_ORIGIN = 'chrome-extension://kdpgnlebhjaocfimmfcoajhbelngpdkn/'
T0 = time.monotonic()


def elapsed():
    return time.monotonic() - T0


def log(text):
    print(text, flush=True)


class Verdicts:
    def __init__(self):
        self.failures = []

    def check(self, what, ok, detail=None):
        if not ok:
            self.failures.append(what)
            log(f'  FAIL {what}' + (f': {detail}' if detail is not None else ''))
        return bool(ok)


def skip_without_browser():
    """None when Chromium is installed, else the exit status: 77 (skipped), or 1 under CI, which installs it."""
    if os.access(CHROMIUM, os.X_OK):
        return None
    if os.environ.get('CI'):
        log(f'FAIL: {CHROMIUM} is not installed: run scripts/setup')
        return 1
    log(f'SKIP: {CHROMIUM} is not installed')
    return 77


def ours_in(root):
    """Every file, folder or link under `root` whose name says it is ours."""
    found = []
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            if 'zarvelo' in name.lower():
                found.append(os.path.relpath(os.path.join(parent, name), root))
    return found


# ---------------------------------------------------------------- the test extension

def extension_id(key_b64):
    digest = hashlib.sha256(base64.b64decode(key_b64)).hexdigest()[:32]
    return ''.join(chr(ord('a') + int(c, 16)) for c in digest)


def install_extension(into, config):
    """Copies the test extension to `into` with its config.json; returns the ID the browser gives it."""
    shutil.copytree(EXTENSION, into)
    with open(os.path.join(into, 'config.json'), 'w') as f:
        json.dump(config, f)
    with open(os.path.join(into, 'manifest.json'), encoding='utf-8') as f:
        return extension_id(json.load(f)['key'])


def origin_of(ext_id):
    return f'chrome-extension://{ext_id}/'


# ---------------------------------------------------------------- the browser

def clean_environment(**settings):
    """The caller's environment without what would point the host or the CLIs elsewhere, plus `settings`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(('XDG_', 'ZARVELO_', 'FAKE_CODEX_', 'CODEX_', 'OPENAI_'))
           and k not in ('LOCALAPPDATA', 'USERPROFILE', 'TMPDIR', 'TEMP', 'TMP')}
    env.update(settings)
    return env


def start_browser(profile, extension, log_path, env, cwd, no_sandbox):
    flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--no-default-browser-check',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--disable-default-apps', '--password-store=basic', '--use-mock-keychain',
             '--enable-logging=stderr', '--v=0',
             # The per-user NativeMessagingHosts folder is the one under the user data directory.
             f'--user-data-dir={profile}',
             f'--disable-extensions-except={extension}', f'--load-extension={extension}', 'about:blank']
    if no_sandbox:
        flags.insert(0, '--no-sandbox')
    out = open(log_path, 'wb')
    # Its own session and process group, so that every browser process can be stopped at once.
    return subprocess.Popen([CHROMIUM] + flags, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                            cwd=cwd, start_new_session=True)


def stop_browser(browser):
    if browser.poll() is None:
        browser.send_signal(signal.SIGTERM)
        try:
            browser.wait(5)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(browser.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        browser.wait(5)
    except subprocess.TimeoutExpired:
        pass


def browser_log_tail(log_path, size=3000):
    if not os.path.exists(log_path):
        return ''
    with open(log_path, 'rb') as f:
        return f.read()[-size:].decode(errors='replace')


# ---------------------------------------------------------------- the harness's server

class ReportServer:
    """The extension's harness on 127.0.0.1. It keeps every /report and answers /prepare, and any other
    POST path in `routes`, with {'ok': True} unless the route returns an answer of its own; a route may
    return (answer, then) to run `then` once the answer is sent. GET paths in `files` answer with bytes.
    """

    def __init__(self, routes=None, files=None):
        self.reports = []
        self.requests = []  # (method, path) of every request, in order
        self.started = threading.Event()
        self.done = threading.Event()
        routes = dict(routes or {})
        files = dict(files or {})
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _send(self, body, content_type):
                self.send_response(200)
                self.send_header('Content-Type', content_type)
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()

            def do_GET(self):
                server.requests.append(('GET', self.path))
                if self.path in files:
                    self._send(files[self.path], 'application/octet-stream')
                else:
                    self.send_error(404)

            def do_POST(self):
                server.requests.append(('POST', self.path))
                try:
                    request = json.loads(self.rfile.read(int(self.headers.get('Content-Length', 0))))
                except ValueError as e:
                    self.send_error(400, str(e))
                    return
                if self.path == '/report':
                    request['_at'] = round(elapsed(), 3)
                    server.reports.append(request)
                    answer, then = None, None
                    if request.get('kind') == 'started':
                        then = server.started.set
                    elif request.get('kind') == 'done':
                        then = server.done.set
                elif self.path in routes:
                    answer = routes[self.path](request)
                    answer, then = answer if isinstance(answer, tuple) else (answer, None)
                else:
                    self.send_error(404)
                    return
                self._send(json.dumps(answer if answer is not None else {'ok': True}).encode(), 'application/json')
                if then is not None:
                    then()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f'http://127.0.0.1:{self.httpd.server_address[1]}'
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def report(self, scenario):
        return next((r for r in self.reports if r.get('kind') == 'scenario' and r.get('scenario') == scenario), None)

    def shutdown(self):
        self.httpd.shutdown()


def judge_report(v, server, scenario, least_checks=2):
    """The extension's own checks of `scenario` as verdicts; its report's data, or None without a report."""
    report = server.report(scenario)
    if not v.check(f'{scenario}: the extension reported', report is not None):
        return None
    for c in report['checks']:
        v.check(f'{scenario}: {c["name"]}', c['ok'], None if c['ok'] else json.dumps(c['detail'])[:600])
    v.check(f'{scenario}: the extension made its checks', len(report['checks']) >= least_checks, len(report['checks']))
    return report
