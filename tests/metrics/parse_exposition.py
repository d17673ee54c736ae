#!/usr/bin/python3
"""Parses a Prometheus text exposition with prometheus_client's parser.

Prints one line per sample, `name{label="value",...}<TAB>value`, labels sorted, then one
line `#name<TAB>series` per series name a query may use (also for a family without
samples). Exits non-zero when the text does not parse, or a family lacks its HELP or TYPE
line.
"""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    names = set()
    for family in text_string_to_metric_families(text):
        if family.type == "unknown":
            sys.exit(f"{family.name}: no TYPE line")
        if not family.documentation:
            sys.exit(f"{family.name}: no HELP line")
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"{sample.name}{{{labels}}}\t{sample.value!r}")
        # The parser drops a counter's _total from the family name.
        if family.type == "counter":
            names.add(family.name + "_total")
        elif family.type == "histogram":
            names.update(family.name + suffix for suffix in ("_bucket", "_count", "_sum"))
        else:
            names.add(family.name)
    for name in sorted(names):
        print(f"#name\t{name}")


if __name__ == "__main__":
    main()
