"""Read the logs of a sanitizer run and fail on every report that concerns
sievrin.

Usage: python tools/sanitizer_reports.py PATH...   (log files or directories)

The run writes AddressSanitizer, LeakSanitizer and UBSan reports to files
(ASAN_OPTIONS / UBSAN_OPTIONS log_path), one per process.  This script
prints each finding and exits with status 1 when there is one:

* every AddressSanitizer error (out of bounds, use after free, double free,
  ...) and every UBSan "runtime error", wherever it happened;
* every leak whose allocation stack passes through the project's code: any
  C++ source or header at its top (bloom.cpp, sievrin.cpp, sievrin_tools.cpp,
  sievrin_files.cpp, tarnel.h, ...) or either shared object;
* every ThreadSanitizer report (a data race, a lock taken in two orders, ...)
  with a stack that passes through the project's code, and every error of
  ThreadSanitizer itself.

The interpreter keeps a good deal of memory until the process ends on
purpose; such "leaks" have no frame of ours and are counted, not reported.
So are ThreadSanitizer's reports with no frame of ours: they concern code
that is not instrumented (the interpreter, pyarrow), whose own locks and
atomics it does not see; those known are suppressed by tools/tsan.supp.
A leak of a record that a test drives through ctypes (the stack goes
through libffi) belongs to that test, not to the module, and is counted
with them.
"""
import os
import re
import sys

# Every C++ source and header at the top of the project is ours, and so is
# every frame in one of the built modules (sievrin, sievrin_tools).
SOURCES = sorted(name for name in os.listdir(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))) if name.endswith((".cpp", ".h")))
OURS = re.compile("|".join(
    [r"(?<![\w.-])" + re.escape(name) + r"\b" for name in SOURCES] +
    [r"/sievrin[\w.-]*\.so\b",
     r"\b(?:bloom_\w+|tarnel_\w+|files_\w+|tools_\w+|init_tarnel_load_state|"
     r"PyInit_sievrin\w*)\b"]))
ERROR = re.compile(r"(?m)^==\d+==ERROR: ")
LEAK_BLOCK = re.compile(r"(?m)^(?=(?:Direct|Indirect) leak of )")
RUNTIME_ERROR = re.compile(r"(?m)^.*runtime error: .*$")
TSAN_REPORT = re.compile(r"(?ms)^WARNING: ThreadSanitizer: .*?(?=^==================$|\Z)")
TSAN_ERROR = re.compile(r"(?m)^(?:FATAL: ThreadSanitizer|ThreadSanitizer: CHECK failed).*$")


def log_files(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                yield os.path.join(path, name)
        elif os.path.exists(path):
            yield path


def scan(text):
    """(findings, ignored leak count) of one log's text."""
    findings = []
    ignored = 0
    for m in RUNTIME_ERROR.finditer(text):
        end = text.find("\n\n", m.end())
        findings.append(text[m.start():end if end >= 0 else None])
    for m in TSAN_REPORT.finditer(text):
        if OURS.search(m.group()):
            findings.append(m.group().strip())
        else:
            ignored += 1
    findings += TSAN_ERROR.findall(text)
    starts = [m.start() for m in ERROR.finditer(text)] + [len(text)]
    for begin, end in zip(starts, starts[1:]):
        report = text[begin:end]
        if "ERROR: LeakSanitizer" not in report.splitlines()[0]:
            findings.append(report.strip())
            continue
        for block in LEAK_BLOCK.split(report)[1:]:
            block = block.split("\nSUMMARY:")[0].strip()
            if OURS.search(block) and "libffi" not in block:
                findings.append(block)
            else:
                ignored += 1
    return findings, ignored


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    files = list(log_files(argv))
    findings = 0
    ignored = 0
    for path in files:
        with open(path, errors="replace") as f:
            found, skipped = scan(f.read())
        ignored += skipped
        for report in found:
            findings += 1
            print(f"--- {path}\n{report}\n")
    print(f"sanitizer logs: {len(files)} file(s), {findings} finding(s), "
          f"{ignored} leak(s) or race report(s) outside sievrin not reported")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
