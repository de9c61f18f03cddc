/*
 * A minimal host of the arcfilter filter: it lists the entries of a Cabinet
 * file and copies one of them out.
 *
 *   arcfilter-example-host ARCHIVE               list the entries
 *   arcfilter-example-host ARCHIVE NUMBER OUT    copy entry NUMBER to OUT (- for standard output)
 *
 * The host resolves one function of the library, VwGetRtns, and calls the
 * filter only through the routine table it fills. The filter reads nothing
 * itself: it asks the host's streams. This host has four kinds, each a
 * HostIO (the operations the filter calls) followed by the host's fields:
 *
 *   file stream     the archive file, read with stdio;
 *   archive stream  opened from the file stream by the filter (IOOpen type
 *                   41): the Cabinet's header, folders and files, read
 *                   through the file stream's HostIO operations;
 *   entry stream    opened from the archive stream (type 42) for one file:
 *                   its size, time and path for a row, its bytes for a copy;
 *   output stream   where a copy goes; the filter calls only its IOWrite.
 *
 * Every Cabinet is listed; only stored (uncompressed) data is copied, and a
 * file in a compressed folder is refused. Cabinet sets spanning several
 * files are refused.
 */
#define _POSIX_C_SOURCE 200809L /* fseeko, ftello */
#define _FILE_OFFSET_BITS 64

#include <arcfilter/filter.h>
#include <arcfilter/host_libs.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char kProgram[] = "arcfilter-example-host";

enum { FAILED = -1 }; /* this host's status for any failure; its words are kept on the Host */

/* ---- streams common to all ------------------------------------------------ */

typedef struct Host {
    char message[256]; /* why the last stream operation failed */
} Host;

/* The start of every stream of this host. */
typedef struct Stream {
    HostIO io;
    Host* host;
} Stream;

static int32_t Fail(Host* host, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(host->message, sizeof host->message, format, args);
    va_end(args);
    return FAILED;
}

static uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t Le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Operations a stream does not offer. */
// clang-format off
static int32_t NoRead(HostIO* s, void* b, uint32_t n, uint32_t* got) { (void)s, (void)b, (void)n; *got = 0; return FAILED; }
static int32_t NoWrite(HostIO* s, const void* b, uint32_t n, uint32_t* put) { (void)s, (void)b, (void)n; *put = 0; return FAILED; }
static int32_t NoSeek(HostIO* s, uint16_t mode, int64_t offset) { (void)s, (void)mode, (void)offset; return FAILED; }
static int32_t NoTell(HostIO* s, uint32_t* position) { (void)s, (void)position; return FAILED; }
static int32_t NoTell64(HostIO* s, uint64_t* position) { (void)s, (void)position; return FAILED; }
static int32_t NoInfo(HostIO* s, uint32_t id, void* buffer) { (void)s, (void)id, (void)buffer; return FAILED; }
// clang-format on

static int32_t HostOpen(HostIO** slot, uint32_t type, void* params, uint32_t mode);

/* ---- the file stream ------------------------------------------------------- */

typedef struct FileStream {
    Stream base;
    FILE* file;
} FileStream;

static int32_t FileClose(HostIO* io) { return fclose(((FileStream*)io)->file) == 0 ? 0 : FAILED; }

static int32_t FileRead(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
    FileStream* f = (FileStream*)io;
    *got = (uint32_t)fread(buffer, 1, count, f->file);
    if (*got < count && ferror(f->file)) return Fail(f->base.host, "reading the archive: %s", strerror(errno));
    return *got == 0 && count > 0 ? HOSTIO_END_OF_DATA : HOSTIO_OK;
}

static int32_t FileSeek(HostIO* io, uint16_t mode, int64_t offset) {
    FileStream* f = (FileStream*)io;
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (mode > HOSTIO_SEEK_END || fseeko(f->file, (off_t)offset, kWhence[mode]) != 0)
        return Fail(f->base.host, "seeking in the archive: %s", strerror(errno));
    return HOSTIO_OK;
}

