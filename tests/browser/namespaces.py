"""Private user and mount namespaces for the browser tests, so that what they
lay over the system's folders (a package's files, policies, an installation
for all users) shows to the browser and the host alone, and nothing changes
outside. Used by tests/package/deb-browser-test and tests/browser/policies.
"""
import ctypes
import os

CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
MS_RDONLY, MS_BIND, MS_REC, MS_PRIVATE, MNT_DETACH = 1, 0x1000, 0x4000, 0x40000, 2
libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]


def _checked(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f'{what}: {os.strerror(error)}')


def enter_namespaces():
    """New user and mount namespaces, with this process's own user and group mapped to themselves, so that the
    browser runs as the same user as outside. Call it while the process has one thread."""
    uid, gid = os.getuid(), os.getgid()
    _checked(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), 'unshare')
    for name, text in (('setgroups', 'deny'), ('uid_map', f'{uid} {uid} 1'), ('gid_map', f'{gid} {gid} 1')):
        with open(f'/proc/self/{name}', 'w') as f:
            f.write(text)
    _checked(libc.mount(None, b'/', None, MS_REC | MS_PRIVATE, None), 'make / private')


def lay_over(package, folder, mounted):
    """The package's `folder` over the system's, read-only: both show, the package's files first."""
    lower = f'lowerdir={package}{folder}:{folder}'.encode()
    _checked(libc.mount(b'overlay', folder.encode(), b'overlay', MS_RDONLY, lower), f'overlay on {folder}')
    mounted.append(folder)


def lay_writable(folder, scratch, mounted):
    """A writable layer over the system's `folder`, kept in `scratch`: the folder shows as it is, and what is
    written there goes to the layer alone."""
    name = folder.strip('/').replace('/', '-')
    upper, work = os.path.join(scratch, name + '.upper'), os.path.join(scratch, name + '.work')
    os.makedirs(upper)
    os.makedirs(work)
    options = f'lowerdir={folder},upperdir={upper},workdir={work}'.encode()
    _checked(libc.mount(b'overlay', folder.encode(), b'overlay', 0, options), f'overlay on {folder}')
    mounted.append(folder)


def bind(source, target, mounted):
    _checked(libc.mount(source.encode(), target.encode(), None, MS_BIND, None), f'bind {source} on {target}')
    mounted.append(target)


def unmount(mounted):
    while mounted:
        libc.umount2(mounted.pop().encode(), MNT_DETACH)
