"""An independent DNS-SD browser (python3-zeroconf, its own mDNS stack, no Avahi) bound to
one address. Prints one JSON object a line as the network changes:

    {"event": "added", "name": "Deck Test", "port": 4470, "txt": ["v=1", "os=linux"]}
    {"event": "removed", "name": "Deck Test"}

The TXT entries come in their order on the wire.

Usage: zc_browse.py ADDRESS [TYPE]   (runs until killed)
"""

import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf


def txt_entries(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return [e for e in out if e]


def main():
    address = sys.argv[1]
    stype = (sys.argv[2] if len(sys.argv) > 2 else "_kestu8-deck._tcp") + ".local."
    lock = threading.Lock()

    def say(obj):
        with lock:
            print(json.dumps(obj, ensure_ascii=False), flush=True)

    def instance(name):
        return name[:-len("." + stype)] if name.endswith("." + stype) else name

    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if info is None:
                say({"event": "unresolved", "name": instance(name)})
                return
            say({"event": "added", "name": instance(name), "port": info.port,
                 "txt": txt_entries(info.text or b""), "addresses": info.parsed_addresses()})
        elif state_change is ServiceStateChange.Removed:
            say({"event": "removed", "name": instance(name)})

    ServiceBrowser(zc, stype, handlers=[changed])
    say({"event": "ready"})
    try:
        threading.Event().wait()
    finally:
        zc.close()


if __name__ == "__main__":
    main()
