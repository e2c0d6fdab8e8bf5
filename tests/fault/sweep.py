#!/usr/bin/env python3
"""Fault sweep: runs representative install and test command lines with
the fault shim preloaded, making the N-th call of each call family fail
with each injected error in turn, and checks what a user would rely on:

- no crash, no sanitizer report, no descriptor left open at exit;
- a failure ends with status 1 and is reported as "install: MESSAGE: ERROR"
  with one of the program's messages and the injected error's text;
- an interrupted or short read or write is absorbed: status 0, same result;
- status 0 means the result is the fault-free one, byte for byte;
- a destination that was backed up is back under its name, or its old
  contents are still at the backup name, whenever the run failed;
- one failing operand does not keep the others from being installed.

    sweep.py [--quick] [--jobs N] [--only SCENARIO] BUILD_DIR

Prints a table of call family x error -> outcome counts and every run that
broke a rule, with the command that reproduces it; exits 1 if any did.
"""
import argparse
import concurrent.futures
import errno as errno_module
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

ERRORS = ["EIO", "ENOSPC", "EACCES"]
TRANSFER_ERRORS = ["EINTR", "short"]  # must be invisible to the user
TRANSFER_FAMILIES = {"read", "write", "pread", "pwrite", "copy_file_range"}

OLD_TIMES = (1000000000.111111111, 1100000000.222222222)

# Messages install prints with an error text, as format patterns.
INSTALL_MESSAGES = [
    "cannot stat %s", "accessing %s", "cannot open %s for reading", "cannot fstat %s",
    "cannot remove %s", "cannot create regular file %s", "reading %s", "cannot lseek %s",
    "writing %s", "preserving times for %s", "preserving permissions for %s",
    "setting permissions for %s", "closing %s", "cannot backup %s", "cannot un-backup %s",
    "cannot set time stamps for %s", "cannot change ownership of %s",
    "cannot change permissions of %s", "cannot change owner and permissions of %s",
    "cannot create directory %s", "fork system call failed", "waiting for strip",
    "cannot run strip", "failed to preserve ownership for %s", "target %s is not a directory",
    "cannot access %s", "write error", "cannot replace %s",
    "cannot put the old %s back; it is left as %s", "cannot write to metalog %s",
]
# Messages without an error text that a fault can legitimately lead to.
INSTALL_PLAIN_MESSAGES = [
    "strip process terminated abnormally",
    "skipping file %s, as it was replaced while being copied",
]
# After these the run ends at once, so later operands are not processed.
FATAL_MESSAGES = [
    "accessing %s", "target %s is not a directory", "fork system call failed",
    "waiting for strip", "cannot run strip", "strip process terminated abnormally",
    "memory exhausted", "write error",
]


def message_pattern(formats):
    alternatives = "|".join(re.escape(f).replace("%s", ".*") for f in formats)
    return re.compile("(?:%s)" % alternatives)


ERROR_LINE = message_pattern(INSTALL_MESSAGES)
PLAIN_LINE = message_pattern(INSTALL_PLAIN_MESSAGES)
FATAL_LINE = message_pattern(FATAL_MESSAGES)


def write(path, data, mode=0o644, times=None):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if times:
        os.utime(path, ns=tuple(int(t * 1e9) for t in times))


def payload(seed, size):
    out = bytearray()
    block = hashlib.sha256(seed.encode()).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


# The stand-in programs a set-up puts in a run's bin directory. They are
# written once, before any worker starts, and each run gets a hard link:
# a file written while other threads fork would have its write descriptor
# held by a forked child, and running it would fail with "Text file busy".
STAND_INS = {
    # Marks the file so that the result shows strip ran on the copy.
    "strip": b"#!/bin/sh\nprintf 'stripped\\n' >>\"$1\"\n",
}
stand_in_dir = None


def write_stand_ins(scratch):
    global stand_in_dir
    stand_in_dir = os.path.join(scratch, "stand-ins")
    for name, text in STAND_INS.items():
        write(os.path.join(stand_in_dir, name), text, 0o755)


def stand_in(root, name):
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    os.link(os.path.join(stand_in_dir, name), os.path.join(root, "bin", name))


def strip_stand_in(root):
    stand_in(root, "strip")


def setup_sources(root):
    write(os.path.join(root, "src"), payload("src", 200000), 0o755, OLD_TIMES)


