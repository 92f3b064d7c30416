"""Round trips of generated trees through every way of writing and reading
an archive: tav -c, then tav -x into an empty directory, and the restored
tree compared with the whole original (contents, modes, owners, times,
link structure). Groups of tav_restore_test.py."""
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import tavtree as tt

T = None  # the test module: TAV, LOG, expect, tav, fresh


def setup(module):
    global T
    T = module


def same(orig, out, what, owners=True, dir_times=True):
    diffs = tt.differences(tt.describe(orig, owners, dir_times=dir_times),
                           tt.describe(out, owners, dir_times=dir_times))
    return T.expect(not diffs, '%s: the restored tree differs: %s' % (what, diffs))


def script(path, body):
    with open(path, 'w') as f:
        f.write('#!/bin/sh\n' + body)
    os.chmod(path, 0o755)
    return path


def create(args, cwd, ar, **kw):
    """tav -c into a fresh archive (a recent one would be protected)."""
    if os.path.exists(ar):
        os.unlink(ar)
    return T.tav(['-c', '-b', '20k'] + args + ['-f', ar, '.'], cwd, **kw)


def volumes(tmp, base):
    return sorted((os.path.join(tmp, f) for f in os.listdir(tmp) if f.startswith(base + '.')),
                  key=lambda p: int(p.rsplit('.', 1)[1]))


