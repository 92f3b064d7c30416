#!/usr/bin/env python3
"""Command-line tests of tav's create side.

Usage: tav_cli_test.py TAV GROUP   (GROUP: cli, create, special, volumes, remote, dblbuf)

Archives are validated by tavcheck.py, an independent checker of the
block format, and their file data are compared with the source tree.
"""
import hashlib
import json
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tavtree  # noqa: E402
CHECKER = os.path.join(HERE, 'tavcheck.py')
TAV = None
FAILURES = []


def fail(what):
    FAILURES.append(what)
    print('FAIL: ' + what)


def expect(cond, what):
    if not cond:
        fail(what)
    return cond


class Run:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err


LOGDIR = None


def tav(args, cwd, env=None, stdin=b'', table='- bufsize=20k size=0 noautoscan\n', prog=None, buf='20k'):
    """Run tav; creates and estimates get a 20k buffer unless -b is given."""
    e = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'TAVTAB': table,
         'TAVEXECLOG': os.path.join(LOGDIR, 'execlog'), 'HOME': LOGDIR}
    if buf and args and args[0].startswith('-') and ('c' in args[0] or 'e' in args[0]) and '-b' not in args:
        args = args[:1] + ['-b', buf] + args[1:]
    if env:
        e.update(env)
    argv = [prog or TAV] + args
    p = subprocess.run(argv, cwd=cwd, env=e, input=stdin, capture_output=True, timeout=120)
    return Run(p.returncode, p.stdout, p.stderr.decode('latin-1'))


def check(paths, data=True):
    args = [sys.executable, CHECKER, '--json'] + (['--data'] if data else []) + list(paths)
    p = subprocess.run(args, capture_output=True, text=True)
    if p.returncode != 0:
        return None, p.stdout.strip()
    return json.loads(p.stdout), ''