static int32_t FileTell64(HostIO* io, uint64_t* position) {
    const off_t at = ftello(((FileStream*)io)->file);
    if (at < 0) return FAILED;
    *position = (uint64_t)at;
    return HOSTIO_OK;
}

static int32_t FileInfo(HostIO* io, uint32_t id, void* buffer) {
    (void)io, (void)buffer;
    /* IOSeek64 and IOTell64 work, so the filter never calls IOSeek and IOTell. */
    return id == HOSTIO_INFO_HAS_64BIT ? HOSTIO_OK : FAILED;
}

static const HostIO kFileIO = {FileClose, FileRead, NoWrite,  FileSeek,  NoTell,
                               FileInfo,  HostOpen, FileSeek, FileTell64};

/* ---- the Cabinet archive stream --------------------------------------------- */

enum { CAB_PREV = 0x0001, CAB_NEXT = 0x0002, CAB_RESERVE = 0x0004, CAB_NAME_IS_UTF8 = 0x80, CAB_MAX_NAME = 256 };

typedef struct CabFolder {
    uint32_t dataOffset; /* of its first data block */
    uint16_t blocks;
    uint16_t compression; /* low 4 bits: 0 stored, 1 MSZIP, 2 Quantum, 3 LZX */
} CabFolder;

typedef struct CabFile {
    uint32_t size;
    uint32_t offset; /* in its folder's uncompressed bytes */
    uint16_t folder;
    uint16_t date, time; /* MS-DOS */
    uint16_t* path;      /* UTF-16 */
    uint32_t pathLength;
} CabFile;

typedef struct ArchiveStream {
    Stream base;
    HostIO* parent;
    uint8_t dataReserve; /* bytes after each data block's header */
    uint16_t folderCount, fileCount;
    CabFolder* folders;
    CabFile* files;
} ArchiveStream;

/* Reads up to `count` bytes at `offset` of `stream` through its operations. */
static int32_t ReadAt(HostIO* stream, uint64_t offset, void* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    if (stream->IOSeek64(stream, HOSTIO_SEEK_SET, (int64_t)offset) != 0) return FAILED;
    while (*got < count) {
        uint32_t n = 0;
        const int32_t status = stream->IORead(stream, (uint8_t*)buffer + *got, count - *got, &n);
        if (status == HOSTIO_END_OF_DATA || (status == HOSTIO_OK && n == 0)) break;
        if (status != HOSTIO_OK || n > count - *got) return FAILED;
        *got += n;
    }
    return HOSTIO_OK;
}

static void FreeArchive(ArchiveStream* a) {
    for (uint32_t i = 0; a->files != NULL && i < a->fileCount; ++i) free(a->files[i].path);
    free(a->files);
    free(a->folders);
    free(a);
}

static int32_t ArchiveClose(HostIO* io) {
    FreeArchive((ArchiveStream*)io);
    return HOSTIO_OK;
}

static const HostIO kArchiveIO = {ArchiveClose, NoRead, NoWrite, NoSeek, NoTell, NoInfo, HostOpen, NoSeek, NoTell64};

/* A name's bytes as UTF-16: UTF-8 when the file says so, each malformed
 * sequence giving U+FFFD; else Latin-1. Never more units than bytes. */
static uint32_t NameToUtf16(const uint8_t* s, uint32_t n, int utf8, uint16_t* out) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < n;) {
        uint32_t c = s[i++];
        if (utf8 && c >= 0x80) {
            /* The lead byte says how many bytes follow; 0 for one that cannot lead. */
            const uint32_t more = c >= 0xF8 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            const uint32_t least = more == 3 ? 0x10000 : more == 2 ? 0x800 : 0x80;
            uint32_t j = 0;
            for (c &= 0x3Fu >> more; j < more && i < n && (s[i] & 0xC0) == 0x80; ++j) c = c << 6 | (s[i++] & 0x3Fu);
            if (more == 0 || j < more || c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
        }
        if (c >= 0x10000) {
            out[k++] = (uint16_t)(0xD800 + ((c - 0x10000) >> 10));
            c = 0xDC00 + (c & 0x3FF);
        }
        out[k++] = (uint16_t)c;
    }
    return k;
}

