/* The C interface, called from C as an updater would: create and apply with
 * folders in the paths, progress, cancelling half-way, failure messages,
 * two calls on two folders at once, and the result messages. Prints what
 * failed and exits non-zero on the first failure. */
#include "kestro/kestro.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <direct.h>
#include <process.h>
#include <windows.h>
#define MakeFolder(name) _mkdir(name)
#define RemoveFolder(name) _rmdir(name)
#define ProcessId() _getpid()
#else
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#define MakeFolder(name) mkdir(name, 0777)
#define RemoveFolder(name) rmdir(name)
#define ProcessId() getpid()
#endif

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);                \
            exit(1);                                                                               \
        }                                                                                          \
    } while (0)

/* Three blocks and a bit: the version resource of a sample program, then
 * bytes that differ between the two files here and there. */
enum { Appended = 3 * 1048576 + 4321 };

static unsigned char* ReadAll(const char* name, size_t* size) {
    FILE* file = fopen(name, "rb");
    CHECK(file != NULL);
    fseek(file, 0, SEEK_END);
    *size = (size_t)ftell(file);
    fseek(file, 0, SEEK_SET);
    unsigned char* bytes = malloc(*size + 1);
    CHECK(bytes != NULL && fread(bytes, 1, *size, file) == *size);
    fclose(file);
    return bytes;
}

static void WriteAll(const char* name, const unsigned char* bytes, size_t size) {
    FILE* file = fopen(name, "wb");
    CHECK(file != NULL && fwrite(bytes, 1, size, file) == size && fclose(file) == 0);
}

static int Exists(const char* name) {
    FILE* file = fopen(name, "rb");
    if (file != NULL) {
        fclose(file);
    }
    return file != NULL;
}

static int SameContent(const char* a, const char* b) {
    size_t sizeA = 0;
    size_t sizeB = 0;
    unsigned char* bytesA = ReadAll(a, &sizeA);
    unsigned char* bytesB = ReadAll(b, &sizeB);
    const int same = sizeA == sizeB && memcmp(bytesA, bytesB, sizeA) == 0;
    free(bytesA);
    free(bytesB);
    return same;
}

/* Writes a sample program with the appended bytes; the newer one's differ
 * at every 7919th byte. */
static void WriteProgram(const char* sample, const char* name, int newer) {
    size_t size = 0;
    unsigned char* head = ReadAll(sample, &size);
    unsigned char* bytes = malloc(size + Appended);
    CHECK(bytes != NULL);
    memcpy(bytes, head, size);
    unsigned state = 12345;
    for (size_t i = 0; i < Appended; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[size + i] = (unsigned char)(state >> 16);
        if (newer && i % 7919 == 0) {
            bytes[size + i] ^= 0x5A;
        }
    }
    WriteAll(name, bytes, size + Appended);
    free(head);
    free(bytes);
}

static char scratch[256];

static const char* Path(const char* folder, const char* name) {
    /* Each thread's own: the calls on two folders at once make theirs
     * together. */
    static _Thread_local char paths[8][512];
    static _Thread_local int next = 0;
    char* path = paths[next++ % 8];
    snprintf(path, sizeof paths[0], "%s/%s/%s", scratch, folder, name);
    return path;
}

/* A folder holding app.exe (version 1.0.0.1) and new/app.exe (1.0.0.2). */
static void MakePair(const char* folder) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", scratch, folder);
    MakeFolder(path);
    snprintf(path, sizeof path, "%s/%s/new", scratch, folder);
    MakeFolder(path);
    WriteProgram(KESTRO_SAMPLES "/hello.exe", Path(folder, "app.exe"), 0);
    WriteProgram(KESTRO_SAMPLES "/hello-1.0.0.2.exe", Path(folder, "new/app.exe"), 1);
}

/* Removes a folder of MakePair and whatever the calls made in it. */
static void RemovePair(const char* folder) {
    const char* names[] = {"app.exe", "app.exe_1.0.0.2.kst", "app.exe_1.0.0.1.org", "new/app.exe"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        remove(Path(folder, names[i]));
    }
    char path[512];
    snprintf(path, sizeof path, "%s/%s/new", scratch, folder);
    RemoveFolder(path);
    snprintf(path, sizeof path, "%s/%s", scratch, folder);
    CHECK(RemoveFolder(path) == 0);
}

