"""Who may script the cloud double: a caller who can read the double's secret.

The control port (plain HTTP on 127.0.0.1) hands out device keys and drives the device, and every
local user can reach a loopback port; the broker's "cloud" user reads and writes every device's
topics. Both take one secret, made at random for a folder that has none and kept over restarts of
its double, like its CA: <dir>/control.header, of the owner's alone (0600), holds the one header the
control port asks for,

    Authorization: Bearer <32 hex digits>

and the hex digits are the broker's password for "cloud". The owner's tools read the file
(`curl -H @<dir>/control.header ...`); a request without it is refused (401) and changes nothing.

The folder that keeps it is the owner's, and so is the way to it: own_folder looks at every link
and folder on the way, as does scripts/run for its folders (`control.py own-folder DIR GIVE`).
"""
import contextlib
import ctypes
import errno
import hmac
import http.client
import io
import ipaddress
import json
import os
import secrets
import socket
import stat
import string
import struct
import sys
import time
import urllib.error
import urllib.request

FILE = "control.header"
HEADER = "Authorization"
SCHEME = "Bearer "


def random_text(n, alphabet=string.ascii_letters + string.digits):
    """n characters drawn from alphabet by the kernel's random source (tokens, keys)."""
    return "".join(secrets.choice(alphabet) for _ in range(n))


class NotReplaced(OSError):
    """What is at a path that a save neither replaces nor writes into, in one line (its filename the
    path, its strerror why)."""

    def __init__(self, path, why):
        super().__init__(errno.EEXIST, why, path)

    def __str__(self):
        return "%s: %s" % (self.filename, self.strerror)