/* Reads the headers; on failure sets the open's flags: 0x08 not a Cabinet, 0x01 one this host cannot read. */
static int32_t ReadCabinet(ArchiveStream* a, uint64_t* flags) {
    Host* host = a->base.host;
    uint8_t b[16 + CAB_MAX_NAME];
    uint32_t got = 0;
    const int32_t status = ReadAt(a->parent, 0, b, 36, &got);
    if (status == HOSTIO_OK && (got < 4 || memcmp(b, "MSCF", 4) != 0)) {
        *flags |= HOSTIO_FLAG_08;
        return Fail(host, "not a Cabinet file (it does not begin with MSCF)");
    }
    *flags |= HOSTIO_FLAG_01;               /* from here on, a file this host cannot read */
    if (status != HOSTIO_OK) return FAILED; /* the file stream has said why */
    if (got < 36) return Fail(host, "the Cabinet header is cut short");
    const uint32_t filesAt = Le32(b + 16);
    const uint16_t cabFlags = Le16(b + 30);
    a->folderCount = Le16(b + 26);
    a->fileCount = Le16(b + 28);
    if (b[25] != 1) return Fail(host, "Cabinet format version %u.%u is not known", b[25], b[24]);
    if (cabFlags & (CAB_PREV | CAB_NEXT))
        return Fail(host, "a cabinet of a set spanning several files is not read here");

    uint64_t at = 36;
    uint8_t folderReserve = 0;
    if (cabFlags & CAB_RESERVE) {
        if (ReadAt(a->parent, at, b, 4, &got) != 0 || got < 4) return Fail(host, "the Cabinet header is cut short");
        folderReserve = b[2];
        a->dataReserve = b[3];
        at += 4 + Le16(b);
    }
    a->folders = calloc(a->folderCount + 1u, sizeof *a->folders);
    a->files = calloc(a->fileCount + 1u, sizeof *a->files);
    if (a->folders == NULL || a->files == NULL) return Fail(host, "out of memory");
    for (uint32_t i = 0; i < a->folderCount; ++i, at += 8u + folderReserve) {
        if (ReadAt(a->parent, at, b, 8, &got) != 0 || got < 8) return Fail(host, "folder %u's header is cut short", i);
        a->folders[i] = (CabFolder){Le32(b), Le16(b + 4), Le16(b + 6)};
    }
    at = filesAt;
    for (uint32_t i = 0; i < a->fileCount; ++i) {
        CabFile* f = &a->files[i];
        if (ReadAt(a->parent, at, b, sizeof b, &got) != 0 || got < 17)
            return Fail(host, "entry %u's header is cut short", i + 1);
        const uint8_t* name = b + 16;
        const uint8_t* end = memchr(name, 0, got - 16);
        if (end == NULL) return Fail(host, "entry %u's name is cut short or longer than %d bytes", i + 1, CAB_MAX_NAME);
        *f = (CabFile){Le32(b), Le32(b + 4), Le16(b + 8), Le16(b + 10), Le16(b + 12), NULL, 0};
        if (f->folder >= a->folderCount)
            return Fail(host, "entry %u is in folder %u of %u", i + 1, f->folder, a->folderCount);
        const uint32_t bytes = (uint32_t)(end - name);
        f->path = malloc((bytes + 1u) * sizeof *f->path);
        if (f->path == NULL) return Fail(host, "out of memory");
        f->pathLength = NameToUtf16(name, bytes, (Le16(b + 14) & CAB_NAME_IS_UTF8) != 0, f->path);
        at += 16u + bytes + 1u;
    }
    return HOSTIO_OK;
}

/* IOOpen type 41: the slot holds the parent on the call, the new stream on success. */
static int32_t OpenArchive(HostIO** slot, ArchiveOpenParams* params) {
    Stream* parent = (Stream*)*slot;
    *slot = NULL;
    ArchiveStream* a = calloc(1, sizeof *a);
    if (a == NULL) return Fail(parent->host, "out of memory");
    a->base = (Stream){kArchiveIO, parent->host};
    a->parent = &parent->io;
    if (ReadCabinet(a, &params->flags) != 0) {
        FreeArchive(a);
        return FAILED;
    }
    *slot = &a->base.io;
    return HOSTIO_OK;
}

