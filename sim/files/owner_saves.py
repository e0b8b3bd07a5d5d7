"""Where the owner's tools save, and what they keep: one look at a path and one writer into what it
looked at.

Another local user may change a path between the moment a tool looks at it and the moment it
writes there (a link made in /tmp where a missing folder was). So a save never goes by its path
twice: the look (look, look_folder) walks the path from "/" one name at a time, opening each
without following it, makes the folders that are missing as it goes (each the owner's alone,
0700), and holds the last folder open; the write, the rename into place and the log's append go
into that very folder by its descriptor, however long after, whatever was done to the path
meanwhile. The path is read as the kernel reads it, never as text: ".." is the folder above the
one the walk reached (after a link, above where the link led), and a path that ends in "/" names
a folder, where no file is saved. What the look refuses (a link, file or folder of another user's
on the way or at the end, a folder others may write that is not sticky, a device, fifo or socket
that is not to be written into, a folder's path for a file) is one line (NotReplaced,
FolderError), and leaves nothing made: the folders a look made go again, by their names in the
folders above them held open, when its save is refused or saves nothing.

The writer renames a new file of a random name onto its place: onto a missing name, or a regular
file or link of the owner's, never onto anything else, and never writes through what is there;
a character device or fifo of the owner's or root's is written into where the caller says so
(`--out /dev/null` discards). The new file is on the disk (fsync) before it is renamed, and the
folder's new name after: a save survives a power cut whole, or the file that was there does.

The double's folders and the scripts' run folders are looked at the same way (own_folder; the
scripts call it through `sim/cloud/control.py own-folder DIR GIVE` and `way PATH GIVE`).
"""
import atexit
import contextlib
import ctypes
import errno
import os
import secrets
import signal
import stat
import sys
import threading


class NotReplaced(OSError):
    """What is at a path that a save neither replaces nor writes into, in one line (its filename the
    path, its strerror why)."""

    def __init__(self, path, why):
        super().__init__(errno.EEXIST, why, path)

    def __str__(self):
        return "%s: %s" % (self.filename, self.strerror)


class IsAFolder(NotReplaced):
    """A folder at the path of a file to save (look)."""


class FolderError(ValueError):
    """A folder refused, in one line: why, and what to do instead of it (fix, when one helps)."""

    def __init__(self, why, fix=None):
        self.why, self.fix = why, fix
        super().__init__("%s: %s" % (why, "%s, or give a folder only you can write" % fix if fix
                                     else "give a folder of your own"))


class NotAFolder(FolderError):
    """The last name of a folder's path is something else: st is its lstat."""

    def __init__(self, why, st):
        super().__init__(why)
        self.st = st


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


def file_trouble(e):
    """One line for a file a tool cannot read, or will not write (NotReplaced)."""
    if isinstance(e, NotReplaced):
        return "%s: nothing is written there; give a path of your own" % e
    return "%s: %s" % (e.filename, (e.strerror or str(e)).lower())


# ---- the look ----------------------------------------------------------------------------------

MAX_LINKS = 40  # as the kernel's own walk of a path


class Way:
    """What a walk found: path, the resolved path; st, the lstat of its last name (None when that is
    missing); made, whether the walk made the last folder; with hold, fd the folder it ends in held
    open (O_PATH) and name the last name in it when that is no folder (else None), folder the
    resolved path of fd; with keep_made, made_dirs the folders the walk made (Made, to take back
    with unmake when nothing is saved there)."""

    def __init__(self, path, st, made, fd=None, folder=None, name=None, made_dirs=()):
        self.path, self.st, self.made, self.fd, self.folder, self.name = path, st, made, fd, folder, name
        self.made_dirs = list(made_dirs)


class Made:
    """A folder a walk made: its name in the folder above it, that folder held open (pfd), and what
    it was when made (dev, ino), so that only that very folder is taken back."""

    def __init__(self, pfd, name, st):
        self.pfd, self.name, self.id = pfd, name, (st.st_dev, st.st_ino)

    def close(self):
        if self.pfd is not None:
            os.close(self.pfd)
            self.pfd = None