KINDS = ((stat.S_ISREG, "a regular file"), (stat.S_ISLNK, "a link"), (stat.S_ISDIR, "a folder"),
         (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a fifo"),
         (stat.S_ISSOCK, "a socket"))


def kind_of(mode):
    """The kind of file a mode says, in words ("a fifo")."""
    return next((words for test, words in KINDS if test(mode)), "a file of no known kind")


def why_not_saved(st, into=False):
    """None when a save may go to what is at a path (st: its lstat, None when nothing is there), else
    the words that say why not. A new file is renamed only onto a missing path, or onto a regular
    file or a link of this user's (the effective user): the link itself, never what it leads to.
    into: a character device or fifo of this user's or root's is written into as it is (`--out
    /dev/null` discards). Anything else (a device, fifo or socket, another user's file) is never
    replaced."""
    if st is None:
        return None
    me = os.geteuid()
    mode = st.st_mode
    if (stat.S_ISREG(mode) or stat.S_ISLNK(mode)) and st.st_uid == me:
        return None
    if into and (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)) and st.st_uid in (me, 0):
        return None
    what = "%s of %s" % (kind_of(mode), "this user's" if st.st_uid == me else "user %d's" % st.st_uid)
    if into and (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
        return what + " is there: a save writes into a device or fifo of this user's or root's only"
    return what + " is there, which a save never replaces"


# renameat2's flags (linux/fs.h).
RENAME_NOREPLACE, RENAME_EXCHANGE = 1, 2
_libc = None


def _renameat2(dfd, old, new, flags):
    """renameat2 within one folder: True when done, False when the kernel or the file system has no
    such rename (the caller falls back to a look and os.replace); OSError else."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    try:
        call = _libc.renameat2
    except AttributeError:
        return False
    if call(dfd, os.fsencode(old), dfd, os.fsencode(new), flags) == 0:
        return True
    e = ctypes.get_errno()
    if e in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(e, os.strerror(e), new)


def _lstat(name, dfd):
    try:
        return os.stat(name, dir_fd=dfd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def _new_beside(dfd, name, mode):
    """A new file of a random name in the folder (O_EXCL, O_NOFOLLOW, created with its mode): no name
    another user could have put there first. (fd, name)."""
    for _ in range(100):
        tmp = ".%s.%s.tmp" % (name[:200], secrets.token_hex(6))
        try:
            return os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode,
                           dir_fd=dfd), tmp
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free name for a new file", name)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _write_into(dfd, name, data, into):
    """Writes data into the device or fifo at name as it is; False when what was opened is not what
    may be written into (it changed since it was looked at: the caller looks again)."""
    fd = os.open(name, os.O_WRONLY | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC, dir_fd=dfd)
    try:
        st = os.fstat(fd)
        if stat.S_ISREG(st.st_mode) or why_not_saved(st, into):
            return False
        _write_all(fd, data)
        return True
    finally:
        os.close(fd)


def _place(dfd, tmp, name, there, path):
    """Renames the new file tmp onto name, where the look found there (an lstat, or None): True when
    done, False when something else came meanwhile (the caller looks again). What is at name is
    never replaced by something a save may not replace: onto a missing name the rename refuses
    whatever came (RENAME_NOREPLACE); onto a file the two are exchanged (RENAME_EXCHANGE), what came
    out is looked at, and is put back at once if it is not what may be replaced: for that moment
    only, the name names the new file. A put-back that fails leaves what came out at tmp, which no
    longer names the new file, and raises NotReplaced (path) saying where it is. Where the file
    system has no such rename, the look is made again right before os.replace, and what comes
    between the two is replaced."""
    if there is None:
        try:
            if _renameat2(dfd, tmp, name, RENAME_NOREPLACE):
                return True
        except FileExistsError:
            return False
    else:
        try:
            done = _renameat2(dfd, tmp, name, RENAME_EXCHANGE)
        except FileNotFoundError:  # gone meanwhile
            return False
        if done:
            out = _lstat(tmp, dfd)
            if out is not None and why_not_saved(out) is None:
                os.unlink(tmp, dir_fd=dfd)
                return True
            try:
                if _renameat2(dfd, tmp, name, RENAME_EXCHANGE):
                    return False
                why = "no such rename here"
            except OSError as e:
                why = (e.strerror or str(e)).lower()
            came = "nothing" if out is None else kind_of(out.st_mode)
            raise NotReplaced(path, "%s came there meanwhile, and could not be put back (%s): it is at %s, the new "
                                    "file at the path" % (came, why, tmp))
    now = _lstat(name, dfd)
    if (now is None) != (there is None) or (now is not None and why_not_saved(now)):
        return False
    os.replace(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
    return True


def _drop_new(dfd, tmp, made):
    """Removes the new file of a refused save: tmp, only while it names the file made (made: its
    stat), never what an exchange left there."""
    now = _lstat(tmp, dfd)
    if now is not None and (now.st_dev, now.st_ino) == (made.st_dev, made.st_ino):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp, dir_fd=dfd)


def _folder_of(path):
    folder, name = os.path.split(os.path.abspath(path))
    return os.open(folder, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC), name


LOOKS = 5  # times what is at a path is looked at again when it changes while a save goes there


def write_file(path, data, mode, into=False):
    """Writes a file whole (text, as UTF-8, or bytes): a new file of a random name beside it, created
    with its final mode (less the umask), renamed into place (_place), never written through one
    that is there (others may hold that open, or it may be a link). What may be replaced is a
    missing path, or a regular file or link of this user's (why_not_saved); anything else raises
    NotReplaced and is left as it was, but with into a character device or fifo of this user's or
    root's is written into as it is (a fifo waits for its reader). A refused save removes its own
    new file, and nothing else."""
    if isinstance(data, str):
        data = data.encode()
    dfd, name = _folder_of(path)
    tmp = made = None
    try:
        for _ in range(LOOKS):
            there = _lstat(name, dfd)
            why = why_not_saved(there, into)
            if why:
                raise NotReplaced(path, why)
            if there is not None and not (stat.S_ISREG(there.st_mode) or stat.S_ISLNK(there.st_mode)):
                if _write_into(dfd, name, data, into):
                    return path
                continue
            if tmp is None:
                fd, tmp = _new_beside(dfd, name, mode)
                made = os.fstat(fd)
                with os.fdopen(fd, "wb") as f:
                    f.write(data)
            if _place(dfd, tmp, name, there, path):
                tmp = None
                return path
        raise NotReplaced(path, "what is there changed at each look, %d times" % LOOKS)
    finally:
        if tmp is not None:
            with contextlib.suppress(OSError):
                _drop_new(dfd, tmp, made)
        os.close(dfd)


_MADE = {}  # new_beside's files: path -> their stat, for remove_new


def new_beside(path, mode):
    """The path of a new, empty file of a random name beside path (created with its mode), for a
    program that writes it (ffmpeg) before rename_into puts it in place; remove_new removes it
    after."""
    dfd, name = _folder_of(path)
    try:
        fd, tmp = _new_beside(dfd, name, mode)
        new = os.path.join(os.path.dirname(os.path.abspath(path)), tmp)
        _MADE[new] = os.fstat(fd)
        os.close(fd)
        return new
    finally:
        os.close(dfd)


def rename_into(new, path):
    """Puts the written file new (in path's folder) at path on write_file's terms: onto a missing
    path, or a regular file or link of this user's; NotReplaced else (new is left where it is, for
    remove_new)."""
    if os.path.dirname(os.path.abspath(new)) != os.path.dirname(os.path.abspath(path)):
        raise ValueError("%s is not in the folder of %s" % (new, path))
    tmp = os.path.basename(new)
    dfd, name = _folder_of(path)
    try:
        for _ in range(LOOKS):
            there = _lstat(name, dfd)
            why = why_not_saved(there)
            if why:
                raise NotReplaced(path, why)
            if _place(dfd, tmp, name, there, path):
                return path
        raise NotReplaced(path, "what is there changed at each look, %d times" % LOOKS)
    finally:
        os.close(dfd)


def remove_new(new):
    """Removes the file new_beside made, while new still names it: not what a put-back that failed
    left at its name, nor anything once rename_into put it in place."""
    made = _MADE.pop(new, None)
    if made is None:
        return
    dfd, tmp = _folder_of(new)
    try:
        _drop_new(dfd, tmp, made)
    finally:
        os.close(dfd)


def write_private(path, data):
    """Writes a file of the owner's alone (0600), replaced whole (write_file)."""
    write_file(path, data, 0o600)


def private_folder(path):
    """Makes a folder of the owner's alone (0700) where none is (its parents as usual). For one that
    was there and others may enter, the words that say so (the caller says them once), else None."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    try:
        os.mkdir(path, 0o700)
        return None
    except FileExistsError:
        pass
    return _open_to_enter(path, os.stat(path).st_mode)


def _open_to_enter(path, mode):
    mode &= 0o777
    if mode & 0o077:
        return "other users may enter %s (mode %04o): chmod 700 it to keep what is saved there yours" % (path, mode)
    return None


class FolderError(ValueError):
    """A folder refused, in one line: why, and what to do instead of it (fix, when one helps)."""

    def __init__(self, why, fix=None):
        self.why, self.fix = why, fix
        super().__init__("%s: %s" % (why, "%s, or give a folder only you can write" % fix if fix
                                     else "give a folder of your own"))


MAX_LINKS = 40  # as the kernel's own walk of a path


def _walk(path, make=False, leaf=False):
    """Resolves path from "/" one name at a time, as a careful server looks at the folders it trusts:
    each name is opened without following it (O_PATH | O_NOFOLLOW) and what was opened is looked at
    before the next name is taken. A link is followed only when it is this user's or root's; each
    folder on the way is this user's or root's and others may not write it, but for a sticky one
    (as /tmp) directly above a link or folder of this user's own. What passes, no other user can
    change afterwards (rename, remove or replace a name on the way): the resolved path names the
    same folder for as long as it is there, and paths inside it are as safe as the folders are.

    make: missing folders are made (the last 0700, those above it 0755, less the umask).
    leaf: the last name may be a file, looked at as any name on the way; from a missing name on,
    nothing more is looked at (nor made), and the rest is taken as `realpath -m` takes it (a ".."
    after a missing name leads back to the folder above it, which is looked at again).
    Returns (resolved path, stat of the last folder or file or None, whether the last was made);
    FolderError says why not, in one line."""
    uid = os.getuid()
    given = os.path.abspath(path)
    names = [n for n in given.split("/") if n][::-1]  # a stack: the next name last
    folders = []  # resolved so far: fd, its stat, its path
    missing = []  # with leaf: the names past the last folder found, none of them there
    links = 0
    made = False

    def where(at, mode=None):
        """at, with its mode, and where it is on the way to the given path."""
        notes = [] if mode is None else ["mode %04o" % (mode & 0o7777)]
        if at != given:
            notes.append("%s %s" % ("above" if given.startswith(at.rstrip("/") + "/") else "on the way to", given))
        return "%s (%s)" % (at, "; ".join(notes)) if notes else at

    def look(at, st, link):
        """What every name on the way must be: this user's or root's, and this user's own in a
        folder others may write."""
        if st.st_uid not in (uid, 0):
            raise FolderError("%s %s user %d, not %s this user (%d) or root" % (
                where(at), "is a link of" if link else "belongs to", st.st_uid, "of" if link else "to", uid))
        if folders and folders[-1][1].st_mode & 0o022 and st.st_uid != uid:
            raise FolderError("%s is not this user's (%d), and other users may write %s" % (
                where(at), uid, where(folders[-1][2], folders[-1][1].st_mode)))

    def enter(fd, st, at):
        look(at, st, False)
        if st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX:
            raise FolderError("other users may write %s" % where(at, st.st_mode), "chmod go-w it")
        folders.append((fd, st, at))

    try:
        top = os.open("/", os.O_PATH | os.O_DIRECTORY)
        try:
            enter(top, os.fstat(top), "/")
        except FolderError:
            os.close(top)
            raise
        while names:
            name = names.pop()
            fd, _, here = folders[-1]
            if name == ".":
                continue
            if missing:
                if name == "..":
                    missing.pop()
                else:
                    missing.append(name)
                continue
            if name == "..":
                if len(folders) > 1:
                    os.close(folders.pop()[0])
                continue
            at = os.path.join(here, name)
            try:
                nfd = os.open(name, os.O_PATH | os.O_NOFOLLOW, dir_fd=fd)
            except FileNotFoundError:
                if leaf:
                    missing.append(name)
                    continue
                if not make:
                    raise FolderError("%s is missing" % where(at)) from None
                try:
                    os.mkdir(name, 0o755 if names else 0o700, dir_fd=fd)
                    made = not names
                except FileExistsError:
                    pass  # made meanwhile by another: looked at as any other
                except OSError as e:
                    raise FolderError("cannot make %s: %s" % (where(at), e.strerror)) from None
                names.append(name)
                continue
            except OSError as e:
                raise FolderError("cannot open %s: %s" % (where(at), e.strerror)) from None
            try:
                st = os.fstat(nfd)
                if stat.S_ISLNK(st.st_mode):
                    look(at, st, True)
                    links += 1
                    if links > MAX_LINKS:
                        raise FolderError("%s: more than %d links on the way" % (given, MAX_LINKS))
                    target = os.readlink("", dir_fd=nfd)
                    if target.startswith("/"):
                        while len(folders) > 1:
                            os.close(folders.pop()[0])
                    names.extend([n for n in target.split("/") if n][::-1])
                    made = False
                elif stat.S_ISDIR(st.st_mode):
                    enter(nfd, st, at)
                    nfd = None
                elif leaf and not names:
                    look(at, st, False)
                    return at, st, False
                else:
                    raise FolderError("%s is not a folder" % where(at))
            finally:
                if nfd is not None:
                    os.close(nfd)
        if missing:
            return os.path.join(folders[-1][2], *missing), None, False
        _, st, at = folders[-1]
        return at, st, made
    finally:
        for fd, _, _ in folders:
            os.close(fd)


def checked_file(path):
    """The resolved path of a file the double keeps outside its folder (its --state, its token file),
    with every folder on the way checked as own_folder checks them (FolderError)."""
    return _walk(path, leaf=True)[0]


def own_folder(path):
    """A folder of the owner's: its resolved path, every folder on the way checked (_walk), made the
    owner's alone (0700) when missing. One of another user, or one others may write (they could put
    files of their choosing there, a double.json that names their own ports), raises FolderError, in
    one line; so does one reached through another user's link or folder. Returns (resolved path,
    the words that say others may enter it, or None)."""
    real, st, _ = _own_folder(path)
    return real, _open_to_enter(real, st.st_mode)


def _own_folder(path):
    real, st, made = _walk(path, make=True)
    uid = os.getuid()
    if st.st_uid != uid:
        raise FolderError("%s belongs to user %d, not to this user (%d)" % (real, st.st_uid, uid))
    if st.st_mode & 0o022:
        raise FolderError("other users may write %s (mode %04o)" % (real, st.st_mode & 0o7777), "chmod go-w it")
    return real, st, made


def file_trouble(e):
    """One line for a file a tool cannot read, or will not write (NotReplaced)."""
    if isinstance(e, NotReplaced):
        return "%s: nothing is written there; give a path of your own" % e
    return "%s: %s" % (e.filename, (e.strerror or str(e)).lower())


def write_named(path, data, mode, into=False):
    """write_file at a path the user named: the way to it first looked at as checked_file looks
    (no link or folder of another user's on it, none others may write but a sticky one above a name
    of this user's own), and the file written at the path that walk resolved. Another user's link,
    file or folder, and whatever write_file refuses, raise NotReplaced, in one line; nothing is
    written then. Returns the resolved path."""
    return write_file(look_named(path, into), data, mode, into)


def look_named(path, into=False):
    """The look write_named makes before it writes, alone: the resolved path, or NotReplaced. A
    tool with several outputs looks at each before it writes any."""
    try:
        real = checked_file(path)
    except FolderError as e:
        raise NotReplaced(path, e.why) from None
    try:
        why = why_not_saved(os.lstat(real), into)
    except FileNotFoundError:
        why = None
    if why:
        raise NotReplaced(path, why)
    return real


def save_folder(path):
    """A folder a tool saves files in at a path the user named (--out DIR): looked at as
    checked_file looks at the way to a file (another user's link or folder on the way, or one
    others may write that is not sticky, raises FolderError in one line), missing folders made (the
    last the owner's alone, 0700). Returns (resolved path, the words that say others may enter it,
    or None)."""
    real, st, _ = _walk(path, make=True)
    return real, _open_to_enter(real, st.st_mode) if st.st_uid == os.getuid() else None


def open_append(path, mode=0o600, into=False):
    """A file descriptor that appends to a log at a path the user named, on write_file's terms: the
    way to it looked at as write_named looks, then a new file made with its final mode (less the
    umask), or the owner's regular file appended to as it is; with into a character device or fifo
    of this user's or root's is written into (a fifo waits for its reader). Never through a link,
    nor into another user's file: NotReplaced, in one line, and nothing is opened."""
    try:
        real = checked_file(path)
    except FolderError as e:
        raise NotReplaced(path, e.why) from None
    try:
        dfd, name = _folder_of(real)
    except OSError as e:  # a missing folder: said of the log
        raise type(e)(e.errno, e.strerror, path) from None
    flags = os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC
    try:
        for _ in range(LOOKS):
            there = _lstat(name, dfd)
            if there is None:
                try:
                    return os.open(name, flags | os.O_CREAT | os.O_EXCL, mode, dir_fd=dfd)
                except FileExistsError:
                    continue
            if stat.S_ISLNK(there.st_mode):
                raise NotReplaced(path, "a link is there, which a log is never written through")
            why = why_not_saved(there, into)
            if why:
                raise NotReplaced(path, why)
            # A regular file opened so as not to wait, should a fifo come in its place meanwhile.
            wait = not stat.S_ISREG(there.st_mode)
            try:
                fd = os.open(name, flags | (0 if wait else os.O_NONBLOCK), dir_fd=dfd)
            except OSError as e:
                if e.errno in (errno.ELOOP, errno.ENXIO, errno.ENOENT):
                    continue  # changed since the look
                raise
            st = os.fstat(fd)
            if (st.st_dev, st.st_ino) == (there.st_dev, there.st_ino):
                if not wait:
                    os.set_blocking(fd, True)
                return fd
            os.close(fd)
        raise NotReplaced(path, "what is there changed at each look, %d times" % LOOKS)
    finally:
        os.close(dfd)


def open_kept(path, say=None, new="a new one"):
    """A kept file of secrets, opened for reading (binary) when it is the owner's alone: this user's,
    of mode 0600 or narrower, and not a link. Else None: one that is there but is not used is
    replaced by its caller, and `say` (a function of one line) is told that `new` replaces it (one of
    another user's is removed here: write_file replaces none). One that is no regular file nor
    link is left for the write that follows to refuse, in its own line."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    except OSError as e:
        why = "is a link" if e.errno == errno.ELOOP else "cannot be read (%s)" % (e.strerror or e)
        if say:
            say("%s %s: %s replaces it" % (path, why, new))
        drop_theirs(path)
        return None
    st = os.fstat(fd)
    if st.st_uid != os.getuid() or st.st_mode & 0o077 or not stat.S_ISREG(st.st_mode):
        os.close(fd)
        if say and stat.S_ISREG(st.st_mode):
            say("%s is not this user's alone (owner %d, mode %04o): %s replaces it"
                % (path, st.st_uid, st.st_mode & 0o7777, new))
            drop_theirs(path)
        return None
    return os.fdopen(fd, "rb")


def drop_theirs(path):
    """Removes a regular file or link of another user's at path (in a folder of this user's) that
    its caller said it replaces: write_file replaces this user's own only."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if (stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode)) and st.st_uid != os.geteuid():
        os.unlink(path)


