// SPDX-License-Identifier: GPL-3.0-or-later
// The interposition layer's directory entry points: opendir, readdir,
// readdir64, rewinddir, dirfd, closedir, scandir, scandir64 and realpath,
// for the directories and links the machine registered (preload_dir.h);
// every other directory and path goes on to the C library.
//
// Built without _FILE_OFFSET_BITS (sim/preload/CMakeLists.txt), so that
// `struct dirent` is the layout the plain names take on every target and
// `struct dirent64` the large-file one.
#include "preload_dir.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "preload.h"

namespace sim {
namespace preload {
namespace {

// Merges the entries a machine registered with those of the real directory, and answers realpath
// for registered links. addListing and addLink fill two fixed tables; the entry points consult
// them first and pass unmatched calls to the C library. A merged directory is opened by
// openListing, which takes a slot of g_listings and gives out its address as the DIR pointer.
// Later calls recognise that pointer through listingOf, read through nextEntry, and closedir frees
// the slot. scandir runs the same open, read and close sequence in one call.
struct Entry {
    const char* dir;
    const char* name;
    unsigned char type;
};
// One realpath answer: the target is given out as stored, without looking at the file system.
struct Link {
    const char* path;
    const char* target;
};

constexpr int kMaxEntries = 32;
constexpr int kMaxLinks = 16;
// The tables have no constructors and start out zeroed, so what machineStart() registers before
// the C++ initialisers run is not wiped afterwards.
Entry g_entries[kMaxEntries];
int g_entryCount = 0;
Link g_links[kMaxLinks];
int g_linkCount = 0;

// An open listing of one of the machine's directories: the real directory
// (or null), then the machine's entries.
struct Listing {
    // Marks the slot as taken; listingOf accepts a pointer only while this is set.
    bool used;
    const char* dir;
    DIR* real;
    // Set once the real directory has reported its end, so that later reads go straight to the
    // machine's entries.
    bool realDone;
    int next; // index into g_entries
    // Storage for the entry handed out last. The next read of the same listing may overwrite it,
    // as with the C library's readdir.
    struct dirent64 entry64;
    struct dirent entry;
};
constexpr int kMaxListings = 8;
Listing g_listings[kMaxListings];

// The machine's directory `path` names ("/dev", "/dev/"), or null.
const char* listedDir(const char* path)
{
    if (!path)
        return nullptr;
    size_t n = strlen(path);
    // Trailing slashes are dropped, but a lone "/" stays: "/dev//" is compared with length 4, as
    // "/dev".
    while (n > 1 && path[n - 1] == '/')
        --n;
    for (int i = 0; i < g_entryCount; ++i)
        if (strlen(g_entries[i].dir) == n && strncmp(g_entries[i].dir, path, n) == 0)
            return g_entries[i].dir;
    return nullptr;
}

Listing* listingOf(DIR* d)
{
    // The cast pointer is only compared with the bounds of the table before anything is read
    // through it, so a DIR of the C library is never taken for a Listing.
    auto* l = reinterpret_cast<Listing*>(d);
    if (l >= g_listings && l < g_listings + kMaxListings && l->used)
        return l;
    return nullptr;
}

using OpendirFn = DIR* (*)(const char*);
using Readdir64Fn = struct dirent64* (*)(DIR*);

// The next entry of a listing, in the large-file layout; null at the end.
struct dirent64* nextEntry(Listing* l)
{
    static Readdir64Fn realReaddir64 = next<Readdir64Fn>("readdir64");
    while (l->real && !l->realDone) {
        struct dirent64* e = realReaddir64(l->real);
        if (!e) {
            l->realDone = true;
            break;
        }
        // A host entry of a family the machine hides (a real device).
        char path[PATH_MAX];
        snprintf(path, sizeof path, "%s/%s", l->dir, e->d_name);
        NodeInfo node;
        // 0 means one of the machine's nodes and a positive value a hidden path; both are skipped.
        // A machine's node that also exists on the host thus appears once, from the machine's
        // table, and only if addListing named it.
        if (lookupNode(AT_FDCWD, path, &node) >= 0)
            continue;
        return e;
    }
    while (l->next < g_entryCount) {
        // The index moves on before the directory is compared, since the table holds the entries
        // of all directories mixed together.
        const Entry& e = g_entries[l->next++];
        if (strcmp(e.dir, l->dir) != 0)
            continue;
        memset(&l->entry64, 0, sizeof l->entry64);
        // The index is already one ahead here: the entry at index 0 gets inode 0x4d001 and offset
        // 1. The inode number is therefore distinct for each table entry and never 0.
        l->entry64.d_ino = 0x4d000 + (ino64_t)l->next;
        l->entry64.d_off = l->next;
        l->entry64.d_reclen = sizeof l->entry64;
        l->entry64.d_type = e.type;
        snprintf(l->entry64.d_name, sizeof l->entry64.d_name, "%s", e.name);
        return &l->entry64;
    }
    return nullptr;
}

// Reads through nextEntry, so both layouts share one position and one set of rules, then copies
// the fields into the plain layout, whose inode and offset may be narrower on a 32-bit target.
struct dirent* nextEntry32(Listing* l)
{
    struct dirent64* e = nextEntry(l);
    if (!e)
        return nullptr;
    memset(&l->entry, 0, sizeof l->entry);
    l->entry.d_ino = (decltype(l->entry.d_ino))e->d_ino;
    l->entry.d_off = (decltype(l->entry.d_off))e->d_off;
    l->entry.d_reclen = sizeof l->entry;
    l->entry.d_type = e->d_type;
    snprintf(l->entry.d_name, sizeof l->entry.d_name, "%s", e->d_name);
    return &l->entry;
}

DIR* openListing(const char* dir)
{
    for (Listing& l : g_listings) {
        if (l.used)
            continue;
        // Calling opendir by name would reach this layer's own wrapper, which recognises the
        // directory and would come back here until no slot is left.
        static OpendirFn realOpendir = next<OpendirFn>("opendir");
        l = Listing{};
        l.used = true;
        l.dir = dir;
        // A directory missing on the host is no error here: real stays null, the listing holds the
        // machine's entries alone, and the caller's errno is left as it was.
        int e = errno;
        l.real = realOpendir(dir);
        errno = e;
        return reinterpret_cast<DIR*>(&l);
    }
    // All kMaxListings slots are open at once; the caller sees the error of a process out of
    // descriptors.
    errno = EMFILE;
    return nullptr;
}

template <typename Dirent, typename Next>
int scanListing(const char* dir, Dirent*** namelist, int (*filter)(const Dirent*),
                int (*compar)(const Dirent**, const Dirent**), Next nextOf)
{
    DIR* d = openListing(dir);
    if (!d)
        return -1;
    Listing* l = listingOf(d);
    Dirent** list = nullptr;
    size_t count = 0, room = 0;
    // Each entry is copied to the heap because the next read may reuse its storage. The filter
    // sees the entry before the copy, so rejected ones cost no allocation.
    while (Dirent* e = nextOf(l)) {
        if (filter && !filter(e))
            continue;
        if (count == room) {
            // Room goes 16, 32, 64: the 17th accepted entry triggers the second allocation.
            room = room ? room * 2 : 16;
            auto* grown = static_cast<Dirent**>(realloc(list, room * sizeof *list));
            if (!grown)
                break;
            list = grown;
        }
        auto* copy = static_cast<Dirent*>(malloc(sizeof *e));
        if (!copy)
            break;
        memcpy(copy, e, sizeof *e);
        list[count++] = copy;
    }
    // This is the layer's own closedir, which closes the real directory and frees the slot.
    closedir(d);
    // Without a comparison function the order stays that of reading: host entries first, then the
    // machine's in order of registration.
    if (compar && count > 1)
        qsort(list, count, sizeof *list, reinterpret_cast<int (*)(const void*, const void*)>(compar));
    *namelist = list;
    return (int)count;
}

} // namespace

void addListing(const char* dir, const char* name, unsigned char type)
{
    // A full table ends the process at start-up rather than leaving a device out of the listings
    // unnoticed.
    if (g_entryCount == kMaxEntries)
        die("ads1256 emulator: too many directory entries\n");
    g_entries[g_entryCount++] = Entry{dir, name, type};
}

void addLink(const char* path, const char* target)
{
    if (g_linkCount == kMaxLinks)
        die("ads1256 emulator: too many links\n");
    g_links[g_linkCount++] = Link{path, target};
}

} // namespace preload
} // namespace sim