/* ---- the entry stream --------------------------------------------------------- */

typedef struct EntryStream {
    Stream base;
    ArchiveStream* archive;
    const CabFile* file;
    uint32_t number;    /* index + 1, for messages */
    uint64_t position;  /* next byte to hand out, in the folder's bytes */
    uint64_t end;       /* just past the entry */
    uint64_t nextBlock; /* file offset of the next data block's header */
    uint32_t blocksLeft;
    uint64_t blockStart, blockEnd; /* the folder's bytes held in `block` */
    uint8_t* block;                /* null for a listing stream */
} EntryStream;

static int32_t EntryClose(HostIO* io) {
    free(((EntryStream*)io)->block);
    free(io);
    return HOSTIO_OK;
}

/* The XOR of the data as little-endian words, a last partial word taken with its first byte highest. */
static uint32_t BlockChecksum(const uint8_t* data, uint32_t length, uint32_t seed) {
    uint32_t sum = seed, rest = 0, i = 0;
    for (; i + 4 <= length; i += 4) sum ^= Le32(data + i);
    for (; i < length; ++i) rest = rest << 8 | data[i];
    return sum ^ rest;
}

/* Steps to the next data block of the folder, reading and checking it unless it ends before the entry. */
static int32_t NextBlock(EntryStream* e) {
    Host* host = e->base.host;
    HostIO* parent = e->archive->parent;
    uint8_t head[8];
    uint32_t got = 0;
    if (e->blocksLeft == 0) return Fail(host, "entry %u: its folder's data ends before the entry", e->number);
    if (ReadAt(parent, e->nextBlock, head, 8, &got) != 0 || got < 8)
        return Fail(host, "entry %u: a data block's header is cut short", e->number);
    const uint32_t sum = Le32(head), packed = Le16(head + 4), unpacked = Le16(head + 6);
    if (packed != unpacked)
        return Fail(host, "entry %u: a stored data block holds %u bytes for %u", e->number, packed, unpacked);
    const uint64_t dataAt = e->nextBlock + 8u + e->archive->dataReserve;
    e->nextBlock = dataAt + packed;
    e->blocksLeft--;
    e->blockStart = e->blockEnd;
    e->blockEnd += unpacked;
    if (e->blockEnd <= e->position) return HOSTIO_OK; /* before the entry: not read */
    if (ReadAt(parent, dataAt, e->block, packed, &got) != 0 || got < packed)
        return Fail(host, "entry %u: a data block is cut short", e->number);
    if (sum != 0 && BlockChecksum(e->block, packed, packed | unpacked << 16) != sum)
        return Fail(host, "entry %u: a data block fails its checksum", e->number);
    return HOSTIO_OK;
}

/* Hands out at most the rest of one block; HOSTIO_END_OF_DATA after the entry's last byte. */
static int32_t EntryRead(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
    EntryStream* e = (EntryStream*)io;
    *got = 0;
    if (e->block == NULL) return FAILED; /* a listing stream has no data */
    if (e->position >= e->end) return HOSTIO_END_OF_DATA;
    while (e->position >= e->blockEnd) {
        if (NextBlock(e) != 0) return FAILED;
    }
    uint64_t n = e->blockEnd < e->end ? e->blockEnd - e->position : e->end - e->position;
    if (n > count) n = count;
    memcpy(buffer, e->block + (e->position - e->blockStart), (size_t)n);
    e->position += n;
    *got = (uint32_t)n;
    return HOSTIO_OK;
}

