#!/usr/bin/env python3
"""Independent checker of archives in the 2048-byte block format.

Usage: tavcheck.py [--json] [--data] VOLUME...

Reads the volumes in order and validates every block: checksum, logical
block number, volume number, magic, release fields, entry numbering, the
number and numbering of data blocks of each file, and the end-of-archive
block.  Prints a summary line, or with --json a list of entries (with the
SHA-256 of each regular file's data when --data is given).  Exit status 0
when the archive is valid, 1 otherwise.
"""
import hashlib
import json
import stat
import sys

BLOCK = 2048
DATA = 1792
M_ARCHIVE, M_HEADER, M_DATA, M_END = 0x1234, 0x2345, 0x3456, 0x7890


class Bad(Exception):
    pass


def unlzw(data, limit):
    """Decode an LZW stream of the compress format: 0x1f 0x9d, a flag byte
    (0x80 block mode, low bits the largest code width), then codes from 9
    bits up, least significant bit first, in groups of eight codes that are
    padded out when the width changes or the table is cleared."""
    if len(data) < 3 or data[0] != 0x1f or data[1] != 0x9d:
        raise Bad('compressed data without the stream header')
    maxbits = data[2] & 0x1f
    block = data[2] & 0x80
    if not 9 <= maxbits <= 16:
        raise Bad('compressed data with %d-bit codes' % maxbits)
    bits = int.from_bytes(data[3:], 'little')
    total = (len(data) - 3) * 8
    pos = 0
    n_bits = 9
    ncodes = 0
    first = 257 if block else 256
    strings = [bytes([i]) for i in range(256)] + ([b''] if block else [])
    out = bytearray()
    prev = None
    while pos + n_bits <= total and len(out) < limit:
        if len(strings) > (1 << n_bits) - 1 and n_bits < maxbits:
            pos += ((8 - ncodes % 8) % 8) * n_bits
            ncodes = 0
            n_bits += 1
            continue
        code = (bits >> pos) & ((1 << n_bits) - 1)
        pos += n_bits
        ncodes += 1
        if block and code == 256:
            pos += ((8 - ncodes % 8) % 8) * n_bits
            ncodes = 0
            n_bits = 9
            strings = strings[:257]
            prev = None
            continue
        if code < len(strings):
            cur = strings[code]
        elif code == len(strings) and prev is not None:
            cur = prev + prev[:1]
        else:
            raise Bad('bad LZW code %d' % code)
        out += cur
        if prev is not None and len(strings) < (1 << maxbits):
            strings.append(prev + cur[:1])
        prev = cur
    return bytes(out[:limit])


class Collect:
    def __init__(self):
        self.data = bytearray()

    def update(self, piece):
        self.data += piece


def hexfield(b, off, width):
    """Right-aligned lower-case hex text; leading blanks."""
    raw = b[off:off + width].decode('latin-1')
    s = raw.lstrip(' ')
    if not s:
        raise Bad('empty number field at %d: %r' % (off, raw))
    for c in s:
        if c not in '0123456789abcdef':
            raise Bad('bad hex field at %d: %r' % (off, raw))
    if len(raw) != width or (len(s) > 1 and s[0] == '0'):
        raise Bad('badly aligned hex field at %d: %r' % (off, raw))
    return int(s, 16)


def text(b, off, width):
    raw = b[off:off + width]
    n = raw.find(b'\0')
    if n < 0:
        raise Bad('text field at %d not terminated' % off)
    return raw[:n].decode('latin-1')


def check_checksum(b):
    stored = hexfield(b, 128, 8)
    body = bytearray(b)
    body[128:136] = b'       0'
    unsigned = sum(body) & 0xffffffff
    signed = sum(x - 256 if x > 127 else x for x in body) & 0xffffffff
    if stored not in (signed, unsigned):
        raise Bad('checksum %08x, expected %08x' % (stored, signed))


def blocks_of(paths):
    for vol, p in enumerate(paths):
        with open(p, 'rb') as f:
            data = f.read()
        if len(data) % BLOCK:
            raise Bad('%s: length %d is not a whole number of blocks' % (p, len(data)))
        for i in range(0, len(data), BLOCK):
            yield vol, data[i:i + BLOCK]


