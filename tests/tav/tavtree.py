"""Shared helpers of the restore tests: running tav, generating trees and
comparing a restored tree with its original."""
import hashlib
import os
import random
import shutil
import stat
import subprocess
import tempfile

TABLE = '- bufsize=20k size=0 noautoscan\n'


class Run:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err

    def __repr__(self):
        return 'rc=%d %s' % (self.rc, self.err[-600:])


def env_for(logdir, table=TABLE, extra=None):
    e = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'TAVTAB': table,
         'TAVEXECLOG': os.path.join(logdir, 'execlog'), 'HOME': logdir,
         'TAVSMARTREST': os.path.join(logdir, 'smartrest'),
         'TAVREMOVELOG': os.path.join(logdir, 'removelog')}
    if not os.path.exists(e['TAVSMARTREST']):
        open(e['TAVSMARTREST'], 'w').close()
    if extra:
        e.update(extra)
    return e


def run(argv, cwd, logdir, table=TABLE, env=None, stdin=b'', preexec=None, timeout=120):
    p = subprocess.run(argv, cwd=cwd, env=env_for(logdir, table, env), input=stdin, capture_output=True,
                       preexec_fn=preexec, timeout=timeout)
    return Run(p.returncode, p.stdout, p.stderr.decode('latin-1'))


def shell(cmd, cwd, logdir, table=TABLE, env=None, preexec=None):
    """A pipeline through /bin/sh (the archive goes through a real pipe)."""
    p = subprocess.run(['/bin/sh', '-c', cmd], cwd=cwd, env=env_for(logdir, table, env), capture_output=True,
                       preexec_fn=preexec, timeout=120)
    return Run(p.returncode, p.stdout, p.stderr.decode('latin-1'))


