#!/usr/bin/env python3
"""Build a benchmark tree with a fixed seed.

Usage: mktree.py DIR FILES MEGABYTES

Small and large files, random and text data, nested directories,
symbolic links, hard links and sparse files.
"""
import os
import random
import sys


def main():
    root, nfiles, megs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rnd = random.Random(20261221)
    pool = rnd.randbytes(32 << 20)
    words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 9))) for _ in range(4000)]
    text = b' '.join(rnd.choice(words) for _ in range(2 << 20)) + b'\n'
    budget = megs << 20
    large = max(1, nfiles // 400)          # a few large files take most of the bytes
    small_total = nfiles - large
    dirs = [root]
    os.makedirs(root, exist_ok=True)
    for i in range(nfiles // 40):
        parent = rnd.choice(dirs)
        d = os.path.join(parent, 'dir%04d' % i)
        os.makedirs(d, exist_ok=True)
        dirs.append(d)
    made = []
    used = 0
    for i in range(small_total):
        d = rnd.choice(dirs)
        size = int(rnd.paretovariate(1.2) * 600) if rnd.random() < 0.9 else rnd.randint(4096, 200000)
        size = min(size, 400000)
        src = text if rnd.random() < 0.5 else pool
        off = rnd.randrange(0, len(src) - size - 1)
        p = os.path.join(d, 'f%05d.%s' % (i, 'txt' if src is text else 'bin'))
        with open(p, 'wb') as f:
            f.write(src[off:off + size])
        made.append(p)
        used += size
    left = max(0, budget - used)
    for i in range(large):
        size = left // large
        p = os.path.join(rnd.choice(dirs), 'large%03d.bin' % i)
        with open(p, 'wb') as f:
            while size > 0:
                n = min(size, len(pool) // 2)
                off = rnd.randrange(0, len(pool) - n)
                f.write(pool[off:off + n])
                size -= n
    for i in range(20):
        p = os.path.join(rnd.choice(dirs), 'sparse%02d' % i)
        with open(p, 'wb') as f:
            f.truncate(8 << 20)
            f.seek(rnd.randrange(0, 8 << 20))
            f.write(pool[:4096])
    for i in range(nfiles // 100):
        target = rnd.choice(made)
        os.symlink(os.path.relpath(target, os.path.dirname(target)),
                   os.path.join(os.path.dirname(target), 'sym%04d' % i))
        os.link(target, os.path.join(rnd.choice(dirs), 'hard%04d' % i))


if __name__ == '__main__':
    main()