struct Progress {
    unsigned long long last;
    unsigned long long total;
    int calls;
    int stopAt; /* the call that cancels; 0 for none */
    int wrong;  /* a call went back, or past its total */
};

static int Told(void* context, unsigned long long done, unsigned long long total) {
    struct Progress* progress = context;
    if (done < progress->last || done > total ||
        (progress->calls > 0 && total != progress->total)) {
        progress->wrong = 1;
    }
    progress->last = done;
    progress->total = total;
    return ++progress->calls == progress->stopAt;
}

static void CreateAndApply(const char* folder) {
    struct Progress progress = {0, 0, 0, 0, 0};
    char message[256] = "untouched";
    kestro_options options = {Told, &progress, message, sizeof message};
    CHECK(kestro_create(Path(folder, "app.exe"), Path(folder, "new/app.exe"), &options) ==
          KESTRO_OK);
    CHECK(strcmp(message, "") == 0);
    CHECK(!progress.wrong && progress.calls >= 4 && progress.last == progress.total);
    CHECK(Exists(Path(folder, "app.exe_1.0.0.2.kst")));

    struct Progress applied = {0, 0, 0, 0, 0};
    options.context = &applied;
    CHECK(kestro_apply(Path(folder, "app.exe_1.0.0.2.kst"), &options) == KESTRO_OK);
    CHECK(!applied.wrong && applied.calls >= 4 && applied.last == applied.total);
    CHECK(SameContent(Path(folder, "app.exe"), Path(folder, "new/app.exe")));
    CHECK(Exists(Path(folder, "app.exe_1.0.0.1.org")));
    CHECK(!Exists(Path(folder, "app.exe.new")));
    CHECK(kestro_apply(Path(folder, "app.exe_1.0.0.2.kst"), NULL) == KESTRO_ALREADY_UPDATED);
}

#ifdef _WIN32
static DWORD WINAPI Thread(LPVOID folder) {
    CreateAndApply(folder);
    return 0;
}
#else
static void* Thread(void* folder) {
    CreateAndApply(folder);
    return NULL;
}
#endif

