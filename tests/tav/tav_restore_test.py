#!/usr/bin/env python3
"""Restores as the user makes them: archives of small trees written and
read back through tav, the restored tree compared with the original.

Usage: tav_restore_test.py TAV GROUP   (GROUP: names, links, stream, volumes, roundtrip)
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tavtree as tt  # noqa: E402

TAV = None
LOG = None
FAILURES = []
ROOT = os.geteuid() == 0


def expect(cond, what):
    if not cond:
        FAILURES.append(what)
        print('FAIL: ' + what)
    return cond


def tav(args, cwd, **kw):
    return tt.run([kw.pop('prog', TAV)] + args, cwd, LOG, **kw)


def fresh(tmp, name):
    d = os.path.join(tmp, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def content(path):
    """The file's bytes, None when it is missing."""
    try:
        with open(path, 'rb') as f:
            return f.read()
    except OSError:
        return None


def restored_equal(orig, restored, what, owners=True):
    diffs = tt.differences(tt.describe(orig, owners), tt.describe(restored, owners))
    return expect(not diffs, '%s: restored tree differs: %s' % (what, diffs))


# ------------------------------------------------------------- names

def test_names(tmp):
    """Names the extraction must place: ".." components, absolute names,
    a parent that is a link to a directory, shortened names."""
    src = os.path.join(tmp, 'src')
    tt.write(os.path.join(src, 'in', 'sub', 'f'), b'below\n')
    tt.write(os.path.join(src, 'up', 'f'), b'one level up\n')
    tt.write(os.path.join(tmp, 'evil'), b'outside\n')
    ar = os.path.join(tmp, 'dots.tav')
    r = tav(['-c', '-b', '20k', '-f', ar, '../up/f', 'sub/../../../evil', 'sub/f'], os.path.join(src, 'in'))
    expect(r.rc == 0, 'archive of names with "..": %r' % r)

    # Leading ".." components are dropped with a warning; a ".." after a
    # real component is refused with a warning; nothing lands outside.
    out = fresh(tmp, 'out-dots')
    inner = fresh(out, 'target')
    r = tav(['-x', '-f', ar], inner)
    expect(content(os.path.join(inner, 'up', 'f')) == b'one level up\n',
           'a name with a leading ".." is restored below the target')
    expect('[W254]' in r.err and '[W255]' in r.err and r.rc == 1,
           'stripped and refused names are warnings that set the exit status: %r' % r)
    expect(os.path.exists(os.path.join(inner, 'sub', 'f')), 'the plain name next to them is restored')
    expect(sorted(os.listdir(out)) == ['target'] and not os.path.exists(os.path.join(inner, 'evil')),
           'nothing is written outside the target: %s' % os.listdir(out))

    # Absolute names stay absolute; -P A makes them relative.
    absdir = os.path.join(tmp, 'absolute')
    tt.write(os.path.join(absdir, 'file'), b'absolute\n')
    ar = os.path.join(tmp, 'abs.tav')
    r = tav(['-c', '-b', '20k', '-f', ar, absdir], tmp)
    expect(r.rc == 0, 'archive of an absolute name: %r' % r)
    shutil.rmtree(absdir)
    rel = fresh(tmp, 'out-abs')
    r = tav(['-x', '-P', 'A', '-f', ar], rel)
    expect(os.path.isfile(os.path.join(rel, absdir.lstrip('/'), 'file')) and not os.path.exists(absdir),
           'with -P A an absolute name is restored below the current directory: %r' % r)
    r = tav(['-x', '-f', ar], rel)
    expect(r.rc == 0 and os.path.isfile(os.path.join(absdir, 'file')),
           'without -P A an absolute name is restored where it was: %r' % r)

    # A parent that exists as a link to a directory inside the target is
    # followed (a merged /usr tree); one that leads outside is not.
    tree = os.path.join(tmp, 'merged')
    tt.write(os.path.join(tree, 'bin', 'tool'), b'#!/bin/sh\n', mode=0o755)
    tt.write(os.path.join(tree, 'out', 'x'), b'x\n')
    ar = os.path.join(tmp, 'merged.tav')
    r = tav(['-c', '-b', '20k', '-f', ar, 'bin', 'out'], tree)
    target = fresh(tmp, 'out-merged')
    os.makedirs(os.path.join(target, 'usr', 'bin'))
    os.symlink('usr/bin', os.path.join(target, 'bin'))
    elsewhere = fresh(tmp, 'elsewhere')
    os.symlink(elsewhere, os.path.join(target, 'out'))
    r = tav(['-x', '-f', ar], target)
    expect(os.path.isfile(os.path.join(target, 'usr', 'bin', 'tool')) and os.path.islink(os.path.join(target, 'bin')),
           'an entry below a linked parent goes where the link leads: %r' % r)
    expect('bin' not in r.err.replace(target, ''), 'the linked directory itself is no error: %r' % r)
    expect(os.listdir(elsewhere) == [], 'a link that leads outside the target is not followed')

    # Shortened directory names apply at every level of a nested path.
    tree = os.path.join(tmp, 'longnames')
    a, b = 'a' * 30 + '1', 'b' * 30 + '2'
    for n in ('f', 'g'):
        tt.write(os.path.join(tree, a, b, n), n.encode())
    ar = os.path.join(tmp, 'long.tav')
    tav(['-c', '-b', '20k', '-f', ar, a], tree)
    target = fresh(tmp, 'out-long')
    r = tav(['-x', '-f', ar], target, env={'MAXFILENAMELEN': '20'})
    top = os.listdir(target)
    second = os.listdir(os.path.join(target, top[0])) if len(top) == 1 else []
    files = sorted(os.listdir(os.path.join(target, top[0], second[0]))) if len(second) == 1 else []
    expect(len(top) == 1 and len(second) == 1 and files == ['f', 'g'] and all(len(n) <= 20 for n in top + second),
           'both levels shortened once, every file below them: %s %s %s %r' % (top, second, files, r))