def check(paths, want_data):
    entries = []
    expect_block = 0
    started = False
    ended = False
    entry_no = 0
    cur = None          # entry whose data blocks are expected
    cur_left = 0
    cur_blk = 0
    hasher = None
    artime = None
    nblocks = 0
    for vol, b in blocks_of(paths):
        if ended:
            if any(b):
                raise Bad('non-zero block after the end of the archive')
            continue
        if not started and not any(b):
            continue
        check_checksum(b)
        magic = hexfield(b, 176, 4)
        if magic not in (M_ARCHIVE, M_HEADER, M_DATA, M_END):
            raise Bad('bad magic %x' % magic)
        lbn = hexfield(b, 136, 8)
        if lbn != expect_block:
            raise Bad('logical block %d, expected %d' % (lbn, expect_block))
        expect_block += 1
        nblocks += 1
        if hexfield(b, 180, 4) != vol:
            raise Bad('block %d: volume %d in volume file %d' % (lbn, hexfield(b, 180, 4), vol))
        if (hexfield(b, 184, 4), hexfield(b, 188, 4), hexfield(b, 192, 4)) != (15, 1, 1):
            raise Bad('block %d: release fields' % lbn)
        t = hexfield(b, 152, 8)
        if artime is None:
            artime = t
        elif t != artime:
            raise Bad('block %d: archive time differs' % lbn)
        eno = hexfield(b, 196, 8)
        fblk = hexfield(b, 144, 8)
        if not started:
            if magic != M_ARCHIVE or lbn != 0:
                raise Bad('archive does not start with an archive header')
            started = True
            if eno != 0 or fblk != 0:
                raise Bad('archive header numbering')
            continue
        if cur_left:
            if magic != M_DATA:
                raise Bad('block %d: expected data block %d of "%s"' % (lbn, cur_blk, cur['name']))
            if eno != cur['entry'] or fblk != cur_blk:
                raise Bad('block %d: data block numbering' % lbn)
            if text(b, 0, 128)[:64] != cur['short'][:64]:
                raise Bad('block %d: data block name %r' % (lbn, text(b, 0, 128)))
            piece = min(DATA, cur_left)
            if hasher:
                hasher.update(b[256:256 + piece])
            if any(b[256 + piece:]):
                raise Bad('block %d: last data block not zero-padded' % lbn)
            cur_left -= piece
            cur_blk += 1
            if not cur_left and hasher:
                if isinstance(hasher, Collect):
                    cur['sha256'] = hashlib.sha256(unlzw(bytes(hasher.data), cur['size'])).hexdigest()
                else:
                    cur['sha256'] = hasher.hexdigest()
            continue
        if magic == M_END:
            if eno != 0 or fblk != 0:
                raise Bad('end block numbering')
            ended = True
            continue
        if magic != M_HEADER:
            raise Bad('block %d: unexpected magic %x' % (lbn, magic))
        entry_no += 1
        if eno != entry_no or fblk != 0:
            raise Bad('block %d: entry number %d, expected %d' % (lbn, eno, entry_no))
        mode = hexfield(b, 384, 8)
        size = hexfield(b, 440, 8)
        flags = hexfield(b, 472, 8)
        if size >= 0x80000000:
            raise Bad('block %d: size does not fit' % lbn)
        short = text(b, 0, 128)
        slink = text(b, 256, 128)
        area = b[1024:]
        pos = 0
        name = short
        link = slink
        if flags & 0x20:
            n = area.index(b'\0')
            name = area[:n].decode('latin-1')
            pos = n + 1
        if flags & 0x40:
            n = area.index(b'\0', pos)
            link = area[pos:n].decode('latin-1')
            pos = n + 1
        usize = hexfield(b, 604, 8) if flags & 0x08 else size
        if flags & 0x08:
            for s in (name, link):
                if s and not s.endswith('.Z'):
                    raise Bad('"%s": compressed entry without the .Z suffix' % name)
            name = name[:-2] if name.endswith('.Z') else name
            link = link[:-2] if link.endswith('.Z') else link
        e = {'name': name, 'short': short, 'link': link, 'mode': mode, 'size': usize, 'stored': size,
             'flags': flags, 'entry': eno, 'uid': hexfield(b, 424, 8), 'gid': hexfield(b, 432, 8),
             'nlink': hexfield(b, 416, 8), 'mtime': hexfield(b, 456, 8)}
        entries.append(e)
        regular = stat.S_ISREG(mode) and not link
        if not regular and not (flags & 0x80) and size != 0:
            raise Bad('"%s": size %d for a file without data' % (name, size))
        if flags & 0x200:
            if not regular or size > 1024 - pos:
                raise Bad('"%s": data in header that cannot hold it' % name)
            if any(area[pos + size:]):
                raise Bad('"%s": bytes after the data in the header' % name)
            stored = area[pos:pos + size]
            if flags & 0x08:
                stored = unlzw(stored, usize)
            e['sha256'] = hashlib.sha256(stored).hexdigest()
        else:
            if any(area[pos:]):
                raise Bad('"%s": bytes after the names in the header' % name)
            if (regular or flags & 0x80) and size:
                cur, cur_left, cur_blk = e, size, 1
                hasher = Collect() if (want_data and flags & 0x08) else hashlib.sha256() if want_data else None
            elif regular:
                e['sha256'] = hashlib.sha256(b'').hexdigest()
    if not started:
        raise Bad('no archive header')
    if cur_left:
        raise Bad('archive ends inside the data of "%s"' % cur['name'])
    if not ended:
        raise Bad('no end-of-archive block')
    return entries, nblocks


def main(argv):
    as_json = '--json' in argv
    want_data = '--data' in argv
    paths = [a for a in argv if not a.startswith('--')]
    try:
        entries, nblocks = check(paths, want_data)
    except (Bad, OSError, ValueError) as exc:
        print('INVALID: %s' % exc)
        return 1
    if as_json:
        for e in entries:
            e.pop('short', None)
            if not e['flags'] & 0x08:
                e.pop('stored', None)
        print(json.dumps(entries))
    else:
        reg = sum(1 for e in entries if stat.S_ISREG(e['mode']))
        for e in entries:
            e.pop('stored', None)
        print('entries=%d regular=%d other=%d blocks=%d' % (len(entries), reg, len(entries) - reg, nblocks))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
