#!/usr/bin/python3
"""Rewrites a package CPack made so that the same inputs always give the same bytes.

  normalize.py zip IN OUT   members sorted, time stamps SOURCE_DATE_EPOCH, Unix modes
  normalize.py deb IN OUT   the ar members and their tar members likewise, owned by root

CPack 3.25 writes the files' own time stamps and its own order; the contents are kept
as they are.
"""

import gzip
import io
import lzma
import os
import sys
import tarfile
import time
import zipfile

EPOCH = int(os.environ["SOURCE_DATE_EPOCH"])


def zip_time():
    t = time.gmtime(max(EPOCH, 315532800))  # a zip's time stamps begin in 1980
    return t[:6]


def normalize_zip(src, dst):
    with zipfile.ZipFile(src) as zin:
        members = sorted((i for i in zin.infolist() if not i.is_dir()), key=lambda i: i.filename)
        data = {i.filename: zin.read(i) for i in members}
    with zipfile.ZipFile(dst, "w") as zout:
        for i in members:
            info = zipfile.ZipInfo(i.filename, zip_time())
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            mode = 0o755 if i.filename.endswith(".exe") else 0o644
            info.external_attr = (0o100000 | mode) << 16
            zout.writestr(info, data[i.filename], compresslevel=9)


def read_ar(path):
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:8] != b"!<arch>\n":
        raise SystemExit("%s: not an ar archive" % path)
    pos, out = 8, []
    while pos < len(blob):
        head = blob[pos:pos + 60]
        name = head[:16].decode().strip().rstrip("/")
        size = int(head[48:58].decode().strip())
        out.append((name, blob[pos + 60:pos + 60 + size]))
        pos += 60 + size + (size & 1)
    return out


def write_ar(path, members):
    with open(path, "wb") as f:
        f.write(b"!<arch>\n")
        for name, data in members:
            f.write(("%-16s%-12d%-6d%-6d%-8s%-10d`\n" % (name, EPOCH, 0, 0, "100644", len(data))).encode())
            f.write(data)
            if len(data) & 1:
                f.write(b"\n")


def normalize_tar(name, data):
    if name.endswith(".gz"):
        raw = gzip.decompress(data)
    elif name.endswith(".xz"):
        raw = lzma.decompress(data)
    else:
        raw = data
    out = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(raw)) as tin, \
            tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tout:
        members = sorted(tin.getmembers(), key=lambda m: m.name.rstrip("/"))
        for m in members:
            body = tin.extractfile(m).read() if m.isfile() else None
            m.mtime = EPOCH
            m.uid = m.gid = 0
            m.uname = m.gname = "root"
            tout.addfile(m, io.BytesIO(body) if body is not None else None)
    raw = out.getvalue()
    if name.endswith(".gz"):
        buf = io.BytesIO()
        with gzip.GzipFile(fileobj=buf, mode="wb", compresslevel=9, mtime=0, filename="") as g:
            g.write(raw)
        return buf.getvalue()
    if name.endswith(".xz"):
        return lzma.compress(raw, preset=6)
    return raw


def normalize_deb(src, dst):
    members = read_ar(src)
    names = [n for n, _ in members]
    if names[0] != "debian-binary" or not names[1].startswith("control.tar"):
        raise SystemExit("%s: members %r are not a Debian package's" % (src, names))
    write_ar(dst, [(n, d if n == "debian-binary" else normalize_tar(n, d)) for n, d in members])


def main():
    kind, src, dst = sys.argv[1:4]
    {"zip": normalize_zip, "deb": normalize_deb}[kind](src, dst)


if __name__ == "__main__":
    main()