def setup_sparse(root):
    path = os.path.join(root, "sparse")
    with open(path, "wb") as f:
        f.write(payload("head", 5000))
        f.seek(1 << 20)
        f.write(payload("tail", 3000))
        f.truncate(3 << 20)  # ends in a hole


def setup_existing(root):
    setup_sources(root)
    write(os.path.join(root, "dst"), b"old destination\n", 0o600)


def setup_backup(root):
    setup_existing(root)
    write(os.path.join(root, "dst.~1~"), b"first backup\n", 0o600)


def setup_identical(root):
    setup_sources(root)
    shutil.copyfile(os.path.join(root, "src"), os.path.join(root, "dst"))
    os.chmod(os.path.join(root, "dst"), 0o755)


def setup_strip(root):
    setup_sources(root)
    strip_stand_in(root)


def setup_existing_strip(root):
    setup_existing(root)
    strip_stand_in(root)


def setup_backup_strip(root):
    setup_backup(root)
    strip_stand_in(root)


def setup_identical_stripped(root):
    # The destination already is the stripped copy: -C -s leaves it alone.
    setup_strip(root)
    with open(os.path.join(root, "src"), "rb") as f:
        write(os.path.join(root, "dst"), f.read() + b"stripped\n", 0o755)


def setup_into_dir(root):
    for name in ("a", "b", "c"):
        write(os.path.join(root, name), payload(name, 20000 + ord(name)), 0o644)
    write(os.path.join(root, "dir", "b"), b"old b\n", 0o644)


def setup_test_files(root):
    write(os.path.join(root, "a"), b"a\n", 0o644, OLD_TIMES)
    write(os.path.join(root, "b"), b"b\n", 0o644)
    os.link(os.path.join(root, "a"), os.path.join(root, "a-link"))


class Scenario:
    def __init__(self, name, program, args, setup, operands=(), backup_of=None, timed=(),
                 copies=(), also=None, always=None, kept=None, metalog=None):
        self.name = name
        self.program = program
        self.args = args  # "@" stands for the run directory
        self.setup = setup
        self.operands = operands  # (source, destination) pairs installed independently
        self.backup_of = backup_of  # (destination, its old contents) for -b
        self.timed = timed  # names whose access and modification times count
        # (source, destination) pairs whose data must be equal after a
        # fault-free run; other runs are compared with that one.
        self.copies = copies or operands
        # A second fault, FAMILY:NTH:ERROR, made in every faulty run: one
        # that only the recovery from the first fault meets.
        self.also = also
        # A fault made in every run, the fault-free one included: one that
        # sends the program down another road (a kernel without in-kernel
        # copying, say), which the sweep then covers.
        self.always = always
        # (destination, its old contents[, its old bits]): a file replaced
        # by rename (--atomic, -s), whose failures must leave the old
        # destination exactly as it was (bits 0600 unless given).
        self.kept = kept
        # The metalog of -M: a short write to it fails the operand (whose
        # file stays) with a message of its own, and is cut back off.
        self.metalog = metalog


