"""What a stress run is judged by: one terminal reply per request, nothing left behind, and the summary."""
import json
import os
import re

from .common import (CANCELLED_CODE, CANCEL_REPLY_LIMIT, CLOSE_EXIT_LIMIT, HOST_TEMP_PREFIXES, OPERATIONS,
                     PROCESS_GRACE, percentile)

# ---------------------------------------------------------------- checks and the summary

class Report:
    def __init__(self):
        self.lines = []
        self.failed = False

    def check(self, ok, title, details=()):
        self.failed |= not ok
        self.lines.append(f"  [{'ok' if ok else 'FAIL'}] {title}")
        details = list(details)
        for d in details[:12]:
            self.lines.append(f"         {d}")
        if len(details) > 12:
            self.lines.append(f"         ... and {len(details) - 12} more")

    def note(self, title, details=()):
        """Something to know that is no failure."""
        self.lines.append(f"  [note] {title}")
        for d in list(details)[:12]:
            self.lines.append(f"         {d}")


def record_cwds(scratch, rids):
    """Work directories named in the fakes' records: which request made which."""
    owners = {}
    for rid in rids:
        path = os.path.join(scratch, "req", rid, "record.jsonl")
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    try:
                        owners[json.loads(line)["cwd"]] = rid
                    except (ValueError, KeyError):
                        pass
        except OSError:
            pass
    return owners


def fake_calls(scratch, rid):
    """The arguments of every run of a fake CLI for this request, in order."""
    calls = []
    try:
        with open(os.path.join(scratch, "req", rid, "record.jsonl"), encoding="utf-8") as f:
            for line in f:
                try:
                    calls.append(json.loads(line)["args"])
                except (ValueError, KeyError):
                    pass
    except OSError:
        pass
    return calls


def exec_started(scratch, rid):
    """Whether an exec run of this request got as far as its first command."""
    try:
        with open(os.path.join(scratch, "req", rid, "record.jsonl.spawns"), encoding="utf-8") as f:
            return any(line.rstrip("\n").endswith(" -") for line in f)
    except OSError:
        return False