def sha(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            h.update(chunk)
    return h.hexdigest()


def make_tree(root, seed=7):
    """A small tree with every kind of entry the create side handles."""
    rnd = random.Random(seed)
    os.makedirs(os.path.join(root, 'd1', 'd2', 'd3'))
    files = {
        'empty': b'',
        'small.txt': b'hello\n',
        'in900': bytes(rnd.getrandbits(8) for _ in range(900)),
        'in1000': b'x' * 1000,
        'out1025': bytes(rnd.getrandbits(8) for _ in range(1025)),
        'exact1792': b'y' * 1792,
        'd1/big.bin': bytes(rnd.getrandbits(8) for _ in range(300000)),
        'd1/d2/text.txt': ('line of text %d\n' * 1).encode() * 5000,
        'd1/d2/d3/deep': b'deep',
    }
    longdir = os.path.join(root, 'L' * 60, 'M' * 60)
    os.makedirs(longdir)
    files[os.path.join('L' * 60, 'M' * 60, 'N' * 100)] = b'long name data'
    files[os.path.join('L' * 60, 'M' * 60, 'O' * 200)] = b'z' * 5000
    for name, data in files.items():
        with open(os.path.join(root, name), 'wb') as f:
            f.write(data)
    os.symlink('small.txt', os.path.join(root, 'sym'))
    os.symlink('/' + 'T' * 150, os.path.join(root, 'longsym'))
    os.link(os.path.join(root, 'small.txt'), os.path.join(root, 'd1', 'hard'))
    os.mkfifo(os.path.join(root, 'fifo'))
    with open(os.path.join(root, 'sparse'), 'wb') as f:
        f.truncate(200000)
        f.seek(100000)
        f.write(b'data in the middle')
    return root


def walk(root, top):
    """Every path below root/top, as tav names them."""
    names = [top]
    for d, dirs, fs in os.walk(os.path.join(root, top)):
        rel = os.path.relpath(d, root)
        for n in dirs + fs:
            names.append(os.path.join(rel, n))
    return names


def entries_by_name(entries):
    return {e['name']: e for e in entries}


# ---------------------------------------------------------------- cli

def test_cli(tmp):
    r = tav([], tmp)
    expect(r.rc == 2, 'no arguments exits 2 (got %d)' % r.rc)
    expect('usage:  tav -cdeghitx' in r.err, 'no arguments prints the usage line')

    r = tav(['-hhhh'], tmp)
    lines = r.out.decode().splitlines()
    expect(lines and lines[0] == 'MAX_MSGNO = 255', 'message list header')
    nums = [int(m.group(1)) for m in (re.match(r'\[[A-Z](\d{3})\] ', l) for l in lines[1:]) if m]
    expect(nums == list(range(1, 256)), 'message list shows every number, 1 to 255, in order')
    expect('[O064] *** OBSOLETE MESSAGE NUMBER ***' in lines, 'message 64 is shown as obsolete')
    expect('[W016]' not in r.out.decode() and '[E016] "%s": can\'t open: errno = %d, {description}' in lines,
           'errno messages show the errno suffix')

    os.makedirs(os.path.join(tmp, 'src'))
    with open(os.path.join(tmp, 'src', 'f'), 'w') as f:
        f.write('data')
    refusals = [
        (['-ct', '-f', 'a.tav', 'src'], 170),
        (['-c', '-d', '-i', '-f', 'a.tav', 'src'], 170),
        (['-x', '-u', 'abcz', '-f', 'a.tav'], 224),
        (['-c', '-U', '1x', '-f', 'a.tav', 'src'], 239),
        (['-c', '-Q', 'TZ', '-f', 'a.tav', 'src'], 238),
        (['-c', '-T', '', '-f', 'a.tav', 'src'], 169),
        (['-c', '-s', '2k', '-b', '4k', '-f', 'a.tav', 'src'], 7),
        (['-c', '-K', '-f', 'a.tav', 'src'], None),
        (['-f', 'a.tav', 'src'], 1),
        (['-c', '-f', '-rf', 'src'], 197),
    ]
    for args, num in refusals:
        r = tav(args, tmp)
        expect(r.rc == 2, '%s exits 2 (got %d)' % (' '.join(args), r.rc))
        if num is not None:
            expect('[E%03d]' % num in r.err, '%s gives message %d: %s' % (' '.join(args), num, r.err))
        if os.path.exists(os.path.join(tmp, 'a.tav')):
            os.unlink(os.path.join(tmp, 'a.tav'))

    accepted = [
        (['-c', '-d', '-f', 'b1.tav', 'src'], 'b1.tav'),
        (['-c', '-i', '-f', 'b2.tav', 'src'], 'b2.tav'),
        (['-c', '-Q', 'T', '-f', 'b3.tav', 'src'], 'b3.tav'),
    ]
    for args, out in accepted:
        r = tav(args, tmp)
        expect('[E170]' not in r.err and '[E238]' not in r.err, '%s is accepted' % ' '.join(args))
        expect(check([os.path.join(tmp, out)])[0] is not None, '%s writes a valid archive' % ' '.join(args))

    # Buffer sizes: rounded up to 2048, and 0 falls back to 2048 with message 94.
    for arg, size, rc, msg in [('3k', 4096, 0, None), ('0', 2048, 1, '[W094] warning - buffer size automatically adjusted to 2Kb')]:
        # A table without a buffer size, so that -b decides (an empty one adds message 65).
        r = tav(['-c', '-b', arg, '-f', 'buf.tav', 'src'], tmp, table='- size=0\n')
        with open(os.path.join(tmp, 'buf.tav'), 'rb') as f:
            first = f.read(2048)
        expect(int(first[160:168].decode().strip(), 16) == size, '-b %s gives a buffer of %d' % (arg, size))
        expect(os.path.getsize(os.path.join(tmp, 'buf.tav')) % size == 0, '-b %s writes whole buffers' % arg)
        expect(r.rc == rc, '-b %s exit status %d (want %d): %s' % (arg, r.rc, rc, r.err))
        if msg:
            expect(msg in r.err, '-b %s reports: %s' % (arg, msg))
        os.unlink(os.path.join(tmp, 'buf.tav'))

    r = tav(['-c', '-E', '-f', 'e.tav', 'src'], tmp)
    expect('[W142]' in r.err and r.rc == 1, '-E with -c gives message 142')
    expect(check([os.path.join(tmp, 'e.tav')])[0] is not None, '-E with -c still archives')

    r = tav(['-cv', '-f', '-', 'src'], tmp)
    expect(r.rc == 0, 'create to standard output exits 0 (%d: %s)' % (r.rc, r.err))
    expect('src/f' in r.err, 'create to standard output lists on standard error')
    pipe = os.path.join(tmp, 'pipe.tav')
    with open(pipe, 'wb') as f:
        f.write(r.out)
    got, why = check([pipe])
    expect(got is not None and [e['name'] for e in got] == ['src', 'src/f'],
           'archive written to standard output is valid: ' + why)

    # Exit status: a warning gives 1; an error limit of 1 ends the run.
    r = tav(['-c', '-f', 'w.tav', 'src', 'missing'], tmp)
    expect(r.rc == 1 and '[W013] "missing": can\'t stat' in r.err, 'a missing name is a warning, exit 1')
    r = tav(['-c', '-f', 'w2.tav', 'src', 'missing', 'missing2'], tmp, env={'TAVMAXWARNINGS': '1'})
    expect(r.rc == 2 and '[E173] error - exceeded warning count limit of 1' in r.err and 'missing2' not in r.err,
           'the warning limit ends the run')

    # Execution log lines.
    with open(os.path.join(LOGDIR, 'execlog')) as f:
        log = f.read().splitlines()
    pat = re.compile(r'^\d{8} \d\d:\d\d:\d\d\|\d+\|[^|]+\|\[[EWL]\d{3}\] ')
    expect(log and all(pat.match(l) for l in log), 'execution log line format')
    expect(any('[L163] START (r 15.1.1.1.26), CMD = \'tav -c' in l for l in log), 'start line logged')
    expect(any(re.search(r'\[L165\] FINISH - \d+ warnings, \d+ errors, exit code = \d', l) for l in log),
           'finish line logged')

    # Parameter and error-code dumps.
    r = tav(['-hh', '-f', '-'], tmp, table='#+MAXWRITES=5\n- size=640k bufsize=20k\n')
    out = r.out.decode()
    expect('MAXWRITES=5' in out and 'size=640K' in out and 'tape: OFF' in out, 'parameter dump: ' + out[:200])
    r = tav(['-hhh'], tmp)
    expect('EIO=5' in r.out.decode() and 'EDEADLOCK=35' in r.out.decode(), 'error-code dump')

    # Started with borrowed rights (effective user not the real one), tav
    # works as the real user and ignores its environment settings.
    if os.geteuid() == 0:
        # Named "Tav": no execution log, which could not be redirected here.
        os.makedirs(os.path.join(tmp, 'suid'))
        suid = os.path.join(tmp, 'suid', 'Tav')
        shutil.copy(TAV, suid)
        os.chown(suid, 65534, 65534)
        os.chmod(suid, 0o6755)
        r = tav(['-c', '-f', 'suid.tav', 'src'], tmp, prog=suid, table='- size=0\n')
        if not os.stat(suid).st_mode & 0o4000:
            print('SKIP: set-uid checks: the scratch file system drops the set-uid bit')
        else:
            expect(os.path.exists(os.path.join(tmp, 'suid.tav')), 'the set-uid run archives: ' + r.err)
            expect('[W065]' in r.err, 'TAVTAB is ignored when the effective user differs: ' + r.err)
            if os.path.exists(os.path.join(tmp, 'suid.tav')):
                expect(os.stat(os.path.join(tmp, 'suid.tav')).st_uid == 0,
                       'the archive belongs to the real user')
    else:
        print('SKIP: set-uid checks need root to make a set-uid copy of tav')

    # Media written with the other byte orders are read through swap flags.
    tav(['-c', '-f', 'order.tav', 'src'], tmp)
    with open(os.path.join(tmp, 'order.tav'), 'rb') as f:
        plain = f.read()
    want = tav(['-t', '-f', 'order.tav'], tmp).out
    for form in ('bytes', 'halves', 'both'):
        d = bytearray(plain)
        if form in ('halves', 'both'):
            d[0::4], d[1::4], d[2::4], d[3::4] = d[2::4], d[3::4], d[0::4], d[1::4]
        if form in ('bytes', 'both'):
            d[0::2], d[1::2] = d[1::2], d[0::2]
        with open(os.path.join(tmp, 'swapped.tav'), 'wb') as f:
            f.write(d)
        r = tav(['-t', '-f', 'swapped.tav'], tmp)
        expect(r.out == want and want, 'an archive with swapped %s lists as the original: %s' % (form, r.err))

    # Confirmation of every file with -w: y, n, then g for all the rest.
    for n in 'wxyz':
        with open(os.path.join(tmp, 'src', n), 'w') as f:
            f.write(n)
    replies = os.path.join(tmp, 'replies')
    with open(replies, 'w') as f:
        f.write('y\nn\ng\n')
    queries = os.path.join(tmp, 'asked')
    open(queries, 'w').close()
    r = tav(['-c', '-w', '-P', 'F', '-I', 'r,' + replies, '-I', 'q,' + queries, '-f', 'conf.tav',
             'src/w', 'src/x', 'src/y', 'src/z'], tmp)
    got, why = check([os.path.join(tmp, 'conf.tav')])
    with open(queries) as f:
        asked = f.read()
    expect(got is not None and [e['name'] for e in got] == ['src/w', 'src/y', 'src/z'],
           '-w archives the confirmed files (%s)' % (got and [e['name'] for e in got] or why))
    expect(asked.count('please confirm') == 3 and 'c src/x: please confirm [y/n/g]' in asked,
           'three questions, none after "g": ' + asked)

    # Confirmation of the archive device name.
    os.makedirs(os.path.join(tmp, 'adir'))
    names = [
        ('x', '(Q)uit  (C)ontinue [default: Q]', 70),
        ('QuIt', '(Q)uit  (C)ontinue [default: Q]', 70),
        ('export.tav', None, None),
        ('quits.tav', None, None),
        ('bad\x01name', '"bad\\001name" is an unusual device name, use it anyway? [y/n]', 70),
        ('/dev/tavnodev', 'create archive file with name "/dev/tavnodev" ? [y/n]', 70),
        ('adir', '[I205] "adir" is an existing directory', 197),
        ('/dev/null', None, None),
    ]
    for name, shown, num in names:
        r = tav(['-cB', '-f', name, 'src'], tmp)
        if shown:
            expect(shown in r.err + r.out.decode(), 'device name %r asks: %s' % (name, r.err))
        if num:
            expect('[E%03d]' % num in r.err and r.rc == 2, 'device name %r ends with message %d' % (name, num))
        else:
            expect(r.rc == 0, 'device name %r is accepted: %s' % (name, r.err))
            expect('(Q)uit' not in r.err, 'device name %r is not taken for a quit word' % name)
    with open(os.path.join(tmp, 'quit'), 'w') as f:
        f.write('q\n')
    r = tav(['-c', '-I', 'r,' + os.path.join(tmp, 'quit'), '-f', 'q', 'src'], tmp)
    expect('[E201] user entered Q => QUIT in routine [nameconfirm]' in r.err, 'quit at the name question')

    # Information block: media sizes.
    for size, text in [('1000k', '1000 Kilobytes usable'), ('2000k', '2000 Kilobytes (2.00 Megabytes) usable'),
                       ('', '<unknown>')]:
        r = tav(['-h', '-f', '/dev/null'] + (['-s', size] if size else []), tmp)
        expect(re.search(r'\tmedia size: +%s' % re.escape(text), r.out.decode()), '-h media size %s' % text)

    # Batch mode: a question ends the run with message 70.
    with open(os.path.join(tmp, 'exists.tav'), 'w') as f:
        f.write('x')
    r = tav(['-cB', '-f', 'exists.tav', 'src'], tmp, table='')
    expect(r.rc == 2 and '[E070]' in r.err, 'a question with -B ends the run with message 70')


# ---------------------------------------------------------------- create

def test_create(tmp):
    make_tree(os.path.join(tmp, 'tree'))
    r = tav(['-c', '-f', 'a.tav', 'tree'], tmp)
    expect(r.rc == 0, 'create exits 0 (%d): %s' % (r.rc, r.err))
    entries, why = check([os.path.join(tmp, 'a.tav')])
    if not expect(entries is not None, 'created archive passes the checker: ' + why):
        return
    by = entries_by_name(entries)
    expect(sorted(by) == sorted(walk(tmp, 'tree')), 'every path of the tree is an entry')
    for e in entries:
        path = os.path.join(tmp, e['name'])
        st = os.lstat(path)
        expect(e['mode'] == st.st_mode & 0xffff, '%s: mode' % e['name'])
        expect(e['mtime'] == int(st.st_mtime), '%s: modification time' % e['name'])
        if stat.S_ISREG(st.st_mode) and not e['link']:
            expect(e['size'] == st.st_size, '%s: size' % e['name'])
            expect(e.get('sha256') == sha(path), '%s: data' % e['name'])
        if stat.S_ISLNK(st.st_mode):
            expect(e['link'] == os.readlink(path), '%s: symbolic link target' % e['name'])
    hard = [e for e in entries if e['name'] in ('tree/small.txt', 'tree/d1/hard')]
    expect(len(hard) == 2 and hard[1]['link'] == hard[0]['name'] and hard[1]['size'] == 0,
           'the second hard link is a header naming the first')
    inhdr = {n: bool(by['tree/' + n]['flags'] & 0x200) for n in ('in900', 'in1000', 'out1025', 'empty', 'small.txt')}
    expect(inhdr == {'in900': True, 'in1000': True, 'out1025': False, 'empty': False, 'small.txt': True},
           'data inside the header for small files: %s' % inhdr)
    longname = [e for e in entries if len(e['name']) > 127]
    expect(longname and all(e['flags'] & 0x20 for e in longname), 'long names go to the long-name area')
    expect(by['tree/longsym']['flags'] & 0x40, 'long link names go to the long-name area')

    # Estimate agrees with the checker's counts.
    r = tav(['-e', '-f', 'a.tav', 'tree'], tmp)
    m = re.search(r'tav: (\d+) volume\(s\), (\d+) files, (\d+) archive blocks, (\d+) Kbytes', r.out.decode())
    nblocks = int(subprocess.run([sys.executable, CHECKER, os.path.join(tmp, 'a.tav')], capture_output=True,
                                 text=True).stdout.split('blocks=')[1])
    expect(m is not None and int(m.group(2)) == len(entries) and int(m.group(3)) == nblocks and
           int(m.group(4)) == 2 * nblocks and m.group(1) == '1',
           'estimate counts match the archive (%s; %d entries, %d blocks)' % (m and m.group(0), len(entries), nblocks))

    # Two creates with test values are byte-identical.
    for out in ('r1.tav', 'r2.tav'):
        r = tav(['-c', '-Q', 'T', '-f', 'r.tav', 'tree'], tmp)
        expect(r.rc == 0, 'test-value create exits 0: ' + r.err)
        os.rename(os.path.join(tmp, 'r.tav'), os.path.join(tmp, out))
    with open(os.path.join(tmp, 'r1.tav'), 'rb') as f1, open(os.path.join(tmp, 'r2.tav'), 'rb') as f2:
        expect(f1.read() == f2.read(), 'two creates with -QT are byte-identical')

    # Path options and depth.
    cases = [
        (['-P', 'e', 'tree/d1'], ['tree', 'tree/d1']),
        (['-P', 'p', 'tree/d1/d2'], ['tree/d1/d2/text.txt', 'tree/d1/d2/d3/deep']),
        (['-P', 'p', 'tree/d1/d2/d3/deep'], ['tree/d1/d2/d3/deep']),
    ]
    for i, (args, want) in enumerate(cases):
        out = 'p%d.tav' % i
        r = tav(['-c', '-f', out] + args, tmp)
        got, why = check([os.path.join(tmp, out)])
        names = sorted(e['name'] for e in got) if got else why
        expect(names == sorted(want), '%s archives %s (got %s)' % (' '.join(args), want, names))

    # A tree named like the process filesystem is archived but not entered.
    os.makedirs(os.path.join(tmp, 'proc', 'inner'))
    r = tav(['-c', '-f', 'proc.tav', 'proc'], tmp)
    got, why = check([os.path.join(tmp, 'proc.tav')])
    expect(got is not None and [e['name'] for e in got] == ['proc'], '"proc" is archived but not entered')

    # Creating with no names archives "." without "." itself as an entry.
    sub = os.path.join(tmp, 'tree', 'd1', 'd2')
    r = tav(['-c', '-f', os.path.join(tmp, 'dot.tav')], sub)
    got, why = check([os.path.join(tmp, 'dot.tav')])
    expect(got is not None and sorted(e['name'] for e in got) == ['./d3', './d3/deep', './text.txt'],
           'no names archives the contents of "." (%s)' % (got and [e['name'] for e in got]))

    # Hard links: a third link left out gives message 49 with one link.
    os.makedirs(os.path.join(tmp, 'links', 'in'))
    base = os.path.join(tmp, 'links', 'in', 'a')
    with open(base, 'w') as f:
        f.write('linked')
    os.link(base, os.path.join(tmp, 'links', 'in', 'b'))
    os.link(base, os.path.join(tmp, 'links', 'c'))
    r = tav(['-c', '-f', 'l.tav', 'links/in'], tmp)
    expect(re.search(r'\[W049\] "links/in/[ab]": warning - 1 unresolved link\(s\)', r.err) and r.rc == 1,
           'message 49 for a link left out: ' + r.err)
    r = tav(['-c', '-l', '-f', 'l2.tav', 'links/in'], tmp)
    expect(r.rc == 0 and '[W049]' not in r.err, '-l silences link problems')

    # A size wider than its header field is refused, not truncated; an id
    # is stored as the overflow id, with a warning.
    if os.geteuid() == 0:
        os.makedirs(os.path.join(tmp, 'wide'))
        big = os.path.join(tmp, 'wide', 'big')
        with open(big, 'wb') as f:
            f.truncate(2 << 30)
        idf = os.path.join(tmp, 'wide', 'uid')
        with open(idf, 'w') as f:
            f.write('id')
        os.chown(idf, 70000, 0)
        with open(os.path.join(tmp, 'wide', 'ok'), 'w') as f:
            f.write('fine')
        r = tav(['-c', '-f', 'wide.tav', 'wide'], tmp)
        got, why = check([os.path.join(tmp, 'wide.tav')])
        expect(r.rc == 2 and '"wide/big": file size too large' in r.err and
               '[W253] "wide/uid": warning - owner id does not fit the archive format, stored as 65534' in r.err,
               'a wide size is an error, a wide id a warning: ' + r.err)
        expect(got is not None and sorted(e['name'] for e in got) == ['wide', 'wide/ok', 'wide/uid'],
               'a file with a wide size is not archived, one with a wide id is')
        r = tav(['-c', '-f', 'wide2.tav', 'wide'], tmp, env={'TAVMAXERRORS': '1'})
        expect(r.rc == 2 and '[E174] error - exceeded error count limit of 1' in r.err, 'the error limit ends the run')

    # Flat list in the given order, from standard input.
    r = tav(['-c', '-P', 'F', '-f', 'flat.tav', '-'], tmp, stdin=b'tree/small.txt\ntree/d1\n\ntree/in900\n')
    got, why = check([os.path.join(tmp, 'flat.tav')])
    expect(got is not None and [e['name'] for e in got] == ['tree/small.txt', 'tree/d1', 'tree/in900'],
           '-P F archives exactly the listed names in order (%s)' % (got and [e['name'] for e in got]))

    # A file that is shorter than its status says keeps its blocks, padded.
    sysfile = '/sys/kernel/mm/transparent_hugepage/enabled'
    if os.path.exists(sysfile) and os.stat(sysfile).st_size > 1024:
        r = tav(['-c', '-P', 'F', '-f', 'short.tav', sysfile], tmp)
        got, why = check([os.path.join(tmp, 'short.tav')])
        with open(sysfile, 'rb') as f:
            content = f.read()
        size = os.stat(sysfile).st_size
        expect('[W019] "%s": warning - file was truncated' % sysfile in r.err, 'message 19 for a short file')
        expect(got is not None and got[0]['size'] == size and
               got[0]['sha256'] == hashlib.sha256(content + bytes(size - len(content))).hexdigest(),
               'a short file keeps its full size, padded with zeros: ' + why)

    # Compression: in memory, and again while writing when memory is short.
    for i, env in enumerate(({}, {'ZBUFSIZE': '4k'})):
        out = 'z%d.tav' % i
        r = tav(['-cZ', '-f', out, 'tree'], tmp, env=env)
        got, why = check([os.path.join(tmp, out)])
        if expect(r.rc == 0 and got is not None, 'compressed create %s: %s %s' % (env, r.err, why)):
            zs = [e for e in got if e['flags'] & 0x08]
            expect(len(zs) >= 2 and all(e['flags'] & 0x10 for e in got),
                   'compressed entries carry 0x08, every entry 0x10: %s' % [(e['name'], e['flags']) for e in got])
            for e in got:
                path = os.path.join(tmp, e['name'])
                if stat.S_ISREG(e['mode']) and not e['link']:
                    expect(e.get('sha256') == sha(path), '%s: compressed data decode to the file' % e['name'])
            big = entries_by_name(got)['tree/d1/d2/text.txt']
            expect(big['flags'] & 0x08 and big['stored'] < big['size'] // 4, 'text compresses well')
    r = tav(['-c', '-S', '100k', '-f', 'zs.tav', 'tree'], tmp)
    got, why = check([os.path.join(tmp, 'zs.tav')])
    zn = sorted(e['name'] for e in got if e['flags'] & 0x08) if got else None
    # big.bin is random (stored plain when larger compressed), text.txt is below the size.
    expect(zn == ['tree/sparse'], '-S compresses only files above the size: %s %s %s' % (zn, why, r.err))

    # Verbose listing lines.
    r = tav(['-cvv', '-P', 'p', '-f', 'v.tav', 'tree/small.txt', 'tree/d1/big.bin'], tmp)
    lines = r.out.decode().splitlines()
    expect(len(lines) == 2 and re.match(r'^c +2k of +4k \[1\] tree/small.txt$', lines[0]) and
           re.match(r'^c +\d+k of +\d+k \[1\] tree/d1/big.bin$', lines[1]), 'verbose lines: %s' % lines)


def test_special(tmp):
    """Raw device contents, the interrupt between files, the catalog."""
    raw = os.path.join(tmp, 'tavraw')
    with open(raw, 'w') as f:
        f.write('# device size blocksize offset\n/dev/zero 10000 4k 0\n/dev/null 2b 1k 0\n')
    r = tav(['-c', '-r', '/dev/zero', '-f', 'raw.tav'], tmp, env={'TAVRAW': raw})
    got, why = check([os.path.join(tmp, 'raw.tav')])
    expect(r.rc == 0 and got is not None and len(got) == 2, 'raw device archive: %s %s' % (r.err, why))
    if got and len(got) == 2:
        expect(got[0]['flags'] == 0 and got[0]['size'] == 0, 'the special file comes first as a header')
        expect(got[1]['flags'] & 0x80 and got[1]['size'] == 10000 and
               got[1]['sha256'] == hashlib.sha256(bytes(10000)).hexdigest(), 'then its raw contents')
    r = tav(['-c', '-r', '/dev/full', '-f', 'raw2.tav'], tmp, env={'TAVRAW': raw})
    expect('[E229]' in r.err, 'a device without a raw-partition entry gives message 229')
    r = tav(['-c', '-r', tmp, '-f', 'raw3.tav'], tmp, env={'TAVRAW': raw + '.missing'})
    expect('[E228]' in r.err, 'an unreadable raw-partition table gives message 228')

    # An interrupt is honoured between files: the archive still ends whole.
    os.makedirs(os.path.join(tmp, 'src'))
    for n in ('a', 'b'):
        with open(os.path.join(tmp, 'src', n), 'w') as f:
            f.write(n * 3000)
    e = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'TAVTAB': '- size=0',
         'TAVEXECLOG': os.path.join(LOGDIR, 'execlog')}
    p = subprocess.Popen([TAV, '-c', '-b', '20k', '-P', 'F', '-f', 'int.tav', '-'], cwd=tmp, env=e,
                         stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write(b'src/a\n')
    p.stdin.flush()
    time.sleep(0.5)
    p.send_signal(2)
    time.sleep(0.2)
    try:
        p.stdin.write(b'src/b\n')
        p.stdin.close()
    except BrokenPipeError:
        pass
    err = p.stderr.read().decode()
    rc = p.wait(timeout=30)
    got, why = check([os.path.join(tmp, 'int.tav')])
    expect(rc == 2 and '[E159] error - received interrupt signal (SIGINT)' in err, 'interrupt reported: %d %s' % (rc, err))
    expect(got is not None and [x['name'] for x in got] == ['src/a'],
           'the interrupted archive ends after the current file: %s' % (got and [x['name'] for x in got] or why))

    # The catalog is stored as the first entry.
    r = tav(['-c', '-G', '-f', 'cat.tav', 'src'], tmp, env={'TAVTMPDIR': tmp})
    got, why = check([os.path.join(tmp, 'cat.tav')])
    expect(r.rc == 0 and got is not None and got[0]['flags'] & 0x400, 'catalog entry first: %s %s' % (r.err, why))
    if got:
        with open(os.path.join(tmp, 'cat.tav'), 'rb') as f:
            data = f.read()
        expect(b'src/a\nsrc/b\n' in data or b'src/b\nsrc/a\n' in data, 'the catalog lists the names archived')
        expect(not [x for x in os.listdir(tmp) if x.startswith('tmp.b')], 'the catalog file is removed at the end')


# ---------------------------------------------------------------- volumes

def write_script(path, body):
    with open(path, 'w') as f:
        f.write('#!/bin/sh\n' + body)
    os.chmod(path, 0o755)


def test_volumes(tmp):
    make_tree(os.path.join(tmp, 'tree'), seed=11)
    log = os.path.join(tmp, 'mount.log')
    write_script(os.path.join(tmp, 'mount'), 'echo "mount $*" >> %s\n' % log)
    write_script(os.path.join(tmp, 'unmount'), 'echo "unmount $*" >> %s\nmv "$1" "$1.$2"\n' % log)
    env = {'MOUNTCMD': os.path.join(tmp, 'mount'), 'UNMOUNTCMD': os.path.join(tmp, 'unmount')}
    dev = os.path.join(tmp, 'vol')
    r = tav(['-c', '-b', '8k', '-s', '64k', '-L', 'monday set', '-f', dev, 'tree'], tmp, env=env, table='')
    vols = sorted((p for p in os.listdir(tmp) if p.startswith('vol.')), key=lambda p: int(p.split('.')[1]))
    expect(r.rc in (0, 1) and '[E' not in r.err, 'multi-volume create runs without errors: ' + r.err)
    expect(len(vols) >= 3, 'several volumes written (%d)' % len(vols))
    for v in vols:
        expect(os.path.getsize(os.path.join(tmp, v)) <= 64 * 1024, '%s holds at most the media size' % v)
    entries, why = check([os.path.join(tmp, v) for v in vols])
    expect(entries is not None, 'the volumes together pass the checker: ' + why)
    if entries:
        by = entries_by_name(entries)
        expect(by['tree/d1/big.bin'].get('sha256') == sha(os.path.join(tmp, 'tree/d1/big.bin')),
               'data spanning volumes is intact')
    for i, v in enumerate(vols):
        with open(os.path.join(tmp, v), 'rb') as f:
            first = f.read(2048)
        magic = int(first[176:180].decode().strip(), 16)
        at = {0x1234: 464, 0x2345: 540, 0x3456: 64}[magic]
        expect(first[at:at + 11] == b'monday set\0', 'volume %d carries the label in its first block' % (i + 1))
    with open(log) as f:
        calls = f.read().splitlines()
    want = []
    for i in range(1, len(vols) + 1):
        want.append('mount %s %d c 64' % (dev, i))
        want.append('unmount %s %d c' % (dev, i))
    got = [re.sub(r' \d+$', '', c) if c.startswith('unmount') else c for c in calls]
    expect(got == want, 'mount and unmount commands per volume: %s' % calls)

    r = tav(['-e', '-b', '8k', '-s', '64k', '-f', dev, 'tree'], tmp, env=env, table='')
    m = re.search(r'(\d+) volume\(s\)', r.out.decode())
    expect(m and int(m.group(1)) == len(vols), 'estimate counts the volumes (%s, %d)' % (m and m.group(0), len(vols)))

    # Autoscan reads every written volume back when the device has an entry.
    for f in os.listdir(tmp):
        if f.startswith('vol.'):
            os.unlink(os.path.join(tmp, f))
    os.unlink(log)
    r = tav(['-cv', '-b', '8k', '-s', '64k', '-f', dev, 'tree'], tmp, env=env,
            table='%s minrewindtime=0 seek=2048\n' % dev)
    scans = re.findall(r'\[I150\] autoscan of (\d+) blocks \(\d+ kbytes\) on volume \[(\d+)\]', r.out.decode())
    expect(r.rc == 0 and len(scans) == len(vols) and [int(v) for _, v in scans] == list(range(1, len(vols) + 1)),
           'every volume is read back: %s %s' % (scans, r.err))
    expect(all(int(n) == 32 for n, _ in scans[:-1]), 'full volumes hold 32 blocks: %s' % scans)

    # A volume that is full (here a file-size limit) ends where the last
    # whole buffer fits, and the archive goes on on the next volume.
    import resource
    import signal

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (150000, 150000))

    for f in os.listdir(tmp):
        if f.startswith('vol.'):
            os.unlink(os.path.join(tmp, f))
    e = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'TAVTAB': '%s ederr=EFBIG seek=2048\n' % dev,
         'TAVEXECLOG': os.path.join(LOGDIR, 'execlog'), 'MOUNTCMD': env['MOUNTCMD'], 'UNMOUNTCMD': env['UNMOUNTCMD']}
    p = subprocess.run([TAV, '-cA', '-b', '8k', '-f', dev, 'tree'], cwd=tmp, env=e, capture_output=True,
                       preexec_fn=limited, timeout=120)
    full = sorted((f for f in os.listdir(tmp) if f.startswith('vol.')), key=lambda f: int(f.split('.')[1]))
    got, why = check([os.path.join(tmp, f) for f in full])
    expect(p.returncode in (0, 1) and len(full) >= 2 and got is not None,
           'full volumes continue on the next one (%d volumes): %s %s' % (len(full), why, p.stderr.decode()[-300:]))
    expect(all(os.path.getsize(os.path.join(tmp, f)) % 8192 == 0 for f in full), 'full volumes hold whole buffers')
    if got:
        expect(entries_by_name(got)['tree/d1/big.bin'].get('sha256') == sha(os.path.join(tmp, 'tree/d1/big.bin')),
               'data across full volumes is intact')

    # A mount command that fails ends the run with message 207.
    write_script(os.path.join(tmp, 'badmount'), 'exit 3\n')
    r = tav(['-c', '-b', '8k', '-s', '64k', '-f', os.path.join(tmp, 'bad'), 'tree'], tmp,
            env={'MOUNTCMD': os.path.join(tmp, 'badmount')}, table='')
    expect(r.rc == 2 and 'failed MOUNTCMD of volume 1' in r.err and 'exit code = 3' in r.err,
           'a failing mount command: ' + r.err)
    # A mount command that is not an executable file is refused at start-up.
    r = tav(['-c', '-f', os.path.join(tmp, 'bad2'), 'tree'], tmp, env={'MOUNTCMD': 'echo; rm -rf /'}, table='')
    expect(r.rc == 2 and '[E225]' in r.err, 'MOUNTCMD must name an executable file')

    # Overwriting a recent archive asks twice; answers come from a reply file.
    one = os.path.join(tmp, 'one.tmp.tav')
    tav(['-c', '-f', one, 'tree/small.txt'], tmp)
    time.sleep(1.1)  # a later run: another archive time
    answers = os.path.join(tmp, 'answers')
    queries = os.path.join(tmp, 'queries')
    with open(answers, 'w') as f:
        f.write('y\nO\n')
    open(queries, 'w').close()
    r = tav(['-c', '-I', 'r,' + answers, '-I', 'q,' + queries, '-f', one, 'tree/in900'], tmp)
    with open(queries) as f:
        q = f.read()
    expect('overwrite file' in q and 'OVERWRITE PROTECT: volume is from archive written on' in q,
           'overwrite questions asked: ' + q)
    got, why = check([one])
    expect(got is not None and [e['name'] for e in got] == ['tree', 'tree/in900'], 'the archive was overwritten')
    with open(answers, 'w') as f:
        f.write('n\n')
    r = tav(['-c', '-I', 'r,' + answers, '-I', 'q,' + queries, '-f', one, 'tree/small.txt'], tmp)
    expect(r.rc == 2 and '[E197]' in r.err, 'refusing the overwrite ends the run')


