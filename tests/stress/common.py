"""The stress test's shared vocabulary: what the host speaks and the limits it is held to."""
import base64
import json
import struct


OPERATIONS = ["status", "analyze", "generate", "doubao-status", "doubao-analyze", "doubao-generate", "self-update"]
ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
PNG_URL = "data:image/png;base64," + base64.b64encode(b"\x89PNG\r\n\x1a\n-tiny-image").decode()
# The host's work directories under TMPDIR (TempDirectory::create in src/).
HOST_TEMP_PREFIXES = ("zarvelo-codex-analyze-", "zarvelo-codex-generate-",
                      "zarvelo-doubao-analyze-", "zarvelo-doubao-generate-")
# Files a self-update prepares beside the manifest before renaming them (src/update/installation.h).
INSTALL_TEMP_PREFIXES = (".zarvelo_codex_bridge.", ".com.zarvelo.codex_bridge.")
DIAGNOSTIC_FILE = "codex-bridge-diagnostics.jsonl"
UPDATE_PATH = "/v1/codex-bridge/payload/linux"
# What a cancelled request answers; a self-update has no code of its own and
# reports the cut download.
CANCELLED_CODE = {
    "status": "codex_cancelled", "analyze": "codex_cancelled", "generate": "codex_cancelled",
    "doubao-status": "doubao_cancelled", "doubao-analyze": "doubao_cancelled", "doubao-generate": "doubao_cancelled",
    "self-update": "codex_self_update_download_failed",
}
TERMINAL = ("result", "error")
FRAME_TYPES = ("progress", "image-start", "image-chunk", "result", "error")
BROWSER_FRAME_LIMIT = 1 << 20
CHUNK_DATA_LIMIT = 524288
CLOSE_EXIT_LIMIT = 2.0    # the browser kills the host two seconds after the disconnect
CANCEL_REPLY_LIMIT = 2.0
PROCESS_GRACE = 1.5       # how long a CLI may outlive its host before it counts as left behind
WATCHDOG = 60.0           # nothing here waits for a real time limit; a host this slow is stuck
WATCHDOG_AFTER_ACTION = 10.0


def canonical(message):
    return json.dumps(message, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()


def frame(message):
    body = canonical(message)
    return struct.pack("<I", len(body)) + body


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(p / 100 * len(ordered) + 0.5)) - 1))]
