#!/usr/bin/env python3
"""Copies the handler scripts of each example (split.js, parse.js, connection.js, command.js and
timer-*.js in name order, one per timer) into its instance.json, which the driver gets whole.
Run it after editing a script: python3 examples/embed_scripts.py [DIR...]
Without folders it embeds the shipped examples; any folder laid out like them works too."""
import glob
import json
import os
import sys

HANDLERS = {
    "splitHandler": "split.js",
    "parseHandler": "parse.js",
    "connectionHandler": "connection.js",
    "commandHandler": "command.js",
}


def embed(folder):
    path = os.path.join(folder, "instance.json")
    with open(path, encoding="utf-8") as f:
        instance = json.load(f)
    timers = sorted(glob.glob(os.path.join(folder, "timer-*.js")))
    for table in instance["tables"]:
        settings = table["device"]["settings"]
        for key, name in HANDLERS.items():
            script = os.path.join(folder, name)
            if os.path.exists(script):
                with open(script, encoding="utf-8") as f:
                    settings[key] = f.read()
        for timer, script in zip(settings.get("timers", []), timers):
            with open(script, encoding="utf-8") as f:
                timer["script"] = f.read()
    with open(path, "w", encoding="utf-8") as f:
        json.dump(instance, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    folders = sys.argv[1:]
    if not folders:
        here = os.path.dirname(os.path.abspath(__file__))
        folders = [os.path.join(here, e) for e in ("line-protocol", "modbus-binary", "binary-length")]
    for folder in folders:
        if not os.path.isfile(os.path.join(folder, "instance.json")):
            sys.exit("embed_scripts: %s has no instance.json" % folder)
        embed(folder)