# ---------------------------------------------------------------- remote

RMT_SERVERS = ['/usr/sbin/rmt-tar', '/usr/lib/tar/rmt', '/usr/sbin/rmt', '/etc/rmt']


def test_remote(tmp):
    """Create, list and compare through a stand-in remote shell that runs
    the rmt server here; the archive it writes is checked on its own."""
    server = next((s for s in RMT_SERVERS if os.access(s, os.X_OK)), None)
    if not server:
        print('SKIP: no rmt server')
        sys.exit(77)
    # Remote names need a device path: a file in /dev/shm serves.
    if not os.access('/dev/shm', os.W_OK):
        print('SKIP: no writable /dev/shm')
        sys.exit(77)
    src = make_tree(os.path.join(tmp, 'src'))
    shell = os.path.join(tmp, 'rsh')
    with open(shell, 'w') as f:
        f.write('#!/bin/sh\n# host [-l user] command...: the command runs here\n'
                'echo "$@" >> "%s"\nshift\n[ "$1" = -l ] && shift 2\nexec "$@"\n' % os.path.join(tmp, 'rsh.log'))
    os.chmod(shell, 0o755)
    target = tempfile.mktemp(prefix='tavrmt.', dir='/dev/shm')
    remote = 'localhost:' + target
    table = '%s bufsize=20k size=0 noautoscan rmtsh=%s rmtsvr=%s\n' % (remote, shell, server)
    try:
        r = tav(['-c', '-f', remote, 'src'], tmp, table=table)
        expect(r.rc == 0, 'create on a remote device exits 0: %s' % r.err)
        got, why = check([target])
        expect(got is not None, 'the remote archive passes the checker (%s)' % why)
        if got:
            names = sorted(e['name'] for e in got)
            want = sorted(walk(tmp, 'src'))
            expect(names == want, 'the remote archive holds the tree')
        r = tav(['-t', '-f', remote], tmp, table=table)
        listed = r.out.decode().split()
        expect(r.rc == 0 and 'src/d1/big.bin' in listed, 'list through the remote device: %s' % r.err)
        r = tav(['-d', '-f', remote], tmp, table=table)
        expect(r.rc == 0, 'compare through the remote device finds no differences: %s' % r.err)
        r = tav(['-t', '-f', target], tmp)
        expect(r.rc == 0 and r.out.decode().split() == listed, 'the file made remotely lists the same here: %s' % r.err)
        r = tav(['-d', '-f', target], tmp)
        expect(r.rc == 0, 'the file made remotely compares without differences here: %s' % r.err)
        # The copy process of double buffering writes through the same connection.
        os.unlink(target)
        r = tav(['-c', '-D', '-f', remote, 'src'], tmp, table=table)
        expect(r.rc == 0, 'double-buffered create on a remote device: %s' % r.err)
        r = tav(['-d', '-f', target], tmp)
        expect(r.rc == 0, 'the double-buffered remote archive compares without differences: %s' % r.err)
        with open(os.path.join(tmp, 'rsh.log')) as f:
            calls = f.read().split('\n')
        expect(calls[0] == 'localhost %s' % server, 'the shell gets the host and the server: %r' % calls[0])
        os.unlink(target)
        r = tav(['-c', '-f', 'user@localhost:' + target, 'src'], tmp,
                table='user@localhost:%s bufsize=20k size=0 noautoscan rmtsh=%s rmtsvr=%s\n' % (target, shell, server))
        with open(os.path.join(tmp, 'rsh.log')) as f:
            calls = f.read().split('\n')
        expect(r.rc == 0 and 'localhost -l user %s' % server in calls, 'a user name goes with -l: %r' % calls)
        # A host that would be an option of the remote shell is not used.
        bad = '-oProxyCommand=x:' + target
        r = tav(['-c', '-f', bad, 'src'], tmp,
                table='%s bufsize=20k size=0 noautoscan rmtsh=%s rmtsvr=%s\n' % (bad, shell, server))
        with open(os.path.join(tmp, 'rsh.log')) as f:
            calls = f.read()
        expect(r.rc != 0 and 'ProxyCommand' not in calls, 'a host beginning with "-" is refused: %s' % r.err)
    finally:
        if os.path.exists(target):
            os.unlink(target)