/* An MS-DOS date and time as seconds since 1970, no time zone applied; 0 for a date that does not exist. */
static int DosToSeconds(uint16_t date, uint16_t time, uint32_t* seconds) {
    static const uint8_t kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const uint32_t y = 1980u + (date >> 9), m = date >> 5 & 15u, d = date & 31u;
    const uint32_t hh = time >> 11, mm = time >> 5 & 63u, ss = (time & 31u) * 2u;
    const int leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m < 1 || m > 12 || d < 1 || d > kDaysIn[m - 1] + (m == 2 && leap ? 1u : 0u) || hh > 23 || mm > 59 || ss > 59)
        return 0;
    /* Days since 1970-01-01 (H. Hinnant's days_from_civil, for years from 1980). */
    const uint32_t ya = y - (m <= 2), era = ya / 400, yoe = ya - era * 400;
    const uint32_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const uint64_t days = era * 146097ull + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    const uint64_t total = days * 86400 + hh * 3600 + mm * 60 + ss;
    if (total > UINT32_MAX) return 0;
    *seconds = (uint32_t)total;
    return 1;
}

static int32_t EntryInfo(HostIO* io, uint32_t id, void* buffer) {
    const CabFile* f = ((EntryStream*)io)->file;
    uint32_t seconds = 0;
    switch (id) {
        case HOSTIO_INFO_ENTRY_SIZE: memcpy(buffer, &f->size, sizeof f->size); return HOSTIO_OK;
        case HOSTIO_INFO_ENTRY_TIME:
            if (!DosToSeconds(f->date, f->time, &seconds)) return FAILED; /* the row shows no time */
            memcpy(buffer, &seconds, sizeof seconds);
            return HOSTIO_OK;
        case ARCFILTER_INFO_ENTRY_PATH_UTF16: /* asked by IOFillDPathNameW of libhostutil */
            *(EntryPathQuery*)buffer = (EntryPathQuery){f->path, f->pathLength};
            return HOSTIO_OK;
        default: return FAILED;
    }
}

static const HostIO kEntryIO = {EntryClose, EntryRead, NoWrite, NoSeek, NoTell, EntryInfo, HostOpen, NoSeek, NoTell64};

/* IOOpen type 42: the slot holds null on the call, the parent is in the record. */
static int32_t OpenEntry(HostIO** slot, EntryOpenParams* params) {
    *slot = NULL;
    if (params->archive == NULL || params->archive->IOClose != ArchiveClose) return FAILED; /* not ours */
    ArchiveStream* a = (ArchiveStream*)params->archive;
    Host* host = a->base.host;
    const uint32_t index = params->entryIndex;
    if (index >= a->fileCount) return HOSTIO_NO_ENTRY;
    const CabFile* f = &a->files[index];
    const CabFolder* folder = &a->folders[f->folder];
    const int copy = params->mode == HOSTIO_ENTRY_MODE_EXTRACT;
    if (!copy && params->mode != HOSTIO_ENTRY_MODE_LIST) return FAILED;
    if (copy && (folder->compression & 0x0F) != 0) {
        static const char* const kMethods[] = {"stored", "MSZIP", "Quantum", "LZX"};
        const unsigned method = folder->compression & 0x0Fu;
        return Fail(host, "entry %u is %s-compressed; this host copies stored (uncompressed) data only", index + 1,
                    method < 4 ? kMethods[method] : "unknown-method");
    }
    EntryStream* e = calloc(1, sizeof *e);
    if (e != NULL && copy) e->block = malloc(UINT16_MAX);
    if (e == NULL || (copy && e->block == NULL)) {
        free(e);
        return Fail(host, "out of memory");
    }
    e->base = (Stream){kEntryIO, host};
    e->archive = a;
    e->file = f;
    e->number = index + 1;
    e->position = f->offset;
    e->end = (uint64_t)f->offset + f->size;
    e->nextBlock = folder->dataOffset;
    e->blocksLeft = folder->blocks;
    *slot = &e->base.io;
    return HOSTIO_OK;
}

/* The one IOOpen of every stream: the type says what to open. */
static int32_t HostOpen(HostIO** slot, uint32_t type, void* params, uint32_t mode) {
    (void)mode; /* always HOSTIO_OPEN_MODE */
    if (type == HOSTIO_TYPE_CAB_ARCHIVE && *slot != NULL) return OpenArchive(slot, params);
    if (type == HOSTIO_TYPE_CAB_ENTRY) return OpenEntry(slot, params);
    *slot = NULL; /* 7z (43, 44) and ranges (8) are not served by this host */
    return FAILED;
}

