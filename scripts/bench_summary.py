#!/usr/bin/env python3
"""Pairs Google Benchmark results "<figure>/ours" with "<figure>/openssl" and
writes the summary TSV: name, ours, openssl, unit, ratio (above 1 = we are
faster). Throughput figures (bytes_per_second) are in MB/s with ratio
ours/openssl; figures with an items_per_second counter are in ops/s with ratio
ours/openssl; other figures are times per operation with ratio
openssl_time/ours_time. A "<figure>/paired" run measures both sides itself,
alternately in the same loop, and reports them as the counters ours_ms and
openssl_ms (times per operation). Name components Google Benchmark adds
(iterations:N, manual_time, ...) are not part of a figure's name. Rows from
--extra files (same columns) are appended; a later row replaces an earlier
one of the same name. Standard library only."""

import argparse
import json
import sys

SIDES = ("ours", "openssl")
PAIRED = "paired"
# Components Google Benchmark appends to a run name for its run options.
OPTION_PREFIXES = ("iterations:", "repeats:", "min_time:", "threads:", "process_time", "real_time",
                   "manual_time")


def strip_options(parts):
    return [p for p in parts if not p.startswith(OPTION_PREFIXES)]
TIME_SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def split_name(run_name):
    """(figure, side) for names with an "ours" or "openssl" component."""
    parts = strip_options(run_name.split("/"))
    for i, part in enumerate(parts):
        if part in SIDES or part == PAIRED:
            return "/".join(parts[:i] + parts[i + 1:]), part
    return None, None


def load_results(paths):
    """figure -> side -> benchmark entry (the median when aggregates exist)."""
    chosen = {}
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError) as err:
            print(f"skipping {path}: {err}", file=sys.stderr)
            continue
        for entry in doc.get("benchmarks", []):
            if entry.get("error_occurred"):
                continue
            run_type = entry.get("run_type", "iteration")
            aggregate = entry.get("aggregate_name")
            if run_type == "aggregate" and aggregate != "median":
                continue
            figure, side = split_name(entry.get("run_name", entry.get("name", "")))
            if figure is None:
                continue
            slot = chosen.setdefault(figure, {})
            # A median beats a single run; the first single run is kept otherwise.
            if run_type == "aggregate" or side not in slot:
                slot[side] = entry
    return chosen


def measure(entry, kind, unit=None):
    if kind == "throughput":
        return entry["bytes_per_second"] / 1e6
    if kind == "items":
        return entry["items_per_second"]
    seconds = entry["real_time"] * TIME_SCALE.get(entry.get("time_unit", "ns"), 1e-9)
    return seconds / TIME_SCALE[unit]


def fmt(value):
    if value is None:
        return "-"
    if value >= 100:
        return f"{value:.1f}"
    return f"{value:.4g}"


def row_for(figure, sides):
    paired = sides.get(PAIRED)
    if paired is not None and "ours_ms" in paired and "openssl_ms" in paired:
        o, t = paired["ours_ms"], paired["openssl_ms"]
        ratio = t / o if o > 0 and t > 0 else None
        return [figure, fmt(o), fmt(t), "ms", f"{ratio:.2f}" if ratio is not None else "-"]
    ours, theirs = sides.get("ours"), sides.get("openssl")
    if ours is None and theirs is None:
        return [figure, "-", "-", "-", "-"]
    present = [e for e in (ours, theirs) if e is not None]
    if all("bytes_per_second" in e for e in present):
        kind, unit = "throughput", "MB/s"
    elif all("items_per_second" in e for e in present):
        kind, unit = "items", "ops/s"
    else:
        kind, unit = "time", present[0].get("time_unit", "ns")
    o = measure(ours, kind, unit) if ours else None
    t = measure(theirs, kind, unit) if theirs else None
    ratio = None
    if o is not None and t is not None and o > 0 and t > 0:
        ratio = o / t if kind != "time" else t / o
    return [figure, fmt(o), fmt(t), unit, f"{ratio:.2f}" if ratio is not None else "-"]


def read_extra(paths):
    rows = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    line = line.rstrip("\r\n")
                    if not line.strip() or line.startswith("name\t") or line.startswith("#"):
                        continue
                    cols = line.split("\t")
                    if len(cols) != 5:
                        print(f"{path}: ignoring malformed row: {line!r}", file=sys.stderr)
                        continue
                    rows.append(cols)
        except OSError as err:
            print(f"skipping {path}: {err}", file=sys.stderr)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", required=True, help="summary TSV to write")
    parser.add_argument("--extra", default="", help="colon-separated TSV files of extra rows")
    parser.add_argument("results", nargs="*", help="Google Benchmark JSON files")
    args = parser.parse_args()

    results = load_results(args.results)
    rows = [row_for(figure, results[figure]) for figure in sorted(results)]
    extra = read_extra([p for p in args.extra.split(":") if p])
    names = {r[0] for r in extra}
    rows = [r for r in rows if r[0] not in names]
    latest = {r[0]: r for r in extra}
    rows += [latest[n] for n in dict.fromkeys(r[0] for r in extra)]

    # What a figure compares, when its benchmark says so (its label).
    notes = []
    for figure in sorted(results):
        labels = {e.get("label") for e in results[figure].values() if e.get("label")}
        notes += [f"{figure}: {label}" for label in sorted(labels)]

    header = ["name", "ours", "openssl", "unit", "ratio"]
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("\t".join(header) + "\n")
        for r in rows:
            f.write("\t".join(r) + "\n")
        for n in notes:
            f.write(f"# {n}\n")

    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    print()
    for r in [header] + rows:
        print("  ".join(str(c).ljust(widths[i]) if i == 0 else str(c).rjust(widths[i]) for i, c in enumerate(r)))
    if notes:
        print()
        for n in notes:
            print(f"  {n}")
    print(f"\nsummary written to {args.output}")
    return 0 if rows else 1


if __name__ == "__main__":
    sys.exit(main())