# ------------------------------------------------------------- links

def test_links(tmp):
    """Hard links across directories, owners and times the header cannot
    hold, an entry whose stored size is larger than its data, labels."""
    src = os.path.join(tmp, 'src')
    tt.write(os.path.join(src, 'b', 'y'), b'one file, two names\n')
    os.makedirs(os.path.join(src, 'a'))
    os.link(os.path.join(src, 'b', 'y'), os.path.join(src, 'a', 'x'))
    tt.write(os.path.join(src, 'a', 'z'), b'z\n')
    ar = os.path.join(tmp, 'links.tav')
    r = tav(['-c', '-b', '20k', '-f', ar, 'b', 'a'], src)
    out = fresh(tmp, 'out-links')
    r = tav(['-x', '-f', ar], out)
    ax, by = os.path.join(out, 'a', 'x'), os.path.join(out, 'b', 'y')
    expect(os.path.exists(ax) and os.path.exists(by) and os.stat(ax).st_ino == os.stat(by).st_ino,
           'a hard link across directories lands in its own directory: %r' % r)
    expect(not os.path.exists(os.path.join(out, 'b', 'x')), 'and not in the directory of its target')

    # Times before 1970 come back; times past 2038 are stored as the
    # nearest the field holds, with a warning.
    times = os.path.join(tmp, 'times')
    tt.write(os.path.join(times, 'old'), b'1960\n', mtime=-315619200)
    tt.write(os.path.join(times, 'late'), b'2200\n', mtime=7258118400)
    ar = os.path.join(tmp, 'times.tav')
    r = tav(['-c', '-b', '20k', '-f', ar, 'old', 'late'], times)
    expect(r.rc == 1 and '[W253] "late": warning - modification time' in r.err and 'old' not in r.err,
           'a time the header cannot hold is a warning: %r' % r)
    out = fresh(tmp, 'out-times')
    r = tav(['-x', '-f', ar], out)
    mtimes = [os.stat(os.path.join(out, n)).st_mtime if content(os.path.join(out, n)) else None for n in ('old', 'late')]
    expect(mtimes == [-315619200, 2 ** 31 - 1], 'times before 1970 are restored, late ones as the latest stored: %s' % mtimes)

    if ROOT:
        ids = os.path.join(tmp, 'ids')
        tt.write(os.path.join(ids, 'd', 'f'), b'owned high\n')
        os.chown(os.path.join(ids, 'd', 'f'), 70000, 1000)
        os.chown(os.path.join(ids, 'd'), 1000, 100000)
        ar = os.path.join(tmp, 'ids.tav')
        r = tav(['-c', '-b', '20k', '-f', ar, 'd'], ids)
        expect(r.rc == 1 and r.err.count('[W253]') == 2, 'ids above 65535 are warnings: %r' % r)
        out = fresh(tmp, 'out-ids')
        r = tav(['-x', '-f', ar], out)
        got = content(os.path.join(out, 'd', 'f'))
        f = os.stat(os.path.join(out, 'd', 'f')) if got is not None else None
        d = os.stat(os.path.join(out, 'd')) if got is not None else None
        expect(got == b'owned high\n' and (f.st_uid, f.st_gid, d.st_uid, d.st_gid) == (65534, 1000, 1000, 65534),
               'files with high ids are archived with the overflow id: %r' % r)
    else:
        print('SKIP: owners above 65535 need root')

    # An entry that claims more data than it has: the next header ends
    # its data and the next file is restored.
    sizes = os.path.join(tmp, 'sizes')
    tt.write(os.path.join(sizes, 'first'), b'F' * 5000)
    tt.write(os.path.join(sizes, 'second'), b'S' * 4000)
    tt.write(os.path.join(sizes, 'third'), b'third\n')
    ar = os.path.join(tmp, 'sizes.tav')
    tav(['-c', '-b', '20k', '-Q', 'H', '-f', ar, 'first', 'second', 'third'], sizes)
    with open(ar, 'rb') as f:
        data = bytearray(f.read())
    for off in range(0, len(data), 2048):
        blk = bytes(data[off:off + 2048])
        if tt.hexfield(blk, 176, 4) == 0x2345 and blk[:6] == b'first\0':
            blk = tt.set_hexfield(blk, 440, 20000)
            data[off:off + 2048] = tt.checksum_block(blk)
    with open(ar, 'wb') as f:
        f.write(data)
    for mode in ('-x', '-d'):
        out = fresh(tmp, 'out-sizes')
        if mode == '-d':
            out = sizes
        r = tav([mode, '-f', ar], out)
        expect('[W011]' in r.err and r.rc != 0, '%s: the damage is reported: %r' % (mode, r))
        for n in ('second', 'third'):
            expect(content(os.path.join(out, n)) == content(os.path.join(sizes, n)),
                   '%s: the file after the damaged entry is intact (%s)' % (mode, n))
    r = tav(['-t', '-f', ar], sizes)
    expect(r.out.split() == [b'first', b'second', b'third'] and '[W011]' in r.err,
           '-t: the entries after the damaged one are listed: %r %s' % (r, r.out))
    r = tav(['-x', '-f', ar], fresh(tmp, 'out-sizes'))
    expect((content(os.path.join(tmp, 'out-sizes', 'first')) or b'').rstrip(b'\0') == b'F' * 5000,
           'the damaged entry holds only its own data')

    # A label to check that the volume does not carry ends the read.
    ar = os.path.join(tmp, 'label.tav')
    tav(['-c', '-b', '20k', '-Q', 'L', '-L', 'MYLABEL', '-f', ar, 'third'], sizes)
    r = tav(['-t', '-Q', 'L', '-L', 'OTHER', '-f', ar], sizes)
    expect(r.rc != 0 and '[W246]' in r.err and b'third' not in r.out, 'a wrong label ends the read: %r' % r)
    r = tav(['-t', '-Q', 'L', '-L', 'MYLABEL', '-f', ar], sizes)
    expect(r.rc == 0 and r.out.split() == [b'third'], 'the right label reads: %r' % r)


