"""Reads the output of `docker-compose config` on standard input and prints
the facts of each service that our compose reader also produces, as JSON, in
the forms our plan uses (mount texts, publish texts, seconds)."""
import json
import os
import re
import shlex
import sys

import yaml


def unescaped(text):
    # `config` writes compose text again, with "$" doubled.
    return text.replace("$$", "$") if isinstance(text, str) else text


def scalar(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return unescaped(str(value))


def seconds(text):
    total = 0.0
    for number, unit in re.findall(r"([0-9.]+)(ms|us|ns|h|m|s)", text):
        total += float(number) * {"h": 3600, "m": 60, "s": 1, "ms": 0.001, "us": 1e-6, "ns": 1e-9}[unit]
    return total


def words(value):
    if value is None:
        return []
    if isinstance(value, str):
        return shlex.split(unescaped(value))
    return [scalar(v) for v in value]


def publish(entry):
    if isinstance(entry, dict):
        text = "%s:%s" % (entry["published"], entry["target"])
        if entry.get("host_ip"):
            text = entry["host_ip"] + ":" + text
        return text
    spec = str(entry).split("/")[0]
    host_ip, _, rest = spec.rpartition(":")
    ip, _, published = host_ip.rpartition(":")
    if ip and ":" in ip and not ip.startswith("["):
        ip = "[" + ip + "]"
    return (ip + ":" if ip else "") + published + ":" + rest


def mount(entry):
    if isinstance(entry, dict):
        source, target, readonly = entry.get("source", ""), entry["target"], entry.get("read_only", False)
    else:
        parts = entry.split(":")
        source, target = parts[0], parts[1]
        readonly = len(parts) > 2 and "ro" in parts[2].split(",")
    kind = "bind" if source.startswith("/") else "volume"
    return "type=%s,source=%s,target=%s%s" % (kind, source, target, ",readonly" if readonly else "")


def healthcheck(check):
    if not check or check.get("disable"):
        return None
    test = check.get("test")
    if isinstance(test, str):
        words_, shell = [test], True
    else:
        if test[0] == "NONE":
            return None
        words_, shell = [scalar(t) for t in test[1:]], test[0] == "CMD-SHELL"
    return {
        "test": words_,
        "shellForm": shell,
        "interval": seconds(check["interval"]) if "interval" in check else 30.0,
        "timeout": seconds(check["timeout"]) if "timeout" in check else 30.0,
        "retries": int(check.get("retries", 3)),
        "startPeriod": seconds(check["start_period"]) if "start_period" in check else 0.0,
    }


def build(section, key, image):
    if section is None:
        return None
    if isinstance(section, str):
        section = {"context": section}
    context = section["context"]
    args = section.get("args", {})
    if isinstance(args, dict):
        args = ["%s=%s" % (k, scalar(v)) for k, v in args.items()]
    return {
        "context": context,
        "dockerfile": os.path.normpath(os.path.join(context, section.get("dockerfile", "Dockerfile"))),
        "tag": image or key + ":latest",
        "args": sorted(args),
    }


def service_facts(key, svc, project):
    entrypoint = words(svc.get("entrypoint"))
    facts = {
        "image": svc.get("image") or key + ":latest",
        "name": svc.get("container_name", project + "-" + key),
        "env": {k: scalar(v) for k, v in (svc.get("environment") or {}).items() if v is not None},
        "entrypoint": entrypoint[:1],
        "command": entrypoint[1:] + words(svc.get("command")),
        "user": svc.get("user"),
        "workdir": svc.get("working_dir"),
        "publish": [publish(p) for p in svc.get("ports", [])],
        "mounts": [mount(v) for v in svc.get("volumes", [])],
        "networks": sorted(n for n in (svc.get("networks") or {}) if n != "default"),
        "dependsOn": {k: v.get("condition", "service_started") for k, v in (svc.get("depends_on") or {}).items()},
        "healthcheck": healthcheck(svc.get("healthcheck")),
        "profiles": svc.get("profiles", []),
        "stopGracePeriod": seconds(svc["stop_grace_period"]) if "stop_grace_period" in svc else None,
        "stopSignal": svc.get("stop_signal"),
        "cpus": scalar(svc["cpus"]) if "cpus" in svc else None,
        "memory": scalar(svc["mem_limit"]) if "mem_limit" in svc else None,
        "build": build(svc.get("build"), key, svc.get("image")),
    }
    return facts


def main():
    project = sys.argv[1]
    config = yaml.safe_load(sys.stdin)
    top = {}
    for kind in ("volumes", "networks"):
        declared = config.get(kind) or {}
        top[kind] = sorted(declared)
        top["external" + kind.capitalize()] = sorted(k for k, v in declared.items() if (v or {}).get("external") is True)
    services = {k: service_facts(k, v, project) for k, v in config["services"].items()}
    print(json.dumps({"services": services, "top": top}, sort_keys=True))


main()