def _parse(text):
    name, _, value = text.strip().partition(":")
    value = value.strip()
    if name.strip() != HEADER or not value.startswith(SCHEME) or len(value) <= len(SCHEME):
        raise ValueError("not an %s: %s... header" % (HEADER, SCHEME.strip()))
    return value[len(SCHEME):]


def path_in(folder):
    return os.path.join(folder, FILE)


def read_secret(folder):
    """The secret of the double of a folder; OSError when it cannot be read, ValueError when the
    file holds something else."""
    with open(path_in(folder)) as f:
        return _parse(f.read())


def make_secret(folder, say=None):
    """The folder's secret: the one kept there when it is the owner's alone (0600) and well formed,
    else a new one. A kept file others could read may have been read: it is replaced, and `say`
    (a function of one line) is told so."""
    path = path_in(folder)
    try:
        with open(path, opener=lambda p, flags: os.open(p, flags | os.O_NOFOLLOW | os.O_NONBLOCK)) as f:
            st = os.fstat(f.fileno())
            if st.st_uid == os.getuid() and not st.st_mode & 0o077:
                return _parse(f.read())
            if say:
                say("%s was open to other users (mode %04o, owner %d): a new secret replaces it"
                    % (path, st.st_mode & 0o777, st.st_uid))
            drop_theirs(path)
    except (OSError, ValueError):
        pass
    secret = secrets.token_hex(16)
    write_private(path, "%s: %s%s\n" % (HEADER, SCHEME, secret))
    return secret