def write(path, data, mode=None, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def gen_tree(root, seed, root_user):
    """A varied tree: hard links within and across directories, deep and
    long names, sparse and empty files, symbolic links of every kind, fifos,
    devices when root, odd ids and times."""
    rnd = random.Random(seed)
    os.makedirs(root)
    write(os.path.join(root, 'empty'), b'')
    write(os.path.join(root, 'small'), b'small file\n')
    write(os.path.join(root, 'in-header'), bytes(rnd.randrange(256) for _ in range(700)))
    write(os.path.join(root, 'a', 'big.bin'), rnd.randbytes(300000))
    write(os.path.join(root, 'a', 'text'), b''.join(b'line %d of a compressible file\n' % i for i in range(6000)))
    write(os.path.join(root, 'b', 'c', 'one-block'), rnd.randbytes(1792))
    with open(os.path.join(root, 'sparse'), 'wb') as f:
        f.truncate(3 << 20)
        f.seek(1 << 20)
        f.write(b'in the middle of a hole')
    deep = os.path.join(root, *['level%02d' % i for i in range(12)])
    write(os.path.join(deep, 'deep-file'), b'deep\n')
    long_dir = os.path.join(root, 'L' * 200, 'M' * 150)
    write(os.path.join(long_dir, 'n' * 120), b'long name\n')
    # hard links: same directory, across directories, the second directory
    # walked first, and a link to a file stored with data blocks
    os.link(os.path.join(root, 'small'), os.path.join(root, 'small-link'))
    os.link(os.path.join(root, 'a', 'big.bin'), os.path.join(root, 'b', 'c', 'big-link'))
    write(os.path.join(root, 'y', 'x'), b'linked across\n')
    os.makedirs(os.path.join(root, 'x'))
    os.link(os.path.join(root, 'y', 'x'), os.path.join(root, 'x', 'y'))
    # symbolic links: relative, absolute, dangling, to a directory, in a chain
    os.symlink('small', os.path.join(root, 'sym-rel'))
    os.symlink('/etc/hostname', os.path.join(root, 'sym-abs'))
    os.symlink('no/such/file', os.path.join(root, 'sym-dangling'))
    os.symlink('../a', os.path.join(root, 'b', 'sym-dir'))
    os.symlink('sym-rel', os.path.join(root, 'sym-chain'))
    os.mkfifo(os.path.join(root, 'fifo'))
    if root_user:
        os.mknod(os.path.join(root, 'chardev'), 0o620 | stat.S_IFCHR, os.makedev(4, 64))
        os.mknod(os.path.join(root, 'blockdev'), 0o600 | stat.S_IFBLK, os.makedev(7, 3))
        os.chown(os.path.join(root, 'a', 'text'), 1234, 2345)
        os.chown(os.path.join(root, 'b', 'c'), 4321, 65533)
        os.lchown(os.path.join(root, 'sym-rel'), 777, 888)
        os.chown(os.path.join(root, 'in-header'), 60123, 60124)
    # modes after owners: a change of owner clears the set-id bits
    os.chmod(os.path.join(root, 'a', 'text'), 0o640)
    os.chmod(os.path.join(root, 'b', 'c'), 0o750)
    os.chmod(os.path.join(root, 'in-header'), 0o4755)
    os.chmod(os.path.join(root, 'small'), 0o2755)
    # odd times: before 1970, the year 2037, and a few ordinary ones
    times = [-86400 * 365 * 5, 2 ** 31 - 10, 1, 981173106, 1234567890]
    paths = []
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            paths.append(os.path.join(d, n))
    paths.append(root)
    for i, p in enumerate(sorted(paths, key=len, reverse=True)):
        t = times[i % len(times)]
        os.utime(p, (t + 7, t), follow_symlinks=False)
    return root


def describe(root, owners=True, atime=False, dir_times=True):
    """Everything a restore must bring back, by relative path: kind, mode,
    owner, times, size, contents, link targets and hard-link groups. The
    directory itself is the user's, not the archive's."""
    out = {}
    inodes = {}
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for n in sorted(dirs + files):
            p = os.path.join(d, n)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            rec = {'mode': oct(st.st_mode)}
            if owners:
                rec['owner'] = (st.st_uid, st.st_gid)
            if not stat.S_ISLNK(st.st_mode) and (dir_times or not stat.S_ISDIR(st.st_mode)):
                rec['mtime'] = int(st.st_mtime)
                if atime and not stat.S_ISDIR(st.st_mode):
                    rec['atime'] = int(st.st_atime)
            if stat.S_ISREG(st.st_mode):
                rec['size'] = st.st_size
                h = hashlib.sha256()
                with open(p, 'rb') as f:
                    for chunk in iter(lambda: f.read(1 << 20), b''):
                        h.update(chunk)
                rec['sha'] = h.hexdigest()
                if st.st_nlink > 1:
                    inodes.setdefault(st.st_ino, []).append(rel)
            elif stat.S_ISLNK(st.st_mode):
                rec['target'] = os.readlink(p)
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                rec['rdev'] = st.st_rdev
            out[rel] = rec
    groups = sorted(sorted(g) for g in inodes.values())
    return out, groups


def differences(a, b, limit=6):
    """Readable differences between two describe() results."""
    (fa, ga), (fb, gb) = a, b
    diffs = []
    for k in sorted(set(fa) | set(fb)):
        if k not in fb:
            diffs.append('missing ' + k)
        elif k not in fa:
            diffs.append('extra ' + k)
        elif fa[k] != fb[k]:
            diffs.append('%s: %s != %s' % (k, fa[k], fb[k]))
    if ga != gb:
        diffs.append('hard links %s != %s' % (ga, gb))
    return diffs[:limit]


def checksum_block(b):
    """Puts a fresh checksum into a 2048-byte block (signed byte sum)."""
    b = bytearray(b)
    b[128:136] = b'       0'
    s = sum(x - 256 if x > 127 else x for x in b) & 0xffffffff
    b[128:136] = ('%8x' % s).encode()
    return bytes(b)


def hexfield(b, off, width=8):
    t = b[off:off + width].decode('latin-1').strip()
    try:
        return int(t, 16) if t else 0
    except ValueError:
        return -1


def set_hexfield(b, off, value, width=8):
    b = bytearray(b)
    b[off:off + width] = ('%*x' % (width, value & 0xffffffff)).encode()
    return bytes(b)


def main_of(argv, groups, failures, begin):
    """Runs the group argv[2] with the program argv[1] in a fresh directory;
    begin(program, logdir) hands both to the test module. Another build of
    the program (tav-static) runs under the name tav, which its messages and
    log lines carry."""
    prog = os.path.abspath(argv[1])
    linkdir = None
    if os.path.basename(prog) != 'tav':
        linkdir = tempfile.mkdtemp(prefix='tavprog.')
        os.chmod(linkdir, 0o755)
        os.symlink(prog, os.path.join(linkdir, 'tav'))
        prog = os.path.join(linkdir, 'tav')
    tmp = tempfile.mkdtemp(prefix='tavtest.')
    os.chmod(tmp, 0o755)
    log = tempfile.mkdtemp(prefix='tavlog.')
    begin(prog, log)
    try:
        groups[argv[2]](tmp)
    finally:
        subprocess.run(['chmod', '-R', 'u+rwx', tmp], capture_output=True)
        for d in (tmp, log, linkdir):
            if d:
                shutil.rmtree(d, ignore_errors=True)
    if failures:
        print('%d failure(s)' % len(failures))
        return 1
    print('PASS')
    return 0