def test_roundtrip(tmp):
    src = tt.gen_tree(os.path.join(tmp, 'src'), 17, T.ROOT)
    ar = os.path.join(tmp, 'full.tav')

    # Plain, compressed, through pipes, and the static program.
    static = os.path.join(os.path.dirname(os.path.realpath(T.TAV)), 'tav-static')
    ways = [('plain', [], T.TAV), ('-Z', ['-Z'], T.TAV), ('-D', ['-D'], T.TAV)]
    if os.access(static, os.X_OK):
        ways.append(('tav-static', [], static))
    for what, opts, prog in ways:
        r = create(opts, src, ar, prog=prog)
        T.expect(r.rc == 0, '%s: create: %r' % (what, r))
        out = T.fresh(tmp, 'out')
        r = T.tav(['-x'] + opts + ['-f', ar], out, prog=prog)
        T.expect(r.rc == 0, '%s: extract: %r' % (what, r))
        same(src, out, what)
        r = T.tav(['-d'] + opts + ['-f', ar], src, prog=prog)
        T.expect(r.rc == 0, '%s: compare finds no differences: %r' % (what, r))
    out = T.fresh(tmp, 'out')
    r = tt.shell('cd %s && %s -c -b 20k -Z -f - . | (cd %s && %s -x -Z -f -)' % (src, T.TAV, out, T.TAV), tmp, T.LOG)
    T.expect(r.rc == 0, 'pipe: create into extract: %r' % r)
    same(src, out, 'pipe')

    # An incremental backup restored over the full one.
    r = create([], src, ar)
    stamp = os.path.join(tmp, 'stamp')
    tt.write(stamp, b'', mtime=time.time() - 5)
    tt.write(os.path.join(src, 'a', 'text'), b'changed after the full backup\n')
    tt.write(os.path.join(src, 'b', 'new-file'), b'new after the full backup\n')
    inc = os.path.join(tmp, 'inc.tav')
    r = T.tav(['-c', '-b', '20k', '-n', stamp, '-f', inc, '.'], src)
    T.expect(r.rc == 0, 'incremental create: %r' % r)
    names = T.tav(['-t', '-f', inc], src).out.split()
    T.expect(b'./a/text' in names and b'./b/new-file' in names and b'./small' not in names,
             'the incremental archive holds the changed files only: %s' % names[:10])
    out = T.fresh(tmp, 'out')
    T.tav(['-x', '-f', ar], out)
    r = T.tav(['-x', '-f', inc], out)
    T.expect(r.rc == 0, 'incremental extract: %r' % r)
    # directories are not archived for their own sake by -n
    same(src, out, 'incremental over full', dir_times=False)

    # Over busy files: a running program and a library held open are
    # replaced under their names; their users keep the old contents.
    with open(os.path.join(T.LOG, 'smartrest'), 'w') as f:
        f.write('s\t*.so\n')
    tt.write(os.path.join(src, 'lib', 'libx.so'), b'new library\n', mtime=2000000000)
    shutil.copy('/bin/sleep', os.path.join(src, 'lib', 'prog'))
    os.utime(os.path.join(src, 'lib', 'prog'), (2000000000, 2000000000))
    os.utime(os.path.join(src, 'lib'), (2000000000, 2000000000))
    busy = os.path.join(tmp, 'busy.tav')
    create([], src, busy)
    out = T.fresh(tmp, 'out')
    tt.write(os.path.join(out, 'lib', 'libx.so'), b'old library\n', mtime=1000000000)
    shutil.copy('/bin/sleep', os.path.join(out, 'lib', 'prog'))
    with open(os.path.join(out, 'lib', 'prog'), 'ab') as f:
        f.write(b'old')
    os.utime(os.path.join(out, 'lib', 'prog'), (1000000000, 1000000000))
    holder = open(os.path.join(out, 'lib', 'libx.so'), 'rb')
    running = subprocess.Popen([os.path.join(out, 'lib', 'prog'), '30'])
    try:
        r = T.tav(['-x', '-f', busy], out)
        T.expect(r.rc == 0, 'extract over busy files: %r' % r)
        T.expect(holder.read() == b'old library\n', 'a process that has the old library open keeps it')
        same(src, out, 'over busy files')
        left = [n for n in os.listdir(os.path.join(out, 'lib')) if n.startswith('DELETE.')]
        T.expect(not left, 'no replacement file is left behind: %s' % left)
        log = os.path.join(T.LOG, 'removelog')
        T.expect(not os.path.exists(log) or os.path.getsize(log) == 0, 'nothing had to be listed for removal')
    finally:
        running.kill()
        running.wait()
        holder.close()

    # Two devices with a small media size, and a multi-volume archive
    # (compressed data spanning volumes) read with -t, -x and -d.
    for opts in ([], ['-Z']):
        for f in os.listdir(tmp):
            if f.startswith('dev'):
                os.unlink(os.path.join(tmp, f))
        create(opts, src, ar)
        media = (os.path.getsize(ar) * 6 // 10 // 20480 + 1) * 20  # kilobytes: two volumes
        d1, d2 = os.path.join(tmp, 'dev1'), os.path.join(tmp, 'dev2')
        r = T.tav(['-c', '-b', '20k', '-s', '%dk' % media] + opts + ['-f', d1, '-f', d2, '.'], src)
        T.expect(r.rc == 0 and os.path.exists(d2) and os.path.getsize(d1) <= media * 1024,
                 'two devices %s: each takes a volume: %r' % (opts, r))
        listing = T.tav(['-t'] + opts + ['-f', d1, '-f', d2], src)
        T.expect(listing.rc == 0 and len(listing.out.split()) > 40, 'two devices %s: list: %r' % (opts, listing))
        out = T.fresh(tmp, 'out')
        r = T.tav(['-x'] + opts + ['-f', d1, '-f', d2], out)
        T.expect(r.rc == 0, 'two devices %s: extract: %r' % (opts, r))
        same(src, out, 'two devices %s' % opts)
        r = T.tav(['-d'] + opts + ['-f', d1, '-f', d2], src)
        T.expect(r.rc == 0, 'two devices %s: compare: %r' % (opts, r))

    # One device, volumes changed by mount commands, read back plain and
    # double-buffered.
    vol = os.path.join(tmp, 'vol')
    wenv = {'MOUNTCMD': script(os.path.join(tmp, 'wmount'), 'rm -f "$1.$2"\n'),
            'UNMOUNTCMD': script(os.path.join(tmp, 'wunmount'), 'mv "$1" "$1.$2"\n')}
    renv = {'MOUNTCMD': script(os.path.join(tmp, 'rmount'), 'cp "$1.$2" "$1"\n'),
            'UNMOUNTCMD': script(os.path.join(tmp, 'runmount'), 'rm -f "$1"\n')}
    vtab = '%s noautoscan seek=2048\n' % vol
    create(['-Z'], src, ar)
    media = (os.path.getsize(ar) * 4 // 10 // 20480 + 1) * 20  # kilobytes: three volumes
    r = T.tav(['-c', '-b', '20k', '-s', '%dk' % media, '-Z', '-f', vol, '.'], src, table=vtab, env=wenv)
    vols = volumes(tmp, 'vol')
    T.expect(r.rc == 0 and len(vols) >= 2, 'multi-volume create: %d volumes %r' % (len(vols), r))
    for opts in ([], ['-D']):
        r = T.tav(['-t', '-Z'] + opts + ['-f', vol], src, table=vtab, env=renv)
        T.expect(r.rc == 0 and len(r.out.split()) > 40, 'multi-volume %s: list: %r' % (opts, r))
        out = T.fresh(tmp, 'out')
        r = T.tav(['-x', '-Z'] + opts + ['-f', vol], out, table=vtab, env=renv)
        T.expect(r.rc == 0, 'multi-volume %s: extract: %r' % (opts, r))
        same(src, out, 'multi-volume %s' % opts)
        r = T.tav(['-d', '-Z'] + opts + ['-f', vol], src, table=vtab, env=renv)
        T.expect(r.rc == 0, 'multi-volume %s: compare: %r' % (opts, r))

    # Double-buffered writing to a medium of unknown size: the end of the
    # medium (here a file-size limit) asks for the next volume.
    for v in volumes(tmp, 'vol') + ([vol] if os.path.exists(vol) else []):
        os.unlink(v)

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    r = T.tav(['-c', '-D', '-b', '20k', '-f', vol, '.'], src, table='%s ederr=EFBIG seek=2048 noautoscan\n' % vol,
              env=wenv, preexec=limited)
    vols = volumes(tmp, 'vol')
    T.expect(r.rc in (0, 1) and len(vols) >= 2, '-D to a full medium: %d volumes %r' % (len(vols), r))
    out = T.fresh(tmp, 'out')
    r = T.tav(['-x', '-f', vol], out, table=vtab, env=renv)
    T.expect(r.rc == 0, '-D to a full medium: extract: %r' % r)
    same(src, out, '-D to a full medium')

    # A remote device through the rmt server, with a stand-in remote shell
    # that runs the command here.
    server = next((s for s in ('/usr/sbin/rmt-tar', '/usr/sbin/rmt', '/etc/rmt') if os.access(s, os.X_OK)), None)
    if server and os.access('/dev/shm', os.W_OK):
        rsh = script(os.path.join(tmp, 'rsh'), 'shift\n[ "$1" = -l ] && shift 2\nexec "$@"\n')
        target = tempfile.mktemp(prefix='tavrt.', dir='/dev/shm')
        remote = 'localhost:' + target
        table = '%s bufsize=20k size=0 noautoscan rmtsh=%s rmtsvr=%s\n' % (remote, rsh, server)
        try:
            r = T.tav(['-c', '-Z', '-f', remote, '.'], src, table=table)
            T.expect(r.rc == 0, 'remote: create: %r' % r)
            out = T.fresh(tmp, 'out')
            r = T.tav(['-x', '-Z', '-f', remote], out, table=table)
            T.expect(r.rc == 0, 'remote: extract: %r' % r)
            same(src, out, 'remote')
        finally:
            if os.path.exists(target):
                os.unlink(target)
    else:
        print('SKIP: no rmt server for the remote round trip')

    # As another user: set-user-id and set-group-id bits of files owned by
    # others are dropped with their messages, and the user owns the files.
    if not T.ROOT:
        print('SKIP: restoring as another user needs root to make the user')
        return
    user = 'tavrt%d' % os.getpid()  # tests run side by side
    made = subprocess.run(['id', user], capture_output=True).returncode != 0 and \
        subprocess.run(['useradd', '-M', '-N', '-s', '/bin/false', user], capture_output=True).returncode == 0
    try:
        as_user(tmp, src, ar, user)
    finally:
        if made:
            subprocess.run(['userdel', user], capture_output=True)


def as_user(tmp, src, ar, user):
    import pwd
    try:
        pw = pwd.getpwnam(user)
    except KeyError:
        print('SKIP: cannot make a test user')
        return
    out = T.fresh(tmp, 'out-user')
    os.chown(out, pw.pw_uid, pw.pw_gid)
    create([], src, ar)
    os.chmod(ar, 0o644)

    def as_user():
        os.setgroups([])
        os.setgid(pw.pw_gid)
        os.setuid(pw.pw_uid)

    r = T.tav(['-x', '-f', ar], out, preexec=as_user)
    T.expect('"in-header": warning - can\'t set user id: Not owner' in r.err and
             '"small": warning - can\'t set group id: Permission denied' in r.err,
             'as a user: the set-id bits are dropped with their messages: %s' %
             [l for l in r.err.splitlines() if 'set' in l and 'owner' not in l])
    T.expect(not [l for l in r.err.splitlines() if '[E' in l and '[E044]' not in l],
             'as a user: no errors but for the nodes: %r' % r)
    orig = tt.describe(src, owners=False)[0]
    got = tt.describe(out, owners=True)[0]
    T.expect(all(rec['owner'] == (pw.pw_uid, pw.pw_gid) for rec in got.values()),
             'as a user: the user owns every restored file')
    # only the superuser makes nodes; the set-id bits are gone
    nodes = [n for n, rec in orig.items() if not stat.S_ISDIR(int(rec['mode'], 8)) and
             not stat.S_ISREG(int(rec['mode'], 8)) and not stat.S_ISLNK(int(rec['mode'], 8))]
    for n in ('in-header', 'small', 'small-link'):
        orig[n]['mode'] = oct(int(orig[n]['mode'], 8) & ~0o6000)
    for n in nodes:
        del orig[n]
    for rec in got.values():
        del rec['owner']
    T.expect(orig == got, 'as a user: the tree is restored but for nodes and set-id bits: %s' %
             tt.differences((orig, []), (got, [])))


GROUPS = {'roundtrip': test_roundtrip}