using namespace sim::preload;

extern "C" {

DIR* opendir(const char* path)
{
    if (const char* dir = listedDir(path))
        return openListing(dir);
    static OpendirFn real = next<OpendirFn>("opendir");
    return real(path);
}

struct dirent* readdir(DIR* d)
{
    if (Listing* l = listingOf(d))
        return nextEntry32(l);
    using Fn = struct dirent* (*)(DIR*);
    static Fn real = next<Fn>("readdir");
    return real(d);
}

struct dirent64* readdir64(DIR* d)
{
    if (Listing* l = listingOf(d))
        return nextEntry(l);
    static Readdir64Fn real = next<Readdir64Fn>("readdir64");
    return real(d);
}

void rewinddir(DIR* d)
{
    using Fn = void (*)(DIR*);
    static Fn real = next<Fn>("rewinddir");
    if (Listing* l = listingOf(d)) {
        if (l->real)
            real(l->real);
        // Both halves must restart: with realDone still set, a second pass would show the
        // machine's entries only.
        l->realDone = false;
        l->next = 0;
        return;
    }
    real(d);
}

int dirfd(DIR* d)
{
    using Fn = int (*)(DIR*);
    static Fn real = next<Fn>("dirfd");
    if (Listing* l = listingOf(d)) {
        if (l->real)
            return real(l->real);
        // A directory that exists only in the machine's table has no descriptor behind it.
        errno = ENOTSUP;
        return -1;
    }
    return real(d);
}

int closedir(DIR* d)
{
    using Fn = int (*)(DIR*);
    static Fn real = next<Fn>("closedir");
    if (Listing* l = listingOf(d)) {
        if (l->real)
            real(l->real);
        l->used = false;
        return 0;
    }
    return real(d);
}

int scandir(const char* path, struct dirent*** namelist, int (*filter)(const struct dirent*),
            int (*compar)(const struct dirent**, const struct dirent**))
{
    if (const char* dir = listedDir(path))
        return scanListing(dir, namelist, filter, compar, nextEntry32);
    using Fn = int (*)(const char*, struct dirent***, int (*)(const struct dirent*),
                       int (*)(const struct dirent**, const struct dirent**));
    static Fn real = next<Fn>("scandir");
    return real(path, namelist, filter, compar);
}

int scandir64(const char* path, struct dirent64*** namelist, int (*filter)(const struct dirent64*),
              int (*compar)(const struct dirent64**, const struct dirent64**))
{
    if (const char* dir = listedDir(path))
        return scanListing(dir, namelist, filter, compar,
                           static_cast<struct dirent64* (*)(Listing*)>(nextEntry));
    using Fn = int (*)(const char*, struct dirent64***, int (*)(const struct dirent64*),
                       int (*)(const struct dirent64**, const struct dirent64**));
    static Fn real = next<Fn>("scandir64");
    return real(path, namelist, filter, compar);
}

char* realpath(const char* path, char* resolved) noexcept
{
    // The path is compared as the caller wrote it. A null path skips the loop and is left to the C
    // library.
    for (int i = 0; path && i < g_linkCount; ++i) {
        if (strcmp(g_links[i].path, path) != 0)
            continue;
        if (!resolved) {
            // As with the C library's realpath, a null buffer means the result is allocated and
            // the caller frees it.
            resolved = static_cast<char*>(malloc(PATH_MAX));
            if (!resolved)
                return nullptr;
        }
        snprintf(resolved, PATH_MAX, "%s", g_links[i].target);
        return resolved;
    }
    using Fn = char* (*)(const char*, char*);
    static Fn real = next<Fn>("realpath");
    return real(path, resolved);
}

// realpath of a program built with _FORTIFY_SOURCE.
char* __realpath_chk(const char* path, char* resolved, size_t size) noexcept
{
    // When the compiler cannot tell the buffer's size it passes the largest size_t, which passes
    // this test.
    if (resolved && size < PATH_MAX)
        die("*** buffer overflow detected ***: realpath\n");
    return realpath(path, resolved);
}

} // extern "C"