int main(void) {
    snprintf(scratch, sizeof scratch, "capi-scratch-%d", (int)ProcessId());
    MakeFolder(scratch);

    /* Folders in the paths; progress counts up to its total. */
    MakePair("one");
    CreateAndApply("one");

    /* Cancelled half-way: nothing is left, an earlier delta stays. */
    MakePair("cancel");
    WriteAll(Path("cancel", "app.exe_1.0.0.2.kst"), (const unsigned char*)"earlier", 7);
    char message[256] = "";
    struct Progress progress = {0, 0, 0, 2, 0};
    kestro_options options = {Told, &progress, message, sizeof message};
    CHECK(kestro_create(Path("cancel", "app.exe"), Path("cancel", "new/app.exe"), &options) ==
          KESTRO_CANCELLED);
    CHECK(progress.calls == 2);
    size_t size = 0;
    unsigned char* earlier = ReadAll(Path("cancel", "app.exe_1.0.0.2.kst"), &size);
    CHECK(size == 7 && memcmp(earlier, "earlier", 7) == 0);
    free(earlier);
    CHECK(!Exists(Path("cancel", "app.exe_1.0.0.2.kst.tmp")));
    CHECK(!Exists(Path("cancel", "app.exe_1.0.0.2.kst.kestro-lock")));
    CHECK(kestro_create(Path("cancel", "app.exe"), Path("cancel", "new/app.exe"), NULL) ==
          KESTRO_OK);
    struct Progress stop = {0, 0, 0, 2, 0};
    options.context = &stop;
    CHECK(kestro_apply(Path("cancel", "app.exe_1.0.0.2.kst"), &options) == KESTRO_CANCELLED);
    CHECK(SameContent(Path("cancel", "app.exe"), Path("one", "app.exe_1.0.0.1.org")));
    CHECK(!Exists(Path("cancel", "app.exe.new")));
    CHECK(!Exists(Path("cancel", "app.exe_1.0.0.1.org")));
    CHECK(!Exists(Path("cancel", "app.exe.kestro-lock")));

    /* A failure says what failed; NULL options are allowed. */
    CHECK(kestro_apply(Path("cancel", "missing.kst"), &options) == KESTRO_FAILED);
    CHECK(strcmp(message, "") != 0 && strstr(message, "Cannot open file") == message);
    char tiny[8];
    options.message = tiny;
    options.message_size = sizeof tiny;
    CHECK(kestro_apply(Path("cancel", "missing.kst"), &options) == KESTRO_FAILED);
    CHECK(strcmp(tiny, "Cannot ") == 0);
    CHECK(kestro_apply(Path("cancel", "missing.kst"), NULL) == KESTRO_FAILED);

    /* Two calls on two folders at once. */
    MakePair("two");
    MakePair("three");
#ifdef _WIN32
    HANDLE threads[2] = {CreateThread(NULL, 0, Thread, "two", 0, NULL),
                         CreateThread(NULL, 0, Thread, "three", 0, NULL)};
    CHECK(threads[0] != NULL && threads[1] != NULL);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
#else
    pthread_t threads[2];
    CHECK(pthread_create(&threads[0], NULL, Thread, "two") == 0);
    CHECK(pthread_create(&threads[1], NULL, Thread, "three") == 0);
    CHECK(pthread_join(threads[0], NULL) == 0 && pthread_join(threads[1], NULL) == 0);
#endif

    /* The compact format through the settings; a caller whose header knew
     * fewer fields gets format 1.0; an unknown format is refused. */
    MakePair("compact");
    kestro_settings settings = KESTRO_SETTINGS_INIT;
    struct Progress compact = {0, 0, 0, 0, 0};
    settings.progress = Told;
    settings.context = &compact;
    settings.format = KESTRO_FORMAT_COMPACT;
    char compactDelta[512]; /* Path's own texts are reused */
    snprintf(compactDelta, sizeof compactDelta, "%s", Path("compact", "app.exe_1.0.0.2.kst"));
    CHECK(kestro_create_ex(Path("compact", "app.exe"), Path("compact", "new/app.exe"), &settings) ==
          KESTRO_OK);
    CHECK(!compact.wrong && compact.last == compact.total && compact.total > 0);
    unsigned char* delta = ReadAll(compactDelta, &size);
    CHECK(size > 28 && delta[20] == 2 && size < Appended / 10);
    free(delta);
    settings.format = KESTRO_FORMAT_BLOCKS;
    /* Cancelled half-way, as for 1.0: nothing left, the target as it was. */
    struct Progress stopApply = {0, 0, 0, 2, 0};
    settings.context = &stopApply;
    CHECK(kestro_apply_ex(compactDelta, &settings) == KESTRO_CANCELLED);
    CHECK(!Exists(Path("compact", "app.exe.new")));
    CHECK(!Exists(Path("compact", "app.exe_1.0.0.1.org")));
    CHECK(!SameContent(Path("compact", "app.exe"), Path("compact", "new/app.exe")));
    struct Progress applied = {0, 0, 0, 0, 0};
    settings.context = &applied;
    CHECK(kestro_apply_ex(compactDelta, &settings) == KESTRO_OK);
    CHECK(!applied.wrong && applied.calls >= 4 && applied.last == applied.total);
    CHECK(SameContent(Path("compact", "app.exe"), Path("compact", "new/app.exe")));
    /* A caller built against libkestro 1.1's header, whose struct ends
     * with format: nothing beyond it is read. */
    settings.size = offsetof(kestro_settings, signing_key);
    settings.format = KESTRO_FORMAT_COMPACT;
    settings.signing_key = "not read";
    CHECK(kestro_create_ex(Path("compact", "app.exe"), Path("compact", "new/app.exe"), &settings) ==
          KESTRO_OK);
    delta = ReadAll(compactDelta, &size);
    CHECK(delta[20] == 2);
    free(delta);
    settings.signing_key = NULL;
    settings.size = sizeof settings;
    settings.format = 7;
    CHECK(kestro_create_ex(Path("compact", "app.exe"), Path("compact", "new/app.exe"), &settings) ==
          KESTRO_FAILED);
    struct Progress stopCreate = {0, 0, 0, 1, 0};
    settings.context = &stopCreate;
    settings.format = KESTRO_FORMAT_COMPACT;
    remove(compactDelta);
    CHECK(kestro_create_ex(Path("compact", "app.exe"), Path("compact", "new/app.exe"), &settings) ==
          KESTRO_CANCELLED);
    CHECK(!Exists(compactDelta));

    /* The newest compact minor a caller's readers know: 2.3 leaves the
     * difference forms of 2.4 out, 2.1 the image filter of 2.2 too, 2.0
     * the x86 filter of 2.1 too; the library says which formats it
     * reads. */
    settings.progress = NULL;
    const int minors[][2] = {{KESTRO_FORMAT_COMPACT, 4},
                             {KESTRO_FORMAT_VERSION(2, 3), 2},
                             {KESTRO_FORMAT_VERSION(2, 2), 2},
                             {KESTRO_FORMAT_VERSION(2, 1), 1},
                             {KESTRO_FORMAT_VERSION(2, 0), 0}};
    for (size_t i = 0; i < sizeof minors / sizeof minors[0]; ++i) {
        settings.format = minors[i][0];
        CHECK(kestro_create_ex(Path("compact", "app.exe"), Path("compact", "new/app.exe"),
                               &settings) == KESTRO_OK);
        delta = ReadAll(compactDelta, &size);
        CHECK(delta[20] == 2 && delta[24] == minors[i][1]);
        free(delta);
    }
    const int formats[][2] = {{KESTRO_FORMAT_BLOCKS, 1},
                              {KESTRO_FORMAT_COMPACT, 1},
                              {KESTRO_FORMAT_VERSION(1, 0), 1},
                              {KESTRO_FORMAT_VERSION(2, 0), 1},
                              {KESTRO_FORMAT_VERSION(2, 1), 1},
                              {KESTRO_FORMAT_VERSION(2, 2), 1},
                              {KESTRO_FORMAT_VERSION(2, 3), 1},
                              {KESTRO_FORMAT_VERSION(2, 4), 1},
                              {KESTRO_FORMAT_VERSION(2, 5), 0},
                              {KESTRO_FORMAT_VERSION(3, 0), 1},
                              {KESTRO_FORMAT_VERSION(3, 1), 0},
                              {KESTRO_FORMAT_VERSION(1, 1), 0},
                              {7, 0}};
    for (size_t i = 0; i < sizeof formats / sizeof formats[0]; ++i) {
        CHECK(kestro_format_supported(formats[i][0]) == formats[i][1]);
    }

    /* Fails closed: settings from a newer header whose fields beyond this
     * library's are not all zero are refused, with nothing written. */
    struct {
        kestro_settings known;
        unsigned char newer[16];
    } larger;
    memset(&larger, 0, sizeof larger);
    larger.known.size = sizeof larger;
    larger.known.format = KESTRO_FORMAT_COMPACT;
    larger.known.message = message;
    larger.known.message_size = sizeof message;
    remove(compactDelta);
    CHECK(kestro_create_ex(Path("compact", "app.exe"), Path("compact", "new/app.exe"),
                           &larger.known) == KESTRO_OK);
    CHECK(Exists(compactDelta));
    remove(compactDelta);
    larger.newer[15] = 1;
    CHECK(kestro_create_ex(Path("compact", "app.exe"), Path("compact", "new/app.exe"),
                           &larger.known) == KESTRO_UNKNOWN_SETTING);
    CHECK(strstr(message, "does not know") != NULL);
    CHECK(!Exists(compactDelta));
    CHECK(kestro_apply_ex(Path("compact", "app.exe_1.0.0.2.kst"), &larger.known) ==
          KESTRO_UNKNOWN_SETTING);
    CHECK(kestro_version() != NULL && strchr(kestro_version(), '.') != NULL);

    /* Signed: the delta applies with the signer's public key and is
     * refused, with nothing written, once a byte of it changed; a key given
     * to the other call, or text that holds no key, is refused too. The
     * keys are those of RFC 8032's first Ed25519 test. */
    static const char* privateKey =
        "-----BEGIN PRIVATE KEY-----\n"
        "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
        "-----END PRIVATE KEY-----\n";
    static const char* publicKey = "-----BEGIN PUBLIC KEY-----\n"
                                   "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                                   "-----END PUBLIC KEY-----\n";
    RemovePair("compact");
    MakePair("compact");
    kestro_settings signing = KESTRO_SETTINGS_INIT;
    signing.message = message;
    signing.message_size = sizeof message;
    signing.signing_key = privateKey;
    CHECK(kestro_create_ex(Path("compact", "app.exe"), Path("compact", "new/app.exe"), &signing) ==
          KESTRO_OK);
    char signatureFile[512];
    snprintf(signatureFile, sizeof signatureFile, "%s.sig", compactDelta);
    CHECK(Exists(signatureFile));
    CHECK(kestro_apply_ex(compactDelta, &signing) == KESTRO_FAILED);
    CHECK(strstr(message, "signing_key") == message);
    kestro_settings checking = KESTRO_SETTINGS_INIT;
    checking.message = message;
    checking.message_size = sizeof message;
    checking.public_key = "not a key";
    CHECK(kestro_apply_ex(compactDelta, &checking) == KESTRO_FAILED);
    checking.public_key = publicKey;
    CHECK(kestro_create_ex(Path("compact", "app.exe"), Path("compact", "new/app.exe"), &checking) ==
          KESTRO_FAILED);
    /* What the signature says, checked, without applying: the update it
     * makes, for an updater that compares versions itself. */
    kestro_statement statement;
    memset(&statement, 0, sizeof statement);
    statement.size = sizeof statement;
    CHECK(kestro_verify(compactDelta, &signing, &statement) == KESTRO_FAILED);
    CHECK(kestro_verify(compactDelta, &checking, &statement) == KESTRO_OK);
    CHECK(statement.signature_version == 2 && statement.format == KESTRO_FORMAT_VERSION(1, 0));
    CHECK(strcmp(statement.original_name, "app.exe") == 0 && strlen(statement.key_id) == 16);
    CHECK(statement.original_version[0] == 1 && statement.original_version[3] == 1);
    CHECK(statement.newer_version[0] == 1 && statement.newer_version[3] == 2);
    CHECK(statement.original_size > 3 * 1048576 && statement.newer_size > 3 * 1048576);
    CHECK(statement.original_sha512[0] != 0 || statement.original_sha512[1] != 0);
    CHECK(!statement.downgrade);
    kestro_settings keyless = checking;
    keyless.public_key = NULL;
    CHECK(kestro_verify(compactDelta, &keyless, &statement) == KESTRO_FAILED);
    CHECK(strstr(message, "public_key") != NULL);
    keyless.allow_downgrade = 1;
    CHECK(kestro_apply_ex(compactDelta, &keyless) == KESTRO_FAILED);
    CHECK(strstr(message, "allow_downgrade") == message);
    delta = ReadAll(compactDelta, &size);
    delta[size - 1] ^= 1;
    WriteAll(compactDelta, delta, size);
    memset(&statement, 0, sizeof statement);
    statement.size = sizeof statement;
    CHECK(kestro_verify(compactDelta, &checking, &statement) == KESTRO_BAD_SIGNATURE);
    CHECK(statement.signature_version == 0);
    CHECK(kestro_apply_ex(compactDelta, &checking) == KESTRO_BAD_SIGNATURE);
    CHECK(strstr(message, "Delta file does not match its signature") == message);
    /* A size smaller than any kestro_settings is a mistake, not a caller
     * that never knew keys: refused, where the forged delta would apply
     * without a key. A size that ends before public_key is such a caller. */
    kestro_settings zero = checking;
    zero.size = 0;
    CHECK(kestro_apply_ex(compactDelta, &zero) == KESTRO_UNKNOWN_SETTING);
    zero.size = offsetof(kestro_settings, format);
    CHECK(kestro_apply_ex(compactDelta, &zero) == KESTRO_UNKNOWN_SETTING);
    CHECK(!Exists(Path("compact", "app.exe_1.0.0.1.org")));
    CHECK(!Exists(Path("compact", "app.exe_1.0.0.1.org")));
    CHECK(!Exists(Path("compact", "app.exe.kestro-lock")));
    delta[size - 1] ^= 1;
    WriteAll(compactDelta, delta, size);
    free(delta);
    /* Reading the delta for its signature is progress of the same total. */
    struct Progress verified = {0, 0, 0, 0, 0};
    checking.progress = Told;
    checking.context = &verified;
    CHECK(kestro_apply_ex(compactDelta, &checking) == KESTRO_OK);
    CHECK(!verified.wrong && verified.last == verified.total && verified.total > 0);
    CHECK(SameContent(Path("compact", "app.exe"), Path("compact", "new/app.exe")));
    remove(signatureFile);
    RemovePair("compact");
    MakePair("compact");
    CHECK(kestro_create_ex(Path("compact", "app.exe"), Path("compact", "new/app.exe"), NULL) ==
          KESTRO_OK);
    kestro_settings older = checking;
    older.progress = NULL;
    older.size = offsetof(kestro_settings, public_key);
    CHECK(kestro_apply_ex(compactDelta, &older) == KESTRO_OK);
    RemovePair("compact");

    /* Two folders: a release package, applied to the folder it was made
     * from, or to another with into; a file changed since the release is
     * named in the message and nothing is written. */
    {
        char folder[512];
        const char* parts[] = {"release", "release/app", "release/new", "release/app/lib",
                               "release/new/lib"};
        for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
            snprintf(folder, sizeof folder, "%s/%s", scratch, parts[i]);
            MakeFolder(folder);
        }
        WriteProgram(KESTRO_SAMPLES "/hello.exe", Path("release", "app/app.exe"), 0);
        WriteProgram(KESTRO_SAMPLES "/hello-1.0.0.2.exe", Path("release", "new/app.exe"), 1);
        WriteAll(Path("release", "app/lib/data.txt"), (const unsigned char*)"data", 4);
        WriteAll(Path("release", "new/lib/data.txt"), (const unsigned char*)"data", 4);
        char app[512];
        char newer[512];
        snprintf(app, sizeof app, "%s/release/app", scratch);
        snprintf(newer, sizeof newer, "%s/release/new", scratch);
        kestro_settings release = KESTRO_SETTINGS_INIT;
        release.message = message;
        release.message_size = sizeof message;
        CHECK(kestro_create_ex(app, newer, &release) == KESTRO_OK);
        const char* package = Path("release", "app_1.0.0.2.kst");
        CHECK(Exists(package));
        WriteAll(Path("release", "app/lib/data.txt"), (const unsigned char*)"mine", 4);
        CHECK(kestro_apply_ex(package, &release) == KESTRO_CHANGED_FILES);
        CHECK(strcmp(message, "lib/data.txt\n") == 0);
        CHECK(strcmp(kestro_result_message(KESTRO_CHANGED_FILES),
                     "Error: Files changed since the release") == 0);
        WriteAll(Path("release", "app/lib/data.txt"), (const unsigned char*)"data", 4);
        char moved[512];
        snprintf(moved, sizeof moved, "%s/release/installed", scratch);
        CHECK(rename(app, moved) == 0);
        CHECK(kestro_apply_ex(package, &release) == KESTRO_NO_TARGET);
        release.into = moved;
        CHECK(kestro_create_ex(app, newer, &release) == KESTRO_FAILED);
        CHECK(kestro_apply_ex(package, &release) == KESTRO_OK);
        CHECK(SameContent(Path("release", "installed/app.exe"), Path("release", "new/app.exe")));
        CHECK(Exists(Path("release", "installed_1.0.0.1.org/app.exe")));
        const char* made[] = {"installed/app.exe",
                              "installed/lib/data.txt",
                              "installed_1.0.0.1.org/app.exe",
                              "installed_1.0.0.1.org/lib/data.txt",
                              "new/app.exe",
                              "new/lib/data.txt",
                              "app_1.0.0.2.kst"};
        for (size_t i = 0; i < sizeof made / sizeof made[0]; ++i) {
            CHECK(remove(Path("release", made[i])) == 0);
        }
        const char* folders[] = {"release/installed/lib",
                                 "release/installed",
                                 "release/installed_1.0.0.1.org/lib",
                                 "release/installed_1.0.0.1.org",
                                 "release/new/lib",
                                 "release/new",
                                 "release"};
        for (size_t i = 0; i < sizeof folders / sizeof folders[0]; ++i) {
            snprintf(folder, sizeof folder, "%s/%s", scratch, folders[i]);
            CHECK(RemoveFolder(folder) == 0);
        }
    }

    /* The command line's lines. */
    CHECK(strcmp(kestro_result_message(KESTRO_OK), "OK") == 0);
    CHECK(strcmp(kestro_result_message(KESTRO_CRC_WRONG), "Error: CRC is wrong") == 0);
    CHECK(strcmp(kestro_result_message(KESTRO_WRONG_DELTA_VERSION),
                 "Error: Wrong version of delta file!\r\nCheck if newer version is available") ==
          0);
    CHECK(kestro_result_message(KESTRO_FAILED) == NULL);
    CHECK(kestro_result_message(KESTRO_CANCELLED) == NULL);
    CHECK(kestro_result_message(-1) == NULL);
    RemovePair("one");
    RemovePair("cancel");
    RemovePair("two");
    RemovePair("three");
    CHECK(RemoveFolder(scratch) == 0);
    puts("C interface: all checks passed");
    return 0;
}