# ---------------------------------------------------------------- dblbuf

def ipc_ids():
    """Ids of System V segments and queues, with the pids ipcs shows."""
    ids = {}
    for kind in ('-m', '-q'):
        p = subprocess.run(['ipcs', kind, '-p'], capture_output=True, text=True)
        for line in p.stdout.splitlines():
            f = line.split()
            if len(f) >= 4 and f[0].isdigit():
                ids[(kind, f[0])] = (f[2], f[3])
    return ids


def ipc_left_now(before, pids=()):
    left = []
    for key, owners in ipc_ids().items():
        mine = any(o in pids for o in owners)
        orphan = key not in before and not any(o != '0' and os.path.exists('/proc/' + o) for o in owners)
        if mine or orphan:
            left.append(key)
    return left


def ipc_left(before, pids=()):
    """Objects that appeared since before and belong to no running process,
    or that any of pids created or used.  Tests running beside this one may
    have an object on its way out whose process has just ended, so a finding
    counts only when it is still there after a short while: a leaked object
    stays for good."""
    left = ipc_left_now(before, pids)
    for _ in range(30):
        if not left:
            break
        time.sleep(0.1)
        left = ipc_left_now(before, pids)
    return left


def children_of(pid):
    try:
        with open('/proc/%d/task/%d/children' % (pid, pid)) as f:
            return f.read().split()
    except OSError:
        return []