/* ---- the output stream ------------------------------------------------------- */

typedef struct OutputStream {
    Stream base;
    FILE* file;
    const char* name;
} OutputStream;

static int32_t OutputWrite(HostIO* io, const void* buffer, uint32_t count, uint32_t* put) {
    OutputStream* o = (OutputStream*)io;
    *put = (uint32_t)fwrite(buffer, 1, count, o->file);
    if (*put < count) return Fail(o->base.host, "writing %s: %s", o->name, strerror(errno));
    return HOSTIO_OK;
}

/* Called by the host, never by the filter: what was written is only safe once this succeeds. */
static int32_t OutputClose(HostIO* io) {
    OutputStream* o = (OutputStream*)io;
    const int failed = o->file == stdout ? fflush(stdout) != 0 || ferror(stdout) : fclose(o->file) != 0;
    if (failed) return Fail(o->base.host, "writing %s: %s", o->name, strerror(errno));
    return HOSTIO_OK;
}

static const HostIO kOutputIO = {OutputClose, NoRead, OutputWrite, NoSeek, NoTell, NoInfo, HostOpen, NoSeek, NoTell64};

/* ---- the filter's output routines: one row at a time --------------------------- */

typedef struct Listing {
    uint16_t* path; /* UTF-16, as the filter sends it: every separator '\' */
    size_t length, capacity;
    int cell; /* cells seen in this row: size, DOS date-time, entry reference */
    int haveSize, haveStamp, outOfMemory, ended;
    uint32_t size, stamp, number;
} Listing;

static void OnRowBegin(SoUser user1, SoUser user2) {
    (void)user2;
    Listing* l = (Listing*)user1;
    l->length = 0;
    l->cell = l->haveSize = l->haveStamp = 0;
}

static void OnChar(uint16_t unit, SoUser user1, SoUser user2) {
    (void)user2;
    Listing* l = (Listing*)user1;
    if (l->length == l->capacity) {
        const size_t capacity = l->capacity ? 2 * l->capacity : 64;
        uint16_t* grown = realloc(l->path, capacity * sizeof *grown);
        if (grown == NULL) {
            l->outOfMemory = 1;
            return;
        }
        l->path = grown, l->capacity = capacity;
    }
    l->path[l->length++] = unit;
}

/* The cells of a row in order: size (u32), DOS date-time (u32), entry reference; null for a value not known. */
static void OnCell(const void* value, SoUser user1, SoUser user2) {
    (void)user2;
    Listing* l = (Listing*)user1;
    const int cell = l->cell++;
    EntryRef ref = {0};
    if (value == NULL) return;
    if (cell == 0) l->haveSize = 1, memcpy(&l->size, value, 4);
    if (cell == 1) l->haveStamp = 1, memcpy(&l->stamp, value, 4);
    if (cell == 2) memcpy(&ref, value, sizeof ref), l->number = ref.number;
}

static void PrintUtf8(const uint16_t* units, size_t length) {
    static const uint8_t kLead[] = {0x00, 0xC0, 0xE0, 0xF0};
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00u);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD; /* a lone surrogate */
        const int more = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        putchar((int)(kLead[more] | c >> 6 * more));
        for (int k = more - 1; k >= 0; --k) putchar((int)(0x80 | (c >> 6 * k & 0x3F)));
    }
}

/* Kind 5 ends a row: it is printed, and 0 asks for the next. Kind 2 ends the entries. */
static uint16_t OnBreak(uint16_t kind, uint32_t zero, SoUser user1, SoUser user2) {
    (void)zero, (void)user2;
    Listing* l = (Listing*)user1;
    if (kind == SO_BREAK_END_OF_ENTRIES) {
        l->ended = 1;
        return 0;
    }
    if (l->outOfMemory) return 1; /* stop: the path is not whole */
    printf("%5u ", l->number);
    l->haveSize ? printf("%10u ", l->size) : printf("%10s ", "-");
    if (l->haveStamp) {
        const uint32_t date = l->stamp >> 16, time = l->stamp & 0xFFFF;
        printf("%04u-%02u-%02u %02u:%02u:%02u  ", 1980 + (date >> 9), date >> 5 & 15, date & 31, time >> 11,
               time >> 5 & 63, (time & 31) * 2);
    } else {
        printf("%-19s  ", "-");
    }
    PrintUtf8(l->path, l->length);
    putchar('\n');
    return 0;
}