def unmake(made_dirs):
    """Takes back the folders a walk made, the last made first, each only while it is still that
    folder and empty, by its name in the folder above it held open (never by a path another user
    could change meanwhile); closes what they held. A folder that is no longer empty stays, and so
    does every folder above it."""
    while made_dirs:
        m = made_dirs.pop()
        try:
            now = _lstat(m.name, m.pfd)
            if now is not None and stat.S_ISDIR(now.st_mode) and (now.st_dev, now.st_ino) == m.id:
                os.rmdir(m.name, dir_fd=m.pfd)
        except OSError:
            pass
        finally:
            m.close()


def _close_made(made_dirs):
    while made_dirs:
        made_dirs.pop().close()


def names_a_folder(path):
    """True for a path that names a folder whatever is there, as the kernel reads it: one that ends
    in "/", or whose last name is "." or ".." (and "" too, which names nothing else)."""
    return not path or path.endswith("/") or path.rsplit("/", 1)[-1] in (".", "..")


def _walk(path, make=False, leaf=False, hold=False, parents=0o700, keep_made=False):
    """Resolves path from "/" one name at a time, as a careful server looks at the folders it trusts:
    each name is opened without following it (O_PATH | O_NOFOLLOW) and what was opened is looked at
    before the next name is taken. The path is read as the kernel reads it, never as text: a
    relative one from the working folder, "." is no step, ".." leads to the folder above the one the
    walk reached (the one it was opened in, held), also after a link, and a path that ends in "/"
    names a folder (leaf does not apply to it). A link is followed only when it is this user's or root's; each
    folder on the way is this user's or root's and others may not write it, but for a sticky one
    (as /tmp) directly above a link or folder of this user's own. What passes, no other user can
    change afterwards (rename, remove or replace a name on the way): the resolved path names the
    same folder for as long as it is there, and paths inside it are as safe as the folders are.

    make: missing folders are made in the walk, in the folder it holds open at that moment (the last
    0700, those above it `parents`, less the umask); a name another made meanwhile is looked at as
    any other. leaf: the last name may be a file, looked at as any name on the way. Without make,
    from a missing name on nothing more is looked at, and the rest is taken as `realpath -m` takes
    it (a ".." after a missing name leads back to the folder above it, which is looked at again);
    with make, only the last name may be missing. hold: the folder the walk ends in stays open
    (Way.fd; the caller closes it), so that what goes there goes into the folder looked at.
    keep_made: the folders the walk made are kept in Way.made_dirs (unmake takes them back). A walk
    refused takes back every folder it made. Returns a Way; FolderError says why not, in one line."""
    uid = os.getuid()
    leaf = leaf and not names_a_folder(path)
    start = path if path.startswith("/") else os.path.join(os.getcwd(), path)
    names = [n for n in start.split("/") if n and n != "."][::-1]  # a stack: the next name last
    given = "/" + "/".join(names[::-1])  # what is said: the path as given, from "/"
    folders = []  # resolved so far: fd, its stat, its path
    made_dirs = []  # Made: the folders this walk made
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

    def held(st, name=None):
        """The Way that ends here, in the last folder (kept open with hold)."""
        fd, fst, at = folders[-1]
        path = os.path.join(at, name) if name else at
        if not hold:
            return Way(path, st, made)
        folders.pop()
        return Way(path, st, made, fd, at, name)

    def ended(way):
        if keep_made:
            way.made_dirs[:], made_dirs[:] = made_dirs, []
        return way

    try:
        top = os.open("/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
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
                nfd = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            except FileNotFoundError:
                if leaf and not (make and names):
                    missing.append(name)
                    continue
                if not make:
                    raise FolderError("%s is missing" % where(at)) from None
                try:
                    os.mkdir(name, parents if names else 0o700, dir_fd=fd)
                    made = not names
                    st = _lstat(name, fd)
                    if st is not None and stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid():
                        made_dirs.append(Made(os.dup(fd), name, st))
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
                    return ended(held(st, name))
                elif not names:
                    raise NotAFolder("%s is not a folder" % where(at), st)
                else:
                    raise FolderError("%s is not a folder" % where(at))
            finally:
                if nfd is not None:
                    os.close(nfd)
        if missing:
            if len(missing) == 1:
                return ended(held(None, missing[0]))
            if hold:
                raise FolderError("%s is missing" % where(os.path.join(folders[-1][2], missing[0])))
            return Way(os.path.join(folders[-1][2], *missing), None, False)
        return ended(held(folders[-1][1]))
    except BaseException:
        unmake(made_dirs)
        raise
    finally:
        _close_made(made_dirs)
        for fd, _, _ in folders:
            os.close(fd)


def checked_file(path):
    """The resolved path of a file read by its path (the double's --state, a token file), with every
    folder on the way checked as own_folder checks them (FolderError)."""
    return _walk(path, leaf=True).path


def _open_to_enter(path, mode):
    mode &= 0o777
    if mode & 0o077:
        return "other users may enter %s (mode %04o): chmod 700 it to keep what is saved there yours" % (path, mode)
    return None


def own_folder(path):
    """A folder of the owner's: its resolved path, every folder on the way checked (_walk), made the
    owner's alone (0700) when missing. One of another user, or one others may write (they could put
    files of their choosing there, a double.json that names their own ports), raises FolderError, in
    one line; so does one reached through another user's link or folder. Returns (resolved path,
    the words that say others may enter it, or None)."""
    real, st, _ = _own_folder(path)
    return real, _open_to_enter(real, st.st_mode)


def _own_folder(path):
    way = _walk(path, make=True, parents=0o755)
    real, st = way.path, way.st
    uid = os.getuid()
    if st.st_uid != uid:
        raise FolderError("%s belongs to user %d, not to this user (%d)" % (real, st.st_uid, uid))
    if st.st_mode & 0o022:
        raise FolderError("other users may write %s (mode %04o)" % (real, st.st_mode & 0o7777), "chmod go-w it")
    return real, st, way.made


def private_folder(path):
    """Makes a folder of the owner's alone (0700, and each missing one above it) where none is,
    looked at on the way as look_folder looks (NotReplaced, in one line). For one that was there and
    others may enter, the words that say so (the caller says them once), else None."""
    try:
        way = _walk(path, make=True)
    except FolderError as e:
        raise NotReplaced(path, e.why) from None
    return _open_to_enter(way.path, way.st.st_mode) if way.st.st_uid == os.getuid() else None


class Folder:
    """A folder looked at once (look_folder) and held open: what is saved in it goes into this very
    folder, whatever another user does to the way to it afterwards. path: its resolved path, for
    what is said; wide: the words that say others may enter it (one of the owner's), or None;
    made_dirs: with take_back, the folders the look made (Made), taken back unless saved in."""

    def __init__(self, fd, path, st, made_dirs=()):
        self.fd, self.path, self.st = fd, path, st
        self.wide = _open_to_enter(path, st.st_mode) if st.st_uid == os.getuid() else None
        self.made_dirs = list(made_dirs)
        if self.made_dirs:
            _HELD.append(self)

    def close(self):
        if self.fd is not None:
            self.take_back()
            os.close(self.fd)
            self.fd = None

    def take_back(self):
        """The folders the look made, while they are empty: nothing was saved in them (unmake)."""
        unmake(self.made_dirs)

    def _saved(self):
        _close_made(self.made_dirs)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def place(self, name):
        """A Save of the plain name (no "/", not "." nor "..") in this folder, looked at as look
        looks at a path's last name: NotReplaced for what a save may not go to."""
        if not name or "/" in name or name in (".", ".."):
            raise NotReplaced(os.path.join(self.path, name), "no plain file name")
        there = _lstat(name, self.fd)
        why = why_not_saved(there)
        if why:
            raise NotReplaced(os.path.join(self.path, name), why)
        return Save(os.dup(self.fd), self.path, name, held_in=self)

    def write(self, name, data, mode=0o600):
        """Writes the file name in this folder whole (Save.write); returns its path."""
        with self.place(name) as s:
            return s.write(data, mode)


def look_folder(path, take_back=False):
    """The one look at a folder a tool saves files in at a path the user named (--out DIR): every
    name on the way looked at as the walk looks (another user's link or folder on the way or at the
    end, or one others may write that is not sticky, raises FolderError in one line; NotAFolder for
    a last name that is no folder), missing folders made in it (each the owner's alone, 0700). The
    folder is held open: a Folder. With take_back (a tool that may save nothing there), the folders
    the look made go again, while empty, when nothing was saved in it (Folder.close, or at the
    program's end); a server's own folder (take_back False) stays."""
    with _stops_deferred():
        way = _walk(path, make=True, hold=True, keep_made=take_back)
        return Folder(way.fd, way.folder, way.st, way.made_dirs)


def look(path, into=False, hold_name=False):
    """The one look at a path a tool is to save a file at (the user named it): the way walked as
    look_folder walks it, missing folders made, and the last name looked at too, a link of this
    user's or root's followed (`--out /dev/stdout`). A link, file or folder of another user's, a
    folder there, or what why_not_saved refuses, raise NotReplaced (path), in one line, and nothing
    is written. A path that names a folder (it ends in "/") is IsAFolder before anything is looked
    at or made. Else a Save, its folder held open: write, put and open_append go there alone; with
    hold_name, a save at a session's end, its name held too (Save.hold_name). The folders the look
    made go again when nothing is saved (Save.close, or at the program's end): a refusal, by the
    look or by the tool before it wrote, leaves nothing made."""
    if names_a_folder(path):
        raise IsAFolder(path, "a path that ends in %s names a folder, not a file" % (
            "/" if not path or path.endswith("/") else '"%s"' % path.rsplit("/", 1)[-1]))
    with _stops_deferred():
        return _look(path, into, hold_name)


@contextlib.contextmanager
def _stops_deferred():
    """A Ctrl-C, SIGTERM or SIGHUP that comes while a look makes folders and holds a name is
    delivered once the look has noted them all (to take them back): one that came between a mkdir
    and its note left that folder behind. The program's own handlers (Python's, in its main
    thread) are kept aside meanwhile; an event loop's (asyncio) only mark the signal, and stay."""
    aio = sys.modules.get("asyncio")
    if threading.current_thread() is not threading.main_thread() or (aio and aio._get_running_loop()):
        yield
        return
    came, kept, holding = [], {}, [True]

    def hold(n, frame):
        if holding:
            came.append(n)
            return
        # Come after the look, its handler not put back yet (a handler put back before it raised,
        # and this one was left): the program's own takes it, and stays.
        signal.signal(n, kept[n])
        if callable(kept[n]):
            kept[n](n, frame)
        else:
            signal.raise_signal(n)
    try:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            handler = signal.getsignal(sig)
            if handler not in (signal.SIG_IGN, None):
                kept[sig] = handler
                signal.signal(sig, hold)
        yield
    finally:
        holding.clear()
        for sig, handler in kept.items():
            signal.signal(sig, handler)
        for sig in came:
            signal.raise_signal(sig)


def _look(path, into, hold_name):
    try:
        way = _walk(path, make=True, leaf=True, hold=True, keep_made=True)
    except FolderError as e:
        raise NotReplaced(path, e.why) from None
    why = why_not_saved(way.st, into) if way.name else why_not_saved(way.st)
    if why:
        os.close(way.fd)
        unmake(way.made_dirs)
        raise (NotReplaced if way.name else IsAFolder)(path, why)
    place = Save(way.fd, way.folder, way.name, into, way.made_dirs)
    if hold_name and way.name:
        try:
            place.hold_name()
        except BaseException:  # refused, or the name could not be made (a full disk)
            place.close()
            raise
    return place


# ---- the writer --------------------------------------------------------------------------------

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


def _sync_folder(dfd):
    """Makes the names in the folder (held, O_PATH) durable: a rename into place survives a power
    cut. A folder this user may not read (its mode) cannot be opened to sync: its names go as the
    file system takes them."""
    try:
        fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=dfd)
    except OSError as e:
        if e.errno in (errno.EACCES, errno.EPERM):
            return
        raise
    try:
        _fsync(fd)
    finally:
        os.close(fd)