SCENARIOS = [
    Scenario("new-file", "install", ["src", "dst"], setup_sources, copies=(("src", "dst"),)),
    Scenario("new-file-by-reads", "install", ["src", "dst"], setup_sources,
             copies=(("src", "dst"),), always="copy_file_range:1:ENOSYS"),
    Scenario("sparse", "install", ["sparse", "dst"], setup_sparse, copies=(("sparse", "dst"),)),
    Scenario("replace", "install", ["-m", "644", "src", "dst"], setup_existing,
             copies=(("src", "dst"),)),
    Scenario("backup", "install", ["--backup=numbered", "src", "dst"], setup_backup,
             backup_of=("dst", b"old destination\n"), copies=(("src", "dst"),)),
    # The backup's rename back fails too: the old data must survive at
    # the backup name, and the failure be reported.
    Scenario("unbackup-fails", "install", ["--backup=numbered", "src", "dst"], setup_backup,
             backup_of=("dst", b"old destination\n"), copies=(("src", "dst"),),
             also="rename:2:EIO"),
    Scenario("times", "install", ["-p", "src", "dst"], setup_sources, timed=("dst",),
             copies=(("src", "dst"),)),
    Scenario("strip-owner", "install",
             ["-p", "-s", "-o", "nobody", "-g", "nogroup", "-m", "4750", "src", "dst"],
             setup_strip, timed=("dst",)),
    Scenario("into-dir", "install", ["-m", "640", "a", "b", "c", "dir"], setup_into_dir,
             operands=(("a", "dir/a"), ("b", "dir/b"), ("c", "dir/c"))),
    Scenario("leading-dirs", "install", ["-D", "-v", "src", "x/y/z/dst"], setup_sources,
             copies=(("src", "x/y/z/dst"),)),
    # Both names absolute: the working directory is not returned to.
    Scenario("leading-dirs-absolute", "install", ["-D", "@/src", "@/x/y/dst"], setup_sources,
             copies=(("src", "x/y/dst"),)),
    Scenario("target-option", "install", ["-t", "dir", "-b", "c", "b"], setup_into_dir,
             operands=(("c", "dir/c"), ("b", "dir/b"))),
    Scenario("directories", "install",
             ["-d", "-m", "750", "-o", "nobody", "rel/sub", "@/abs/one", "rel2", "@/abs/two"],
             lambda r: None),
    # -C over an identical destination (left alone) and a different one.
    Scenario("compare-identical", "install", ["-C", "src", "dst"], setup_identical,
             copies=(("src", "dst"),)),
    Scenario("compare-different", "install", ["-C", "--backup=numbered", "src", "dst"], setup_existing,
             backup_of=("dst", b"old destination\n"), copies=(("src", "dst"),)),
    Scenario("atomic", "install", ["--atomic", "-m", "644", "src", "dst"], setup_existing,
             kept=("dst", b"old destination\n"), copies=(("src", "dst"),)),
    Scenario("atomic-backup", "install", ["--atomic", "--backup=numbered", "src", "dst"],
             setup_backup, kept=("dst", b"old destination\n"), copies=(("src", "dst"),)),
    # -s replaces by rename too: the old destination stays until then.
    Scenario("strip", "install", ["-s", "-m", "644", "src", "dst"], setup_existing_strip,
             kept=("dst", b"old destination\n")),
    Scenario("atomic-strip", "install", ["--atomic", "-s", "--backup=numbered", "src", "dst"],
             setup_backup_strip, kept=("dst", b"old destination\n")),
    # -C -s over the stripped copy's twin: compared after strip, left alone.
    Scenario("compare-strip", "install", ["-C", "-s", "src", "dst"], setup_identical_stripped,
             kept=("dst", None, 0o755)),
    # Staged without owners: every directory made and the file recorded.
    Scenario("unprivileged-metalog", "install",
             ["-U", "-M", "@/metalog", "--destdir=@", "-p", "-D", "-o", "root", "-g", "builders",
              "-m", "4755", "src", "@/x/y/dst"], setup_sources, timed=("x/y/dst",),
             copies=(("src", "x/y/dst"),), metalog="metalog"),
    Scenario("newer", "test", ["b", "-nt", "a"], setup_test_files),
    Scenario("same", "test", ["a", "-ef", "a-link", "-a", "-r", "b"], setup_test_files),
]