/* ---- driving the filter ---------------------------------------------------------- */

/* The routines' types, as filter.h declares them; each is called through its slot. */
typedef FilterProc* (*AllocProcFn)(void);
typedef void (*FreeProcFn)(FilterProc*);
typedef void (*LocalUpFn)(uintptr_t, uintptr_t*, FilterProc*);
typedef void (*SetSoRtnFn)(int16_t, void*, FilterProc*);
typedef void (*SetUserFn)(SoUser, SoUser, FilterProc*);
typedef void (*GetDataFn)(void*, FilterProc*);
typedef uint16_t (*StreamOpenFn)(HostIO*, uint16_t, void*, OpenInfo*, FilterProc*);
typedef void (*StreamCloseFn)(void*, FilterProc*);
typedef uint16_t (*StreamStepFn)(void*, FilterProc*); /* VwStreamSection, VwStreamRead */
typedef uint16_t (*DoSpecialFn)(void*, ExtractRequest*, void*, void*, uint16_t*, void*, FilterProc*);

static FilterRtns g_rtns;
#define CALL(type, name) ((type)g_rtns.slot[FILTER_SLOT_##name])

static const char* ResultWords(uint16_t code) {
    switch (code) {
        case ARCFILTER_E_FAILED: return "failed";
        case ARCFILTER_E_FLAG_01: return "the archive cannot be read";
        case ARCFILTER_E_FLAG_08: return "not an archive of this type";
        case ARCFILTER_E_NO_ENTRY: return "no such entry";
        case ARCFILTER_E_OPEN_OTHER: return "the entry cannot be opened";
        default: return "error";
    }
}

static void Report(const char* what, const Host* host, uint16_t code) {
    fprintf(stderr, "%s: %s: %s (filter result %u)\n", kProgram, what,
            host->message[0] ? host->message : ResultWords(code), code);
}

/* Lists every entry, one line each: number, size, date and time, path. */
static int List(const char* archive, Host* host, Listing* listing, FilterProc* proc) {
    CALL(StreamStepFn, STREAM_SECTION)(NULL, proc); /* declares the section and its columns */
    CALL(StreamStepFn, STREAM_READ)(NULL, proc);    /* all the rows, unless OnBreak stops it */
    if (fflush(stdout) != 0 || ferror(stdout)) return fprintf(stderr, "%s: writing the listing failed\n", kProgram), 1;
    if (listing->ended) return 0;
    uint16_t next = 0; /* the listing position: the index of the entry it stopped at */
    CALL(GetDataFn, GET_DATA)(&next, proc);
    fprintf(stderr, "%s: %s: the listing stopped at entry %u: %s\n", kProgram, archive, next + 1u,
            listing->outOfMemory ? "out of memory"
            : host->message[0]   ? host->message
                                 : "its entry could not be opened");
    return 1;
}