def stalled_create(tmp, name):
    """A double-buffered create whose copy process blocks on a full pipe.
    Returns the process, the copy process's pid and the reader's descriptor."""
    fifo = os.path.join(tmp, name)
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    e = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'TAVTAB': '- bufsize=20k size=0 noautoscan\n',
         'TAVEXECLOG': os.path.join(LOGDIR, 'execlog'), 'HOME': LOGDIR}
    p = subprocess.Popen([TAV, '-cB', '-D', '-b', '20k', '-f', fifo, 'src'], cwd=tmp, env=e,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    copy = None
    for _ in range(200):
        kids = children_of(p.pid)
        if kids:
            copy = kids[0]
            break
        time.sleep(0.05)
    time.sleep(0.3)  # let both sides fill every buffer and block
    return p, copy, reader


def test_dblbuf(tmp):
    if shutil.which('ipcs') is None:
        print('SKIP: no ipcs')
        sys.exit(77)
    src = make_tree(os.path.join(tmp, 'src'))
    with open(os.path.join(src, 'large'), 'wb') as f:
        f.write(random.Random(3).randbytes(2500000))
    # The archive records its own name: both go to the same one.
    plain = os.path.join(tmp, 'plain.tav')
    out = os.path.join(tmp, 'a.tav')
    r = tav(['-c', '-Q', 'T', '-f', out, 'src'], tmp)
    expect(r.rc == 0, 'plain create: %s' % r.err)
    os.rename(out, plain)
    opts = 'bufsize=20k size=0 noautoscan'
    tables = [
        ('default segments', '- %s\n' % opts),
        ('one data segment', '%s %s shmseg=2\n' % (out, opts)),
        ('private copy buffer', '%s %s shmcopy\n' % (out, opts)),
        ('segments of one buffer', '%s %s shmmax=20480 shmseg=8\n' % (out, opts)),
        ('33 data segments', '%s %s shmmax=20480 shmseg=34 shmall=10000000\n' % (out, opts)),
        ('one segment alone', '%s %s shmseg=1\n' % (out, opts)),
    ]
    for what, table in tables:
        before = ipc_ids()
        r = tav(['-c', '-D', '-Q', 'T', '-f', out, 'src'], tmp, table=table)
        if what == '33 data segments':
            expect('[E034]' in r.err and 'overflow of shared variables segment' in r.err and '[E085]' in r.err,
                   'more than 32 data segments: normal buffering (%s)' % r.err)
        elif what == 'one segment alone':
            expect('[W099]' in r.err and '[E085]' in r.err, 'one segment is too few: normal buffering (%s)' % r.err)
        else:
            expect(r.rc == 0, 'double-buffered create (%s): %s' % (what, r.err))
        expect(os.path.exists(out) and sha(out) == sha(plain),
               'double-buffered create (%s) is byte-identical to a plain one' % what)
        if os.path.exists(out):
            os.unlink(out)
        expect(ipc_left(before) == [], 'no System V object is left (%s)' % what)

    # Reading modes read the archive ahead through the copy process.
    before = ipc_ids()
    plain_list = tav(['-t', '-f', plain], tmp)
    r = tav(['-t', '-D', '-f', plain], tmp)
    expect(r.rc == 0 and r.out == plain_list.out and b'src/large' in r.out,
           'a double-buffered listing is the plain one: %s' % r.err)
    r = tav(['-d', '-D', '-f', plain], tmp)
    expect(r.rc == 0, 'a double-buffered compare finds no differences: %s' % r.err)
    dest = os.path.join(tmp, 'restored')
    os.makedirs(dest)
    tav(['-x', '-D', '-f', plain], dest)
    expect(os.path.exists(os.path.join(dest, 'src', 'large')) and
           sha(os.path.join(dest, 'src', 'large')) == sha(os.path.join(src, 'large')),
           'a double-buffered extract restores the data')
    shutil.rmtree(dest)
    expect(ipc_left(before) == [], 'no System V object is left by the reading modes')

    # The copy process killed while it waits on the device: the run ends
    # with an error and takes the queue with it.
    before = ipc_ids()
    p, copy, reader = stalled_create(tmp, 'fifo1')
    if expect(copy is not None, 'a copy process is started'):
        os.kill(int(copy), 9)
    try:
        _, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    err = err.decode('latin-1')
    os.close(reader)
    expect(p.returncode == 2 and '[E103]' in err, 'a killed copy process ends the run with an error: %s' % err)
    expect(ipc_left(before, (str(p.pid), str(copy))) == [], 'nothing is left after the copy process is killed')

    # The archiver killed: the copy process removes the queue and ends.
    p, copy, reader = stalled_create(tmp, 'fifo2')
    p.kill()
    p.wait()
    gone = False
    for _ in range(100):
        if copy is None or not os.path.exists('/proc/%s' % copy) or \
                open('/proc/%s/stat' % copy).read().split()[2] == 'Z':
            gone = True
            break
        time.sleep(0.05)
    os.close(reader)
    expect(gone, 'the copy process ends with the archiver')
    expect(ipc_left(before, (str(p.pid), str(copy))) == [], 'nothing is left after the archiver is killed')


def main():
    def begin(prog, logdir):
        global TAV, LOGDIR
        TAV, LOGDIR = prog, logdir

    tests = {'cli': test_cli, 'create': test_create, 'special': test_special, 'volumes': test_volumes,
             'remote': test_remote, 'dblbuf': test_dblbuf}
    return tavtree.main_of(sys.argv, tests, FAILURES, begin)


if __name__ == '__main__':
    sys.exit(main())
