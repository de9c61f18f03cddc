// Reads archives with the decoding libraries built for Windows and prints,
// for each entry, its name and the SHA-256 of its bytes:
//   decoders_check 7z ARCHIVE          (libarchive over liblzma, libbz2, zlib)
//   decoders_check cab ARCHIVE FOLDER  (libmspack, each file extracted into FOLDER)
// and checks nettle's AES-256 against a known answer. Exits non-zero on any
// failure, naming it.
#include <archive.h>
#include <archive_entry.h>
#include <mspack.h>
#include <nettle/aes.h>
#include <nettle/sha2.h>
#include <stdio.h>
#include <string.h>

// Prints one line for each entry: its name, a space and 64 lowercase hex digits. main runs the AES
// check before it looks at the arguments, then hands the archive to one of two readers. Both
// readers start a new SHA-256 context for each entry, feed it pieces of up to 64 KiB and finish it
// in PrintDigest. The 7z reader hashes bytes straight from the decoder, while the cabinet reader
// extracts to disk and hashes what it reads back. The first failure ends the run with status 1,
// after the lines of earlier entries.
static void PrintDigest(const char* name, struct sha256_ctx* context) {
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(context, sizeof digest, digest);
    printf("%s ", name);
    for (size_t i = 0; i < sizeof digest; ++i) printf("%02x", digest[i]);
    printf("\n");
}

static int ReadSevenZip(const char* path) {
    struct archive* archive = archive_read_new();
    // Only the 7z format is enabled, so an archive of another kind is reported as an error.
    archive_read_support_format_7zip(archive);
    if (archive_read_open_filename(archive, path, 65536) != ARCHIVE_OK) {
        fprintf(stderr, "cannot open %s: %s\n", path, archive_error_string(archive));
        return 1;
    }
    struct archive_entry* entry;
    int status;
    // Anything but ARCHIVE_OK, a warning included, leaves the loop; the check after it tells the
    // normal end from the rest.
    while ((status = archive_read_next_header(archive, &entry)) == ARCHIVE_OK) {
        struct sha256_ctx context;
        sha256_init(&context);
        static char buffer[65536];
        la_ssize_t count;
        // Zero ends the entry and a negative count is a failure, so an empty entry gets the digest
        // of no bytes.
        while ((count = archive_read_data(archive, buffer, sizeof buffer)) > 0)
            sha256_update(&context, (size_t)count, (const unsigned char*)buffer);
        if (count < 0) {
            fprintf(stderr, "cannot read %s: %s\n", archive_entry_pathname(entry), archive_error_string(archive));
            return 1;
        }
        PrintDigest(archive_entry_pathname(entry), &context);
    }
    if (status != ARCHIVE_EOF) {
        fprintf(stderr, "cannot list %s: %s\n", path, archive_error_string(archive));
        return 1;
    }
    archive_read_free(archive);
    return 0;
}

static int ReadCabinet(const char* path, const char* folder) {
    int selftest = 0;
    // The macro compares the size of off_t here with the library's; a difference would shift
    // fields in the structures both sides share.
    MSPACK_SYS_SELFTEST(selftest);
    if (selftest != MSPACK_ERR_OK) {
        fprintf(stderr, "libmspack's self-test failed (%d): another off_t than the library's\n", selftest);
        return 1;
    }
    // NULL selects the library's own file functions.
    struct mscab_decompressor* decompressor = mspack_create_cab_decompressor(NULL);
    struct mscabd_cabinet* cabinet = decompressor->open(decompressor, path);
    if (cabinet == NULL) {
        fprintf(stderr, "cannot open %s: error %d\n", path, decompressor->last_error(decompressor));
        return 1;
    }
    for (struct mscabd_file* file = cabinet->files; file != NULL; file = file->next) {
        char target[4096];
        snprintf(target, sizeof target, "%s/%s", folder, file->filename);
        if (decompressor->extract(decompressor, file, target) != MSPACK_ERR_OK) {
            fprintf(stderr, "cannot extract %s: error %d\n", file->filename, decompressor->last_error(decompressor));
            return 1;
        }
        // Binary mode keeps Windows from turning CR LF into LF, which would change the digest.
        FILE* extracted = fopen(target, "rb");
        if (extracted == NULL) {
            fprintf(stderr, "cannot read back %s\n", target);
            return 1;
        }
        struct sha256_ctx context;
        sha256_init(&context);
        static unsigned char buffer[65536];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, extracted)) > 0) sha256_update(&context, count, buffer);
        fclose(extracted);
        PrintDigest(file->filename, &context);
    }
    // Closing frees the file list walked above and needs the decompressor, so it comes before the
    // destroy.
    decompressor->close(decompressor, cabinet);
    mspack_destroy_cab_decompressor(decompressor);
    return 0;
}

// FIPS-197, appendix C.3: AES-256 of 00112233...eeff under the key 00 01 ... 1f.
static int CheckAes(void) {
    unsigned char key[32], plain[16], cipher[16], decrypted[16];
    static const unsigned char expected[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                               0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
    for (int i = 0; i < 32; ++i) key[i] = (unsigned char)i;
    // Gives 0x00, 0x11 and so on up to 15 * 0x11 = 0xff.
    for (int i = 0; i < 16; ++i) plain[i] = (unsigned char)(i * 0x11);
    struct aes256_ctx context;
    aes256_set_encrypt_key(&context, key);
    aes256_encrypt(&context, sizeof plain, cipher, plain);
    // Turns the encryption key schedule into the decryption one in place, so encrypting has to
    // come first.
    aes256_invert_key(&context, &context);
    aes256_decrypt(&context, sizeof cipher, decrypted, cipher);
    // The round trip alone would accept a cipher that is wrong the same way in both directions,
    // hence the fixed ciphertext too.
    if (memcmp(cipher, expected, sizeof expected) != 0 || memcmp(decrypted, plain, sizeof plain) != 0) {
        fprintf(stderr, "nettle's AES-256 does not give the known answer\n");
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (CheckAes() != 0) return 1;
    if (argc == 3 && strcmp(argv[1], "7z") == 0) return ReadSevenZip(argv[2]);
    if (argc == 4 && strcmp(argv[1], "cab") == 0) return ReadCabinet(argv[2], argv[3]);
    fprintf(stderr, "usage: decoders_check 7z ARCHIVE | cab ARCHIVE FOLDER\n");
    return 2;
}