def summarize(stress, plans, elapsed):
    args = stress.args
    records = sorted(stress.records, key=lambda r: r.plan.index)
    report = Report()
    describe = lambda r: (f"{r.plan.rid} ({r.plan.kind}, {r.plan.mode} at {r.plan.delay * 1000:.0f} ms, "
                          f"outcome {r.outcome})")

    # Exactly one terminal reply, except where the input was closed first.
    missing = [describe(r) + f": {r.terminals} terminal replies" for r in records
               if r.terminals > 1 or (r.terminals == 0 and r.outcome != "closed")]
    report.check(not missing, "every request got exactly one terminal reply (closed inputs excepted)", missing)

    closes = [r for r in records if r.action == "close"]
    slow = [describe(r) + f": exit {r.exited_at - r.action_at:.2f} s after the close" for r in closes
            if r.exited_at is None or r.killed or r.exited_at - r.action_at > CLOSE_EXIT_LIMIT]
    close_times = [r.exited_at - r.action_at for r in closes if r.exited_at]
    report.check(not slow, f"a closed input ends the host within {CLOSE_EXIT_LIMIT:.0f} s ({len(closes)} closes, "
                 f"p95 {percentile(close_times, 95):.3f} s, max {max(close_times, default=0):.3f} s)", slow)

    cancels = [r for r in records if r.action == "cancel"]
    late = [describe(r) + (f": answered {r.terminal_at - r.action_at:.2f} s after the cancel" if r.terminal_at
                           else ": no answer") for r in cancels
            if r.terminal_at is None or r.terminal_at - r.action_at > CANCEL_REPLY_LIMIT]
    cancel_times = [r.terminal_at - r.action_at for r in cancels if r.terminal_at]
    report.check(not late, f"a cancel is answered within {CANCEL_REPLY_LIMIT:.0f} s ({len(cancels)} cancels, "
                 f"p95 {percentile(cancel_times, 95):.3f} s, max {max(cancel_times, default=0):.3f} s)", late)

    bad = [describe(r) + ": " + "; ".join(r.problems[:3]) for r in records if r.problems]
    report.check(not bad, "replies are well-formed frames in the order the extension expects", bad)

    crashed = [describe(r) + (": stuck, killed by the stress watchdog" if r.killed else f": exit status {r.exit_code}")
               for r in records if r.killed or r.exit_code != 0]
    report.check(not crashed, "every host exited by itself, with status 0 (no signal, no crash)", crashed)

    noisy = [describe(r) + ": " + r.stderr.strip().splitlines()[0][:160] for r in records if r.stderr.strip()]
    report.check(not noisy, "no host wrote to standard error", noisy)

    # The outcome the fake was steered to, unless a cancel or close got there first.
    wrong = []
    for r in records:
        plan = r.plan
        if r.terminal is None or plan.expect is None:
            continue
        got = "result" if r.terminal["type"] == "result" else r.terminal.get("errorCode")
        interrupted = r.action is not None and r.terminal_at >= r.action_at
        if r.rebuilt:
            continue
        allowed = {CANCELLED_CODE[plan.op]} if plan.hang else set(
            plan.expect if isinstance(plan.expect, tuple) else (plan.expect,))
        if interrupted and not plan.hang:
            allowed.add(CANCELLED_CODE[plan.op])
        if got not in allowed:
            wrong.append(describe(r) + f": expected {' or '.join(sorted(allowed))}")
    rebuilt = sum(1 for r in records if r.rebuilt)
    report.check(not wrong, "each request ended as its scenario says (or cancelled, when it was)"
                 + (f"; {rebuilt} that ran during a rebuild not held to theirs" if rebuilt else ""), wrong)

    # Delivered images are the fake's files, byte for byte.
    mismatched = []
    for r in records:
        if r.terminal is None or r.terminal["type"] != "result" or r.plan.op != "generate":
            continue
        listed = r.terminal["data"].get("images", [])
        if len(listed) != len(r.images) or len(r.images) != len(r.plan.images):
            mismatched.append(describe(r) + f": {len(r.images)} images for {len(r.plan.images)} made")
            continue
        for img, (d, name) in zip(r.images, r.plan.images):
            try:
                with open(os.path.join(stress.codex_home, "generated_images", d, name), "rb") as f:
                    original = f.read()
            except OSError:
                mismatched.append(describe(r) + f": {d}/{name} is gone from the Codex home")
                continue
            if bytes(img["data"]) != original or img["length"] != len(original) or img["chunks"] != img["total"]:
                mismatched.append(describe(r) + f": image {img['index']} differs from {d}/{name}")
    report.check(not mismatched, "generated images arrive whole and are the files the CLI wrote", mismatched)

    # Temporary directories of the hosts.
    owners = None
    left = []
    for name in sorted(os.listdir(stress.tmp)):
        if owners is None:
            owners = record_cwds(stress.scratch, [r.plan.rid for r in records])
        path = os.path.join(stress.tmp, name)
        owner = owners.get(path, "unknown request")
        known = "a host work directory" if name.startswith(HOST_TEMP_PREFIXES) else "an unexpected entry"
        left.append(f"{name}: {known} of {owner}")
    report.check(not left, f"nothing left in the scratch TMPDIR (host prefixes {', '.join(HOST_TEMP_PREFIXES)})",
                 left)

    # Processes.
    leaks = [f"pid {pid} of {rid}: {cmd[:160]}" for (pid, _), (rid, cmd) in sorted(stress.leaks.items())]
    report.check(not leaks, f"no process outlived its host by {PROCESS_GRACE} s "
                 "(scanned /proc for the scratch path in command lines and environments)", leaks)

    # The request files: install roots and diagnostic folders.
    files = [describe(r) + ": " + "; ".join(r.leftovers) for r in records if r.leftovers]
    report.check(not files, "self-update leaves no temporary file and a manifest naming a present build; "
                 "diagnostic folders hold only the log", files)

    # The Codex home: the host reads generated images and must neither move
    # nor add anything; only what the fake wrote may be there.
    allowed = {os.path.join("generated_images", d, name) for p in plans for d, name in p.images} | stress.old_images
    strange = [f"{rel} (an earlier image) is gone" for rel in sorted(stress.old_images)
               if not os.path.isfile(os.path.join(stress.codex_home, rel))]
    for root, dirs, names in os.walk(stress.codex_home):
        rel = os.path.relpath(root, stress.codex_home)
        if rel != "." and rel != "generated_images" and not rel.startswith("generated_images" + os.sep):
            strange.append(rel + "/")
        for name in names:
            path = os.path.normpath(os.path.join(rel, name))
            if path not in allowed:
                strange.append(path)
    report.check(not strange, f"the fake Codex home holds only the images the fake CLI wrote and the "
                 f"{len(stress.old_images)} earlier ones, all still there", strange)

    # A session the host was told about must be deleted. The fake opens its
    # session a moment before it prints the id; a CLI stopped in between
    # leaves one that no host could know of. That is only possible when the
    # request was cancelled or closed and the host never tried a delete.
    by_rid = {r.plan.rid: r for r in records}
    kept, unknowable = [], []
    for name in sorted(os.listdir(stress.sessions)):
        rid = re.sub(r"-[ab]$", "", name[2:])
        r = by_rid.get(rid)
        if r is None:
            kept.append(f"{name}: of no request")
            continue
        deletes = [call for call in fake_calls(stress.scratch, rid) if call[:2] == ["delete", name]]
        stopped = r.outcome in ("cancelled", "closed")
        opened = os.stat(os.path.join(stress.sessions, name)).st_mtime
        when = (f"opened {1000 * (opened - r.action_wall):+.0f} ms from the {r.action}" if r.action_wall
                else "no cancel or close")
        printed = os.path.exists(os.path.join(stress.requests, rid, "alive"))
        if deletes or printed or not stopped:
            kept.append(describe(r) + f": {name} left ({len(deletes)} deletes tried, "
                        f"{'printed' if printed else 'maybe not printed'}, {when})")
        else:
            unknowable.append(describe(r) + f": {name} ({when})")
    report.check(not kept, "every Doubao session the host was told of was deleted", kept)

    homes = []
    for d in (stress.home, stress.local):
        for root, _, names in os.walk(d):
            homes += [os.path.relpath(os.path.join(root, n), stress.scratch) for n in names]
    report.check(not homes, "nothing written to HOME or LOCALAPPDATA", homes)

    # Diagnostic lines: one per failed generation at most. A cancel writes
    # one only when it stopped a running exec (result "exec_failed").
    kinds = {}
    faults = []
    racing = []
    for r in records:
        lines = r.diagnostics
        for line in lines:
            key = f"{line.get('errorCode')}/{line.get('result')}"
            if line.get("errorCode") == "codex_cancelled":
                key += " (exec started)" if exec_started(stress.scratch, r.plan.rid) else " (no exec started)"
            kinds[key] = kinds.get(key, 0) + 1
        if not lines:
            continue
        if r.plan.op != "generate":
            faults.append(describe(r) + f": {len(lines)} lines for a {r.plan.op}")
            continue
        if len(lines) > 1:
            faults.append(describe(r) + f": {len(lines)} lines")
        line = lines[-1]
        if r.terminal is not None and r.terminal["type"] == "result":
            faults.append(describe(r) + ": a line for a success")
        elif r.terminal is not None and (line.get("errorCode") != r.terminal.get("errorCode") or
                                         line.get("supportCode") != r.terminal.get("supportCode")):
            faults.append(describe(r) + f": the line says {line.get('errorCode')}/{line.get('supportCode')!r}, "
                          f"the reply {r.terminal.get('errorCode')}/{r.terminal.get('supportCode')!r}")
        if r.plan.hang and (line.get("errorCode"), line.get("result")) != ("codex_cancelled", "exec_failed"):
            faults.append(describe(r) + f": a {line.get('errorCode')}/{line.get('result')} line where only a "
                          "cancel ended the run")
        if line.get("errorCode") == "codex_cancelled":
            if line.get("result") != "exec_failed":
                faults.append(describe(r) + f": a cancel outside a run logged as {line.get('result')}")
            elif not exec_started(stress.scratch, r.plan.rid):
                # The host starts no run once a cancel has come, so a run it
                # started can be stopped before the fake records its start:
                # only a line that shows some of the run contradicts that.
                if line.get("eventCounts") or line.get("stderrPresent") or line.get("lastMessagePresent"):
                    faults.append(describe(r) + ": a cancel logged with a run's traces, but no exec run had started")
                else:
                    racing.append(describe(r))
    generate_failures = sum(1 for r in records if r.plan.op == "generate" and r.outcome not in ("result",))
    report.check(not faults, "diagnostic lines only for failed generate runs, one each, none for a cancel outside "
                 "a run", faults)
    if racing:
        report.note(f"{len(racing)} cancelled runs were stopped before the fake recorded its start (a line for "
                    "each, as for any stopped run)", racing)

    # ---------------------------------------------------------------- print
    out = []
    ran = len(records)
    out.append(f"stress: {ran} of {len(plans)} requests ({args.per_operation} per operation), "
               f"{args.parallel} at a time, seed {args.seed}, total {elapsed:.1f} s"
               + (f" -- TIME LIMIT of {args.time_limit:.0f} s reached, {len(plans) - ran} not run" if stress.cut else ""))
    out.append("")
    out.append(f"{'operation':16} {'n':>5} {'result':>7} {'cancel':>7} {'closed':>7} {'p50':>7} {'p95':>7}  errors")
    for op in OPERATIONS:
        mine = [r for r in records if r.plan.op == op]
        counts = {}
        for r in mine:
            counts[r.outcome] = counts.get(r.outcome, 0) + 1
        durations = [((r.terminal_at or r.exited_at or r.started) - r.started) for r in mine]
        errors = ", ".join(f"{k} {v}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1])
                           if k not in ("result", "cancelled", "closed"))
        out.append(f"{op:16} {len(mine):5} {counts.get('result', 0):7} {counts.get('cancelled', 0):7} "
                   f"{counts.get('closed', 0):7} {percentile(durations, 50):6.2f}s {percentile(durations, 95):6.2f}s"
                   f"  {errors}")
    hangs = sum(1 for r in records if r.plan.hang)
    out.append(f"(durations: start to the terminal reply, or to the exit without one; {len(cancels)} cancel frames "
               f"and {len(closes)} closed inputs sent before the end, {hangs} of them against a hanging CLI, "
               f"download or wait)")
    if args.verbose:
        out.append("")
        out.append("by scenario:")
        table = {}
        for r in records:
            key = (r.plan.op, r.plan.kind)
            table.setdefault(key, {}).setdefault(r.outcome, 0)
            table[key][r.outcome] += 1
        for (op, kind), counts in sorted(table.items()):
            out.append(f"  {op:16} {kind:16} " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    out.append("")
    out.append("diagnostic lines by errorCode/result: " +
               (", ".join(f"{k} {v}" for k, v in sorted(kinds.items())) or "none") +
               f" ({generate_failures} generate requests did not succeed)")
    if unknowable:
        out.append(f"Doubao sessions opened by a CLI stopped before it printed their id (no host can delete "
                   f"those): {len(unknowable)}")
        out += ["  " + u for u in unknowable[:5]]
    out.append("")
    out.append("checks:")
    out += report.lines
    out.append("")
    out.append("stress: " + ("FAILED" if report.failed else "all checks passed"))
    print("\n".join(out))
    return not report.failed