# ------------------------------------------------------------- streams

def test_stream(tmp):
    """Archives read from pipes in small pieces, and the static program."""
    src = tt.gen_tree(os.path.join(tmp, 'src'), 3, False)
    ar = os.path.join(tmp, 'tree.tav')
    r = tav(['-c', '-b', '20k', '-f', ar, '.'], src)
    expect(r.rc == 0, 'archive created: %r' % r)
    want = tav(['-t', '-f', ar], src).out.split()
    for feed in ('dd if=%s bs=512 status=none', 'cat %s'):
        r = tt.shell((feed % ar) + ' | %s -t -f -' % TAV, tmp, LOG)
        expect(r.rc == 0 and r.out.split() == want, '%s | tav -t: every entry listed: %r' % (feed.split()[0], r))
        out = fresh(tmp, 'out-pipe')
        r = tt.shell((feed % ar) + ' | %s -x -f - ./b/c/one-block ./sparse' % TAV, out, LOG)
        same = all(os.path.isfile(os.path.join(out, n)) and
                   open(os.path.join(out, n), 'rb').read() == open(os.path.join(src, n), 'rb').read()
                   for n in ('b/c/one-block', 'sparse'))
        expect(r.rc == 0 and same,
               '%s | tav -x of names after skipped data: %r' % (feed.split()[0], r))
    static = os.path.join(os.path.dirname(os.path.realpath(TAV)), 'tav-static')
    if os.access(static, os.X_OK):
        for args in (['-t', '-v'], ['-t', '-vv'], ['-g'], ['-i', '-vvv']):
            r = tav(args + ['-f', ar], src, prog=static)
            expect(r.rc == 0 and '[E155]' not in r.err, 'tav-static %s runs: %r' % (' '.join(args), r))
        r = tav(['-t', '-v', '-f', ar], src)
        r2 = tav(['-t', '-v', '-f', ar], src, prog=static)
        expect(r.out == r2.out, 'tav-static lists owners by the same names')
    else:
        print('SKIP: no tav-static')


def main():
    def begin(prog, logdir):
        global TAV, LOG
        TAV, LOG = prog, logdir

    import tav_roundtrip
    tav_roundtrip.setup(sys.modules[__name__])
    tests = {'names': test_names, 'links': test_links, 'stream': test_stream}
    tests.update(tav_roundtrip.GROUPS)
    return tt.main_of(sys.argv, tests, FAILURES, begin)


if __name__ == '__main__':
    sys.exit(main())