/* Copies entry `number` into `out` ("-": standard output); a failed copy leaves no regular file. */
static int Copy(const char* archive, uint32_t number, const char* out, Host* host, FilterProc* proc) {
    const int toStdout = strcmp(out, "-") == 0;
    OutputStream o = {{kOutputIO, host}, toStdout ? stdout : fopen(out, "wb"), toStdout ? "standard output" : out};
    if (o.file == NULL) return fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, out, strerror(errno)), 1;
    struct stat st;
    const int regular = !toStdout && fstat(fileno(o.file), &st) == 0 && S_ISREG(st.st_mode); /* not /dev/null */
    ExtractRequest request;
    memset(&request, 0, sizeof request);
    request.dest = &o.base.io;
    request.kind = EXTRACT_BY_NUMBER;
    request.number = number;
    uint16_t result = 0;
    const uint16_t code = CALL(DoSpecialFn, DO_SPECIAL)(NULL, &request, NULL, NULL, &result, NULL, proc);
    const int32_t closed = o.base.io.IOClose(&o.base.io);
    if (code == ARCFILTER_OK && closed == HOSTIO_OK) return 0;
    if (regular) remove(out);
    Report(archive, host, code);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: %s ARCHIVE [NUMBER OUT]\n", kProgram);
        return 2;
    }
    const char* archive = argv[1];
    unsigned long number = 0;
    if (argc == 4) {
        char* end = NULL;
        errno = 0;
        number = strtoul(argv[2], &end, 10);
        if (argv[2][0] < '0' || argv[2][0] > '9' || *end != '\0' || errno != 0 || number == 0 || number > 65536) {
            fprintf(stderr, "%s: %s is not an entry number (1 to 65536)\n", kProgram, argv[2]);
            return 2;
        }
    }

    Host host = {{0}};
    FileStream file = {{kFileIO, &host}, fopen(archive, "rb")};
    if (file.file == NULL) return fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, archive, strerror(errno)), 1;

    /* The table by the version this host is written for; every call after this goes through it. */
    VwGetRtns(&g_rtns, 30);
    static const int kNeeded[] = {FILTER_SLOT_ALLOC_PROC,   FILTER_SLOT_FREE_PROC,      FILTER_SLOT_LOCAL_UP,
                                  FILTER_SLOT_SET_SO_RTN,   FILTER_SLOT_SET_USER,       FILTER_SLOT_GET_DATA,
                                  FILTER_SLOT_STREAM_OPEN,  FILTER_SLOT_STREAM_SECTION, FILTER_SLOT_STREAM_READ,
                                  FILTER_SLOT_STREAM_CLOSE, FILTER_SLOT_DO_SPECIAL};
    for (size_t i = 0; i < sizeof kNeeded / sizeof kNeeded[0]; ++i) {
        if (g_rtns.slot[kNeeded[i]] == NULL) {
            fprintf(stderr, "%s: the filter's routine table has no slot %d\n", kProgram, kNeeded[i]);
            return 1;
        }
    }

    FilterProc* proc = CALL(AllocProcFn, ALLOC_PROC)();
    if (proc == NULL) return fprintf(stderr, "%s: the filter could not make an instance\n", kProgram), 1;
    /* VwLocalUp puts SODummy in every output slot; then the row routines go in. The
     * section's declaration (SO 18, 105, 19, 90, 99, 13, 100, 101, 17) is left to SODummy. */
    uintptr_t unused = 0;
    CALL(LocalUpFn, LOCAL_UP)(0, &unused, proc);
    CALL(SetSoRtnFn, SET_SO_RTN)(SO_ROW_BEGIN, (void*)OnRowBegin, proc);
    CALL(SetSoRtnFn, SET_SO_RTN)(SO_CHAR, (void*)OnChar, proc);
    CALL(SetSoRtnFn, SET_SO_RTN)(SO_CELL, (void*)OnCell, proc);
    CALL(SetSoRtnFn, SET_SO_RTN)(SO_BREAK, (void*)OnBreak, proc);
    Listing listing = {0};
    CALL(SetUserFn, SET_USER)((SoUser)&listing, 0, proc); /* handed back to every output routine */

    OpenInfo info;
    memset(&info, 0, sizeof info);
    const uint16_t code = CALL(StreamOpenFn, STREAM_OPEN)(&file.base.io, ARCFILTER_FILE_ID_CAB, NULL, &info, proc);
    int status = 1;
    if (code != ARCFILTER_OK) {
        Report(archive, &host, code);
    } else if (argc == 2) {
        status = List(archive, &host, &listing, proc);
    } else {
        status = Copy(archive, (uint32_t)number, argv[3], &host, proc);
    }
    CALL(StreamCloseFn, STREAM_CLOSE)(NULL, proc); /* closes the archive stream, even after a failed open */
    CALL(FreeProcFn, FREE_PROC)(proc);
    free(listing.path);
    file.base.io.IOClose(&file.base.io);
    return status;
}