def allowed(value, secret):
    """True when an Authorization header's value carries the secret (compared in constant time)."""
    if not value or not value.startswith(SCHEME):
        return False
    return hmac.compare_digest(value[len(SCHEME):].strip().encode(), secret.encode())


def holds_secret(secret):
    """The check a control port's server (bounded.Server's kept) makes of a request's head: whether
    it carries the secret, so that the owner's requests take the turns kept from strangers."""
    return lambda method, target, headers: allowed(headers.get(HEADER.lower()), secret)


# The kernel's socket look-up (sock_diag, as ss asks it): one socket by its addresses and ports.
NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 1
DIAG_ALL_STATES = 0xFFFFFFFF
DIAG_NO_COOKIE = 0xFFFFFFFF
DIAG_STATE_AT = 16 + 1  # struct nlmsghdr, then struct inet_diag_msg's idiag_state
DIAG_UID_AT = 16 + 64  # and its idiag_uid
TCP_SYN_RECV = 3  # a connection the listener's side has not made a socket of yet: it shows no owner
# How long the far end may take to become a socket of its own (the handshake's last step).
FAR_END_WAIT_S = 2


def on_this_host(ip):
    """True for an address of this host (in this network namespace): loopback, or one it can bind."""
    if ipaddress.ip_address(ip.split("%")[0]).is_loopback:
        return True
    s = socket.socket(socket.AF_INET6 if ":" in ip else socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((ip, 0))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _diag_owner(sock, reverse=False):
    """The uid the kernel's socket look-up shows at the far end of a connected socket (as
    far_end_owner says; reverse: the look-up turned round, which for UDP finds sock itself), None
    when it shows no such socket; OSError when the look-up cannot be made."""
    family = sock.family
    me, far = sock.getsockname()[:2], sock.getpeername()[:2]
    udp = sock.type == socket.SOCK_DGRAM

    def address(ip):
        return socket.inet_pton(family, ip.split("%")[0]).ljust(16, b"\0")
    # struct inet_diag_req_v2 with a struct inet_diag_sockid: for TCP the far end's side of the
    # connection; for UDP a datagram's way from here to there, which the kernel looks up as it
    # delivers one.
    src, dst = (me, far) if udp != reverse else (far, me)
    req = (struct.pack("=BBBBI", family, socket.IPPROTO_UDP if udp else socket.IPPROTO_TCP, 0, 0, DIAG_ALL_STATES) +
           struct.pack("!HH", src[1], dst[1]) + address(src[0]) + address(dst[0]) +
           struct.pack("=III", 0, DIAG_NO_COOKIE, DIAG_NO_COOKIE))
    end = time.monotonic() + FAR_END_WAIT_S
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as nl:
            nl.settimeout(FAR_END_WAIT_S)
            while True:
                nl.sendall(struct.pack("=IHHII", 16 + len(req), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 1, 0) + req)
                reply = nl.recv(65536)
                length, kind = struct.unpack_from("=IH", reply)
                if kind != SOCK_DIAG_BY_FAMILY or length < DIAG_UID_AT + 4:  # an error: no such socket
                    return None
                # A request socket's owner reads as 0, root: only a socket of its own is looked at.
                if reply[DIAG_STATE_AT] != TCP_SYN_RECV:
                    return struct.unpack_from("=I", reply, DIAG_UID_AT)[0]
                if time.monotonic() >= end:
                    return None
                time.sleep(0.001)
    except struct.error as e:
        raise OSError(errno.EPROTO, "the kernel's reply is cut short (%s)" % e) from None


def far_end_owner(sock):
    """The uid of the socket at the far end of a connected TCP socket on this host (an accepted
    connection, also one still waiting to be accepted, has its listener's owner), or of the socket
    a connected UDP socket's datagrams reach now; None when the kernel shows none."""
    try:
        return _diag_owner(sock)
    except OSError:
        return None


class NotOwners(ConnectionRefusedError):
    """The socket at the far end is another user's: while a server of the owner's is down, another
    local user may hold its port, and would read the secret sent next. Nothing is sent."""

    def __init__(self, where, uid):
        import pwd
        if uid is None:
            who = "a socket whose owner this host does not show"
        else:
            try:
                who = "user %s (uid %d)" % (pwd.getpwuid(uid).pw_name, uid)
            except KeyError:
                who = "uid %d" % uid
        self.held = "%s is held by %s, not by you or root" % (where, who)
        super().__init__(errno.ECONNREFUSED, self.held + ": nothing was sent to it")


def owners_end(sock):
    """NotOwners (the socket closed) unless the far end of a connected socket is this user's or
    root's, or not on this host (its owner cannot be looked at here). Called before a secret goes."""
    host, port = sock.getpeername()[:2]
    if not on_this_host(host):
        return sock
    uid = far_end_owner(sock)
    if uid not in (os.getuid(), 0):
        sock.close()
        raise NotOwners("%s:%d" % (host, port), uid)
    return sock


class OwnerUnknown(ConnectionRefusedError):
    """The owner of the socket at the far end cannot be looked at (this host's socket look-up
    cannot be made, or does not find the sender's own socket): nothing is sent."""

    def __init__(self, where, why):
        self.held = "who holds %s cannot be looked at here (%s)" % (where, why)
        super().__init__(errno.ECONNREFUSED, self.held + ": nothing was sent to it")


def owners_port(sock):
    """The look before each datagram of a connected UDP socket that carries a secret: returns when
    the socket it reaches now on this host is this user's or root's, or when the address is not on
    this host (its owner cannot be looked at here). Fails closed: ConnectionRefusedError when the
    kernel shows no socket there (nothing is sent to a port nothing holds: another user may take
    it before the datagram goes), NotOwners for another user's, OwnerUnknown when the look-up
    cannot be made or does not find the sender's own socket (it would find no other either)."""
    host, port = sock.getpeername()[:2]
    if not on_this_host(host):
        return
    where = "%s:%d" % (host, port)
    try:
        mine, uid = _diag_owner(sock, reverse=True), _diag_owner(sock)
    except OSError as e:
        raise OwnerUnknown(where, "the socket look-up fails: %s" % (e.strerror or str(e)).lower()) from None
    if mine != os.getuid():
        raise OwnerUnknown(where, "the look-up does not find this socket")
    if uid is None:
        raise ConnectionRefusedError(errno.ECONNREFUSED, "nothing on this host holds %s: nothing was sent to it"
                                     % where)
    if uid not in (os.getuid(), 0):
        raise NotOwners(where, uid)


def owners_mqtt(client):
    """A paho client whose every connection is looked at with owners_end before its CONNECT, which
    carries the password, is sent (a refused one fails as a connection that was not made)."""
    make = client._create_socket_connection

    def checked():
        return owners_end(make())
    client._create_socket_connection = checked
    return client


class Client:
    """The control port of a double, as its owner reaches it: info is its double.json (ports and
    "dir"). The secret is read at each request, so a client outlives a restart of the double, and
    goes only to a socket of this user's or root's (owners_end)."""

    def __init__(self, info, host="127.0.0.1"):
        self.port = int(info["ctl_port"])
        self.folder = info.get("dir") or ""
        self.host = host

    def headers(self):
        return {HEADER: SCHEME + read_secret(self.folder)}

    def request(self, path, body=None, timeout=30, auth=None):
        """GET (body None) or POST of a JSON body, with the secret's header (auth: the one
        headers() gave, else read now); the JSON reply. urllib's HTTPError on a status other than
        2xx, OSError when the port or the secret cannot be reached."""
        data = None if body is None else json.dumps(body).encode()
        headers = dict(auth or self.headers(), **({"Content-Type": "application/json"} if data else {}))
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.connect()
            owners_end(conn.sock)
            conn.request("GET" if data is None else "POST", path, body=data, headers=headers)
            r = conn.getresponse()
            reply = r.read()
            if not 200 <= r.status < 300:
                raise urllib.error.HTTPError("http://%s:%d%s" % (self.host, self.port, path), r.status, r.reason,
                                             r.headers, io.BytesIO(reply))
            return json.loads(reply or b"{}")
        finally:
            conn.close()

    def get(self, path, timeout=30):
        return self.request(path, None, timeout)

    def post(self, path, body=None, timeout=30):
        return self.request(path, {} if body is None else body, timeout)


def run_folder(path, give):
    """scripts/run's check of one of its folders (control.py own-folder DIR GIVE): DIR checked as the
    double's folder is (own_folder), made the owner's alone when missing. Prints "made" for one it
    made, the mode of one others may enter ("755"), else nothing; for one it refuses, one line on
    standard error that says why and to give GIVE instead, and status 1."""
    try:
        _, st, made = _own_folder(path)
    except FolderError as e:
        return _run_refused(e, give)
    if made:
        print("made")
    elif st.st_mode & 0o077:
        print("%o" % (st.st_mode & 0o777))
    return 0


def run_way(path, give, who="run"):
    """The scripts' look at the way to a root they are given (control.py way PATH GIVE [WHO]):
    prints the path this walk resolved it to (no newline), which the script then uses as it is:
    resolved again, a link made meanwhile would be followed. Refused as by run_folder, in WHO's
    name, when another user's link or folder is on the way; PATH itself may be missing. Nothing is
    made."""
    try:
        real = _walk(path, leaf=True)[0]
    except FolderError as e:
        return _run_refused(e, give, who)
    sys.stdout.write(real)
    return 0


def _run_refused(e, give, who="run"):
    print("%s: refused: %s; %sgive %s" % (who, e.why, "%s, or " % e.fix if e.fix else "", give), file=sys.stderr)
    return 1


if __name__ == "__main__":
    commands = {"own-folder": run_folder, "way": run_way}
    if not 4 <= len(sys.argv) <= 4 + (sys.argv[1:2] == ["way"]) or sys.argv[1] not in commands:
        print("usage: control.py own-folder DIR GIVE | way PATH GIVE [WHO]", file=sys.stderr)
        sys.exit(2)
    sys.exit(commands[sys.argv[1]](*sys.argv[2:]))