def _fsync(fd):
    """fsync, where what fd is has anything to make durable (not a device or fifo, nor on a file
    system that keeps nothing)."""
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno not in (errno.EINVAL, errno.EROFS):
            raise


def _sync_file(dfd, name):
    """Makes what the regular file name in the folder holds durable (a file another program wrote,
    before it is renamed into place); a link or anything else there is not opened."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC, dir_fd=dfd)
    except OSError as e:
        if e.errno == errno.ELOOP:
            return  # a link: nothing of its own to sync
        raise
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            os.fsync(fd)
    finally:
        os.close(fd)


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


LOOKS = 5  # times what is at a path is looked at again when it changes while a save goes there


class NewFile:
    """A new, empty file of a random name beside a Save (Save.new_file), for a program that writes
    it (ffmpeg) before Save.put puts it in place. The program is given `path`, its descriptor's
    (/proc/self/fd/N, with pass_fds=[fd]): the very file made here, whatever is done to names
    meanwhile. close() removes it unless it was put in place."""

    def __init__(self, save, fd, name):
        self.save, self.fd, self.name = save, fd, name
        self.made = os.fstat(fd)
        self.placed = False

    @property
    def path(self):
        return "/proc/self/fd/%d" % self.fd

    def close(self):
        if self.fd is None:
            return
        os.close(self.fd)
        self.fd = None
        if not self.placed and self.save.fd is not None:
            _drop_new(self.save.fd, self.name, self.made)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The Saves with a name hold_name made, and the Saves and Folders with folders their look made:
# what is taken back at the end unless saved.
_HELD = []


def let_go_all():
    """Lets go of every name hold_name made and nothing was saved at, and of the folders a look made
    for a save that saved nothing (at this program's end, and before it runs itself again in
    another namespace)."""
    while _HELD:
        _HELD.pop().take_back()


atexit.register(let_go_all)


class Save:
    """A file's place, looked at once (look, Folder.place): its folder held open (fd), the name in
    it. What is written, put in place or appended goes there and nowhere else. path: the resolved
    path, for what is said."""

    def __init__(self, fd, folder, name, into=False, made_dirs=(), held_in=None):
        self.fd, self.folder, self.name, self.into = fd, folder, name, into
        self.held_in = held_in  # the Folder this place is in (Folder.place): saved in, it keeps its folders
        self.held = None  # the stat of the empty file hold_name made
        self.made_dirs = list(made_dirs)  # the folders the look made (Made), taken back unless saved
        if self.made_dirs:
            _HELD.append(self)

    @property
    def path(self):
        return os.path.join(self.folder, self.name)

    def close(self):
        if self.fd is not None:
            self.take_back()
            os.close(self.fd)
            self.fd = None

    def take_back(self):
        """What the look made for a save that saved nothing: the name hold_name held (let_go), and
        the folders it made, while they are empty (unmake)."""
        self.let_go()
        unmake(self.made_dirs)

    def _saved(self):
        """Something was saved here: the folders the look made are kept."""
        self.held = None
        _close_made(self.made_dirs)
        if self.held_in is not None:
            self.held_in._saved()

    def hold_name(self):
        """For a save at the end of a session: in a folder others may write (a sticky one, as /tmp)
        a missing name is made the owner's at once, an empty file of the owner's alone (0600) that
        no other user can remove or replace there, so that nothing they put at the name meanwhile
        (a link, a file) refuses the save at its end. A name that is there is looked at again
        (NotReplaced). The empty file goes again when nothing was saved there (let_go)."""
        if not os.fstat(self.fd).st_mode & 0o022:
            return  # no other user can put anything in this folder
        for _ in range(LOOKS):
            there = _lstat(self.name, self.fd)
            if there is not None:
                why = why_not_saved(there, self.into)
                if why:
                    raise NotReplaced(self.path, why)
                return
            try:
                fd = os.open(self.name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                             dir_fd=self.fd)
            except FileExistsError:
                continue
            self.held = os.fstat(fd)
            os.close(fd)
            if self not in _HELD:
                _HELD.append(self)
            return
        raise NotReplaced(self.path, "what is there changed at each look, %d times" % LOOKS)

    def let_go(self):
        """Removes the empty file hold_name made while it is still that file, empty: nothing was
        saved there."""
        held, self.held = self.held, None
        if held is None or self.fd is None:
            return
        now = _lstat(self.name, self.fd)
        if now is not None and (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino) and now.st_size == 0:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.name, dir_fd=self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def write(self, data, mode=0o600):
        """Writes the file whole (text, as UTF-8, or bytes): a new file of a random name beside it,
        created with its final mode (less the umask), renamed into place (_place), never written
        through one that is there (others may hold that open, or it may be a link). What may be
        replaced is a missing name, or a regular file or link of this user's (why_not_saved);
        anything else raises NotReplaced and is left as it was, but with into a character device or
        fifo of this user's or root's is written into as it is (a fifo waits for its reader). A
        refused save removes its own new file, and nothing else. Returns the path."""
        if isinstance(data, str):
            data = data.encode()
        path, name, dfd = self.path, self.name, self.fd
        tmp = made = None
        try:
            for _ in range(LOOKS):
                there = _lstat(name, dfd)
                why = why_not_saved(there, self.into)
                if why:
                    raise NotReplaced(path, why)
                if there is not None and not (stat.S_ISREG(there.st_mode) or stat.S_ISLNK(there.st_mode)):
                    if _write_into(dfd, name, data, self.into):
                        self._saved()
                        return path
                    continue
                if tmp is None:
                    fd, tmp = _new_beside(dfd, name, mode)
                    made = os.fstat(fd)
                    with os.fdopen(fd, "wb") as f:
                        f.write(data)
                        f.flush()
                        os.fsync(f.fileno())  # whole on the disk before its name says it is there
                if _place(dfd, tmp, name, there, path):
                    tmp = None
                    self._saved()
                    _sync_folder(dfd)
                    return path
            raise NotReplaced(path, "what is there changed at each look, %d times" % LOOKS)
        finally:
            if tmp is not None:
                with contextlib.suppress(OSError):
                    _drop_new(dfd, tmp, made)

    def new_file(self, mode):
        """A NewFile beside this place, created with its mode."""
        fd, tmp = _new_beside(self.fd, self.name, mode)
        return NewFile(self, fd, tmp)

    def put(self, new):
        """Puts new (new_file's, written) in place (rename); new is left for its close to remove
        when that is refused."""
        os.fsync(new.fd)
        path = self.rename(new.name, synced=True)
        new.placed = True
        return path

    def rename(self, tmp, synced=False):
        """Renames the file tmp, beside this place, onto it on write's terms: onto a missing name, or
        a regular file or link of this user's; NotReplaced else, and tmp is left where it is. What
        tmp holds is made durable first (unless synced), the folder's new name after."""
        if not synced:
            _sync_file(self.fd, tmp)
        for _ in range(LOOKS):
            there = _lstat(self.name, self.fd)
            why = why_not_saved(there)
            if why:
                raise NotReplaced(self.path, why)
            if _place(self.fd, tmp, self.name, there, self.path):
                self._saved()
                _sync_folder(self.fd)
                return self.path
        raise NotReplaced(self.path, "what is there changed at each look, %d times" % LOOKS)

    def open_append(self, mode=0o600):
        """A file descriptor that appends to a log here, on write's terms: a new file made with its
        final mode (less the umask), or the owner's regular file appended to as it is; with into a
        character device or fifo of this user's or root's is written into (a fifo waits for its
        reader). Never through a link, nor into another user's file: NotReplaced, in one line, and
        nothing is opened."""
        flags = os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC
        name, dfd = self.name, self.fd
        self.held = None  # what hold_name made is the log from here on
        for _ in range(LOOKS):
            there = _lstat(name, dfd)
            if there is None:
                try:
                    fd = os.open(name, flags | os.O_CREAT | os.O_EXCL, mode, dir_fd=dfd)
                except FileExistsError:
                    continue
                self._saved()
                try:
                    _sync_folder(dfd)  # its name, once; what is appended with sync_close
                except OSError:
                    os.close(fd)
                    raise
                return fd
            if stat.S_ISLNK(there.st_mode):
                raise NotReplaced(self.path, "a link is there, which a log is never written through")
            why = why_not_saved(there, self.into)
            if why:
                raise NotReplaced(self.path, why)
            # A regular file opened so as not to wait, should a fifo come in its place meanwhile.
            wait = not stat.S_ISREG(there.st_mode)
            try:
                fd = os.open(name, flags | (0 if wait else os.O_NONBLOCK), dir_fd=dfd)
            except OSError as e:
                if e.errno in (errno.ELOOP, errno.ENOENT) or (e.errno == errno.ENXIO and not wait):
                    continue  # changed since the look (a fifo came where the file was)
                raise
            st = os.fstat(fd)
            if (st.st_dev, st.st_ino) == (there.st_dev, there.st_ino):
                if not wait:
                    os.set_blocking(fd, True)
                self._saved()
                return fd
            os.close(fd)
        raise NotReplaced(self.path, "what is there changed at each look, %d times" % LOOKS)


def sync_close(f):
    """Closes a log open_append opened (a descriptor, or a file object over one) once what was
    appended is on the disk: the final close of a session's output. A device or fifo has nothing
    to make durable."""
    fd = f if isinstance(f, int) else f.fileno()
    try:
        if not isinstance(f, int):
            f.flush()
        _fsync(fd)
    finally:
        if isinstance(f, int):
            os.close(f)
        else:
            f.close()


def _in_folder(path):
    """A Save of path's last name as it is (a link there is not followed: it is what is replaced),
    in its folder looked at and held (no folder made); NotReplaced for a way refused."""
    if names_a_folder(path):
        raise IsAFolder(path, "a path that ends in / names a folder, not a file")
    folder, name = os.path.split(path)
    try:
        way = _walk(folder or ".", hold=True)
    except FolderError as e:
        raise NotReplaced(path, e.why) from None
    return Save(way.fd, way.folder, name)


def write_file(path, data, mode):
    """Save.write of a file the tool names itself in a folder of its own (the double's double.json,
    the broker's files): the folder looked at on the way and held, the name in it replaced as it is
    (a link of the owner's there is replaced, not followed). Returns path."""
    with _in_folder(path) as s:
        s.write(data, mode)
    return path


def write_private(path, data):
    """Writes a file of the owner's alone (0600), replaced whole (write_file)."""
    write_file(path, data, 0o600)


def rename_into(new, path):
    """Puts the file new (written by another program in path's folder, as the broker's passwords
    are) at path on write_file's terms: onto a missing path, or a regular file or link of this
    user's; NotReplaced else (new is left where it is)."""
    if os.path.dirname(os.path.abspath(new)) != os.path.dirname(os.path.abspath(path)):
        raise ValueError("%s is not in the folder of %s" % (new, path))
    with _in_folder(path) as s:
        s.rename(os.path.basename(new))
    return path


# ---- kept files ---------------------------------------------------------------------------------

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


# ---- kept files read back, and a lock beside them -----------------------------------------------

class NotRead(OSError):
    """What is at the path of a kept file is not the owner's regular file: it is not read (its
    filename the path, its strerror what is there)."""

    def __init__(self, path, why):
        super().__init__(errno.EINVAL, why, path)

    def __str__(self):
        return "%s: %s" % (self.filename, self.strerror)


def _not_own(st):
    return "%s of %s is there, not a regular file of this user's" % (
        kind_of(st.st_mode), "this user's" if st.st_uid == os.geteuid() else "user %d's" % st.st_uid)


def read_own(path, most=1 << 20):
    """The bytes of a file the owner's tools or double keep (held_orders.json), read in the folder
    looked at as a save's is (no link or folder of another user's on the way): only a regular file
    of this user's, opened without following a link and without waiting (a fifo there would hold
    the reader for ever), at most `most` bytes. FileNotFoundError when nothing is there; NotRead for
    anything else (a link, a fifo, another user's file, a larger one); NotReplaced for a way
    refused."""
    with _in_folder(path) as s:
        try:
            fd = os.open(s.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC,
                         dir_fd=s.fd)
        except OSError as e:
            if e.errno != errno.ELOOP:
                raise
            raise NotRead(path, "a link is there, which is not read") from None
        with os.fdopen(fd, "rb") as f:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
                raise NotRead(path, _not_own(st))
            data = f.read(most + 1)
    if len(data) > most:
        raise NotRead(path, "it holds more than %d bytes" % most)
    return data


@contextlib.contextmanager
def locked(path, wait_s):
    """An exclusive flock on the lock file at path, held for the block: made there when missing (the
    owner's alone, 0600) in its folder looked at as a save's, opened without following a link, and
    only a regular file of this user's (NotRead else). TimeoutError when others hold it past wait_s
    (one stopped there must not stop its callers for ever)."""
    import fcntl
    import time
    with _in_folder(path) as s:
        try:
            fd = os.open(s.name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC,
                         0o600, dir_fd=s.fd)
        except OSError as e:
            if e.errno != errno.ELOOP:
                raise
            raise NotRead(path, "a link is there, which is not locked") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
            raise NotRead(path, _not_own(st))
        end = time.monotonic() + wait_s
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= end:
                    raise TimeoutError(errno.ETIMEDOUT, "held by another for more than %g s" % wait_s, path) from None
                time.sleep(0.02)
        yield
    finally:
        os.close(fd)