def snapshot(root, timed):
    """What a user would look at: every name, its type, bits, owner and data."""
    entries = {}
    for directory, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid]
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry.append(hashlib.sha256(f.read()).hexdigest())
                entry.append(st.st_size)
                if rel in timed:
                    entry += [st.st_atime_ns, st.st_mtime_ns]
            elif stat.S_ISLNK(st.st_mode):
                entry.append(os.readlink(path))
            entries[rel] = tuple(entry)
    return entries


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class Runner:
    def __init__(self, build, shim, scratch):
        self.build = build
        self.shim = shim
        self.scratch = scratch
        self.counter = 0

    def binary(self, program):
        return os.path.join(self.build, "bin", program)

    def run(self, scenario, fault=None):
        self.counter += 1
        work = tempfile.mkdtemp(prefix="%s-" % scenario.name, dir=self.scratch)
        root = os.path.join(work, "root")
        os.mkdir(root)
        scenario.setup(root)
        report = os.path.join(work, "report")
        binary = self.binary(scenario.program)
        env = {
            "PATH": os.path.join(root, "bin") + ":/usr/bin:/bin",
            "LC_ALL": "C",
            "HOME": work,
            "LD_PRELOAD": self.shim,
            "QS_FAULT_TARGET": binary,
            "QS_FAULT_REPORT": report,
            "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=1:abort_on_error=1",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        }
        if fault:
            env["QS_FAULT_CALL"], env["QS_FAULT_NTH"], env["QS_FAULT_ERRNO"] = (
                fault[0], str(fault[1]), fault[2])
            if scenario.also:
                env["QS_FAULT_ALSO"] = scenario.also
        if scenario.always:
            env["QS_FAULT_ALSO"] = scenario.always
        args = [a.replace("@", root) for a in scenario.args]
        proc = subprocess.run([scenario.program] + args, executable=binary, cwd=root, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        lines = (read_bytes(report) or b"").decode(errors="replace").splitlines()
        result = {
            "status": proc.returncode,
            "out": proc.stdout.decode(errors="replace").replace(root, "@"),
            "err": proc.stderr.decode(errors="replace").replace(root, "@"),
            "calls": {l.split()[1]: int(l.split()[2]) for l in lines if l.startswith("calls ")},
            "injected": any(l.startswith("fault ") and l.endswith(" injected") for l in lines),
            "leaks": [l for l in lines if l.startswith("leak ")],
            "exited": "exit" in lines,
            "tree": snapshot(root, scenario.timed),
            "files": {rel: read_bytes(os.path.join(root, rel))
                      for rel in ("dst", "dst.~1~", "dst.~2~") + ((scenario.metalog,)
                                                                  if scenario.metalog else ())},
            "command": " ".join(
                ["cd <fresh copy of the %s set-up> &&" % scenario.name] +
                ["%s=%s" % (k, env[k]) for k in ("LD_PRELOAD", "QS_FAULT_TARGET")
                 if k in env] +
                (["QS_FAULT_CALL=%s QS_FAULT_NTH=%d QS_FAULT_ERRNO=%s" % fault] if fault else []) +
                (["QS_FAULT_ALSO=%s" % scenario.also] if fault and scenario.also else []) +
                (["QS_FAULT_ALSO=%s" % scenario.always] if scenario.always else []) +
                [binary] + args).replace(root, "$PWD"),
        }
        shutil.rmtree(work, ignore_errors=True)
        return result


def sample(count, quick):
    if count <= (4 if quick else 12):
        return list(range(1, count + 1))
    head, tail, middle = (2, 2, 2) if quick else (6, 4, 4)
    picks = set(range(1, head + 1)) | set(range(count - tail + 1, count + 1))
    for i in range(1, middle + 1):
        picks.add(head + (count - head - tail) * i // (middle + 1))
    return sorted(picks)


def error_text(name):
    return os.strerror(getattr(errno_module, name))


def difference(base, r):
    """The first few things that differ between two runs, for the report."""
    notes = []
    for name in sorted(set(base["tree"]) | set(r["tree"])):
        if base["tree"].get(name) != r["tree"].get(name):
            notes.append("%s %s -> %s" % (name, base["tree"].get(name), r["tree"].get(name)))
    if base["out"] != r["out"]:
        notes.append("output %r -> %r" % (base["out"], r["out"]))
    if base["err"] != r["err"]:
        notes.append("messages %r -> %r" % (base["err"], r["err"]))
    return "; ".join(notes[:3])


def judge_install(scenario, base, r, fault):
    """Outcome name and the broken rule, if any."""
    family, _, err = fault
    transparent = family in TRANSFER_FAMILIES and err in TRANSFER_ERRORS
    # A hidden name may stay only where a message names it (the failure to
    # remove it, say).
    left = [name for name in r["tree"] if os.path.basename(name).startswith(".install-")
            and "%s'" % os.path.basename(name) not in r["err"]]
    if left:
        return "BAD", "hidden name left behind unreported: %s" % left[0]
    if scenario.kept and r["status"] != 0:
        dest, old = scenario.kept[:2]
        if old is None:
            old = base["files"][dest]
        kept = r["files"][dest] == old and r["tree"].get(dest, ())[:2] == base_old_type(scenario)
        # Put in place whole, only its hidden directory could not be removed.
        placed = (r["tree"].get(dest) == base["tree"].get(dest) and
                  all("cannot remove `.install-" in l for l in r["err"].splitlines() if l))
        if not kept and not placed:
            return "BAD", "the old destination was lost or altered"
    if r["status"] == 0:
        same = (r["tree"] == base["tree"] and r["out"] == base["out"] and
                r["err"] == base["err"])
        if same:
            return "absorbed", None
        return "BAD", "status 0 but the result differs from the fault-free run: " + difference(
            base, r)
    if scenario.metalog and r["files"][scenario.metalog] not in (None, b"") and \
            not r["files"][scenario.metalog].endswith(b"\n"):
        return "BAD", "the metalog does not end with a whole entry"
    if transparent and err == "short" and scenario.metalog:
        lost = "install: cannot write to metalog `@/%s'" % scenario.metalog
        if r["status"] == 1 and r["err"].splitlines() == [lost]:
            return "reported", None
    if transparent:
        return "BAD", "an interrupted or short transfer was not retried"
    if r["status"] != 1:
        return "BAD", "exit status %d" % r["status"]
    lines = [l for l in r["err"].splitlines() if l]
    if not lines:
        return "BAD", "failure without a message"
    verbose_lines = base["err"].splitlines()
    for line in lines:
        if not line.startswith("install: "):
            return "BAD", "a message without the program name: %r" % line
    texts = [error_text(err)]
    if scenario.also:
        texts.append(error_text(scenario.also.split(":")[2]))

    def with_error_text(line):
        return any(line.endswith(": " + t) and
                   ERROR_LINE.fullmatch(line[len("install: "):-len(": " + t)]) for t in texts)

    reported = [l for l in lines if with_error_text(l)]
    plain = [l for l in lines if PLAIN_LINE.fullmatch(l[len("install: "):])]
    extra = [l for l in lines if l not in reported and l not in plain and l not in verbose_lines
             and not any(l.endswith(": " + t) for t in texts)]
    if not reported and not plain:
        return "BAD", "no message carries the injected error's text"
    if extra:
        return "BAD", "unexpected message %r" % extra[0]
    if scenario.backup_of:
        dest, old = scenario.backup_of
        files = r["files"]
        if old not in files.values():
            return "BAD", "the old destination is lost"
        new = base["files"][dest]
        if files[dest] not in (old, new) and "cannot un-backup" not in r["err"]:
            return "BAD", "the backup was not put back under the destination's name"
    fatal = any(FATAL_LINE.fullmatch(l[len("install: "):].rsplit(": ", 1)[0]) or
                FATAL_LINE.fullmatch(l[len("install: "):]) for l in lines)
    if scenario.operands and not fatal:
        for source, dest in scenario.operands:
            if "`%s'" % source in r["err"] or "`%s'" % dest in r["err"]:
                continue
            mine = {k: v for k, v in r["tree"].items() if k == dest}
            theirs = {k: v for k, v in base["tree"].items() if k == dest}
            if mine != theirs:
                return "BAD", "operand %s was not installed after another one failed" % source
    return "reported", None


def base_old_type(scenario):
    """Type and bits of the old destination the set-ups make."""
    return (stat.S_IFREG, scenario.kept[2] if scenario.kept and len(scenario.kept) > 2 else 0o600)


def judge_test(base, r, fault):
    if r["status"] not in (0, 1) or r["out"]:
        return "BAD", "status %d, output %r" % (r["status"], r["out"])
    if r["err"]:
        return "BAD", "unexpected message %r" % r["err"]
    return ("absorbed" if r["status"] == base["status"] else "result-changed"), None


def judge(scenario, base, r, fault):
    if r["status"] < 0 or re.search(r"Sanitizer|runtime error:", r["err"]):
        return "BAD", "crash or sanitizer report (status %d)" % r["status"]
    if not r["injected"]:
        return "not-reached", None
    if r["leaks"] and r["exited"]:
        return "BAD", "descriptor left open: %s" % r["leaks"][0]
    if scenario.program == "test":
        return judge_test(base, r, fault)
    return judge_install(scenario, base, r, fault)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="fewer calls per family")
    parser.add_argument("--jobs", type=int, default=min(16, os.cpu_count() or 2))
    parser.add_argument("--only", action="append", help="scenario name (repeatable)")
    parser.add_argument("--known", action="append", default=[],
                        help="FAMILY:ERROR whose broken rules are counted as known faults "
                             "and do not fail the sweep (repeatable)")
    options = parser.parse_args()

    build = os.path.abspath(options.build)
    shim = os.path.join(build, "tests", "fault", "libquillset_fault_shim.so")
    for needed in (shim, os.path.join(build, "bin", "install"), os.path.join(build, "bin", "test")):
        if not os.path.exists(needed):
            sys.exit("fault sweep: %s is missing; build the project first" % needed)
    if os.geteuid() != 0:
        print("fault sweep: not root; the owner-changing scenarios are skipped")
    scratch = tempfile.mkdtemp(prefix="qs-fault-sweep-")
    write_stand_ins(scratch)
    runner = Runner(build, shim, scratch)
    scenarios = [s for s in SCENARIOS if not options.only or s.name in options.only]
    if os.geteuid() != 0:
        scenarios = [s for s in scenarios if "-o" not in s.args]

    bad = []
    table = {}  # (family, error) -> {outcome: count}
    total = 0
    known = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            bases = dict(zip((s.name for s in scenarios),
                             pool.map(runner.run, scenarios)))
            jobs = []
            for s in scenarios:
                base = bases[s.name]
                copied = all(base["tree"].get(src, ())[4:5] == base["tree"].get(dst, ())[4:5]
                             for src, dst in s.copies)
                if not base["exited"] or not base["calls"]:
                    # Without the shim's report nothing below would run at
                    # all, and the sweep would pass for nothing.
                    bad.append((s.name, "fault-free run", "the fault shim did not report "
                                "(not loaded?): status %d: %s" % (base["status"], base["err"]),
                                base["command"]))
                    continue
                if s.program == "install" and (base["status"] != 0 or base["leaks"] or
                                               not copied):
                    bad.append((s.name, "fault-free run", "status %d: %s %s" % (
                        base["status"], base["err"].strip(), base["leaks"]), base["command"]))
                    continue
                for family, count in sorted(base["calls"].items()):
                    errors = ERRORS + (TRANSFER_ERRORS if family in TRANSFER_FAMILIES else [])
                    for n in sample(count, options.quick):
                        for err in errors:
                            fault = (family, n, err)
                            jobs.append((s, fault, pool.submit(runner.run, s, fault)))
            for s, fault, future in jobs:
                r = future.result()
                outcome, why = judge(s, bases[s.name], r, fault)
                total += 1
                if why and "%s:%s" % (fault[0], fault[2]) in options.known:
                    outcome, why = "known-fault", None
                    known += 1
                cell = table.setdefault((fault[0], fault[2]), {})
                cell[outcome] = cell.get(outcome, 0) + 1
                if why:
                    bad.append((s.name, "%s #%d %s" % fault, why + "\n      " +
                                r["err"].strip().replace("\n", "\n      "), r["command"]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    outcomes = ["absorbed", "reported", "result-changed", "not-reached", "known-fault", "BAD"]
    print("%d runs over %d scenarios (%s)" % (total + len(scenarios), len(scenarios),
                                              ", ".join(s.name for s in scenarios)))
    print("%-16s %-7s" % ("call", "error") + "".join("%15s" % o for o in outcomes))
    for (family, err) in sorted(table):
        cell = table[(family, err)]
        print("%-16s %-7s" % (family, err) + "".join("%15d" % cell.get(o, 0) for o in outcomes))
    # One report per scenario, call, error and broken rule; the calls
    # that broke it the same way are listed with it.
    grouped = {}
    for name, what, why, command in bad:
        family_error = re.sub(r" #\d+", "", what)
        key = (name, family_error, why.split(":")[0])
        grouped.setdefault(key, []).append((what, why, command))
    for (name, family_error, _), cases in grouped.items():
        what, why, command = cases[0]
        calls = ", ".join(re.sub(r"^\S+ (#\d+).*", r"\1", c[0]) for c in cases)
        print("\nBAD %s, %s (calls %s): %s\n  reproduce: %s" % (
            name, family_error, calls, why, command))
    if known:
        print("\n%d runs met known faults (%s)" % (known, ", ".join(options.known)))
    failed_runs = sum(1 for _, what, _, _ in bad if what != "fault-free run")
    print("\nfault sweep: %d passed, %d failed" % (total - failed_runs, len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
