"""A Wayland compositor stand-in that hands out keymaps no real compositor would: one
whose file is shorter than announced, one of 256 MiB, one with a key at a far code, one
naming an include with terminal escapes; or a plain US one ("us"), or nothing at all to a
connection, as a compositor too busy to answer ("silent"). It offers a seat with a
keyboard and nothing else; the keymap of each new connection is the one named in the file
given (read at each connection). Prints "ready" once it listens."""

import os
import socket
import struct
import sys
import threading

KEYMAPS = {
    "short": (b"xkb_keymap {".ljust(4096), 65536),
    "huge": (b"xkb_keymap {", 256 << 20),
    "far": (b'xkb_keymap { xkb_keycodes "k" { <FAR> = 40000000; <AE01> = 10; }; '
            b'xkb_types { include "complete" }; xkb_compat { include "complete" }; '
            b'xkb_symbols { key <AE01> { [ 1 ] }; }; };\0', None),
    "escape": (b'xkb_keymap { xkb_keycodes { include "\x1b]0;retitled\x07" }; xkb_types { include "complete" }; '
               b'xkb_compat { include "complete" }; xkb_symbols { include "pc" }; };\0', None),
    "us": (b'xkb_keymap { xkb_keycodes { include "evdev" }; xkb_types { include "complete" }; '
           b'xkb_compat { include "complete" }; xkb_symbols { include "pc+us" }; };\0', None),
}


def keymap_fd(mode):
    data, size = KEYMAPS[mode]
    fd = os.memfd_create("keymap")
    os.write(fd, data)
    if size is None:
        size = len(data)
    elif mode == "huge":
        os.ftruncate(fd, size)
    return fd, size


def string(s):
    b = s.encode() + b"\0"
    return struct.pack("<I", len(b)) + b + b"\0" * (-len(b) % 4)


def event(obj, opcode, payload=b""):
    return struct.pack("<II", obj, (8 + len(payload)) << 16 | opcode) + payload


def serve(conn, mode):
    objects = {1: "wl_display"}
    buf = b""
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                return
            if mode == "silent":
                continue
            buf += data
            while len(buf) >= 8:
                obj, word = struct.unpack("<II", buf[:8])
                size, op = word >> 16, word & 0xffff
                if len(buf) < size:
                    break
                args, buf = buf[8:size], buf[size:]
                kind = objects.get(obj)
                if kind == "wl_display" and op == 0:  # sync
                    cb, = struct.unpack("<I", args[:4])
                    conn.sendall(event(cb, 0, struct.pack("<I", 1)) + event(1, 1, struct.pack("<I", cb)))
                elif kind == "wl_display" and op == 1:  # get_registry
                    reg, = struct.unpack("<I", args[:4])
                    objects[reg] = "wl_registry"
                    conn.sendall(event(reg, 0, struct.pack("<I", 1) + string("wl_seat") + struct.pack("<I", 1)))
                elif kind == "wl_registry" and op == 0:  # bind: name, interface, version, id
                    n, = struct.unpack("<I", args[4:8])
                    new = struct.unpack("<I", args[8 + n + (-n % 4) + 4:][:4])[0]
                    objects[new] = "wl_seat"
                    conn.sendall(event(new, 0, struct.pack("<I", 3)))  # pointer and keyboard
                elif kind == "wl_seat" and op == 1:  # get_keyboard
                    kb, = struct.unpack("<I", args[:4])
                    objects[kb] = "wl_keyboard"
                    fd, size = keymap_fd(mode)
                    msg = event(kb, 0, struct.pack("<II", 1, size))
                    conn.sendmsg([msg], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", fd))])
                    os.close(fd)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    path, mode_file = sys.argv[1], sys.argv[2]
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        with open(mode_file) as f:
            mode = f.read().strip()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
