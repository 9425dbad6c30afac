// qel_tool: creates a key store and writes the encrypted pass phrase of the
// TLS private key, or rotates the master key of an existing store.
//
//   qel_tool -a KSFA -b KSFB -p PASS|stdin -o OUTPUT        generate
//   qel_tool -f -a KSFA -b KSFB -c SERVICE_PW [-o WHITELIST] update
//
// Exit 0 means every file the run wrote decrypts with the store as it is on
// disk: the encryption and the write (or the whole rotation) happen under the
// store's lock, so a rotation in another process cannot come between them.
#include <getopt.h>
#include <libgen.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cannonical_open.h"
#include "cipher_file.h"
#include "qel_api.h"
#include "qel_notify_listener.h"
#include "qel_thread_manager.h"
#include "secret_wipe.h"
#include "zok_log.h"

namespace {

constexpr int kExitSuccess = 0;
// Usage errors, paths and files that cannot be used, a failed update.
constexpr int kExitFailure = 1;
// The largest exit status the system passes on.
constexpr unsigned kExitStatusMax = 255;
// Longest text accepted, from standard input and from -p alike. The same
// tool writes the device's IP white list, whose encrypted file the device
// accepts up to 80099 bytes: 64 KiB of text stays below that with room for
// the cipher block's own bytes.
constexpr size_t kMaxPassLength = 65536;
constexpr unsigned kPathBufferSize = 4096;
// The -p value that means "read the pass phrase from standard input".
constexpr const char* kStdinMarker = "stdin";
// Where the logs go when the environment names no configuration directory.
constexpr const char* kConfigPathEnv = "ZOK_CONFIG_PATH";

// Each error goes to the service log and, for the operator, to standard error.
#define TOOL_ERROR(text)                                        \
    do {                                                        \
        std::string toolLine = (text);                          \
        ZOK_LOG_ERROR << toolLine;                              \
        std::fprintf(stderr, "qel_tool: %s\n", toolLine.c_str()); \
    } while (0)

struct Options {
    const char* ksfa = nullptr;
    const char* ksfb = nullptr;
    // -p was given; fromStdin when its value was exactly "stdin".
    bool passGiven = false;
    bool fromStdin = false;
    const char* output = nullptr;
    const char* servicePass = nullptr;
    bool update = false;
};

// The pass phrase, wiped when the run ends, whichever way it ends.
class PassPhrase {
public:
    PassPhrase() = default;
    ~PassPhrase() { Zok::WipeSecret(&text[0], text.size()); }
    PassPhrase(const PassPhrase&) = delete;
    PassPhrase& operator=(const PassPhrase&) = delete;

    void Assign(const char* value)
    {
        Zok::WipeSecret(&text[0], text.size());
        text.assign(value);
    }
    // One line of standard input: a final LF or CRLF ends it, and nothing
    // after the line is read. Reading stops once the line is longer than
    // accepted; Check then refuses it.
    void ReadLine(FILE* in)
    {
        // Unbuffered: no copy of the pass phrase stays in the stream's
        // buffer, and nothing after the line is consumed.
        std::setvbuf(in, nullptr, _IONBF, 0);
        // Room for one character too many and the CR of a final CRLF.
        const size_t limit = kMaxPassLength + 2;
        text.reserve(limit);
        int c = EOF;
        while (text.size() < limit && (c = std::fgetc(in)) != EOF && c != '\n') {
            text.push_back(static_cast<char>(c));
        }
        if (c == '\n' && !text.empty() && text.back() == '\r') {
            Zok::WipeSecret(&text.back(), 1);
            text.pop_back();
        }
    }
    // False, after an error line, for a pass phrase that cannot be the one
    // meant: empty, cut by a NUL or CR, or longer than accepted.
    bool Check() const
    {
        if (text.find_first_of(std::string("\0\r", 2)) != std::string::npos) {
            TOOL_ERROR("The pass phrase contains a NUL or carriage return character; it was not used");
            return false;
        }
        if (text.empty()) {
            TOOL_ERROR("The pass phrase is empty; it was not used");
            return false;
        }
        if (text.size() > kMaxPassLength) {
            TOOL_ERROR("The pass phrase is longer than " + std::to_string(kMaxPassLength) +
                       " characters; it was not used");
            return false;
        }
        return true;
    }
    const char* Data() const { return text.data(); }
    size_t Length() const { return text.size(); }

private:
    std::string text;
};

// The failing step's code as an exit status that can never read as success.
int ExitStatus(unsigned code)
{
    if (code == 0) {
        return kExitSuccess;
    }
    return code <= kExitStatusMax ? static_cast<int>(code) : kExitFailure;
}

// Parses the command line. The pass phrase is copied out and wiped from the
// arguments at once, so it does not linger in the process's command line.
bool ParseOptions(int argc, char* argv[], Options& options, PassPhrase& pass)
{
    static const option kLongOptions[] = {
        {"ksfa", required_argument, nullptr, 'a'},
        {"ksfb", required_argument, nullptr, 'b'},
        {"encrypt_passwd", required_argument, nullptr, 'p'},
        {"output_passwd_file", required_argument, nullptr, 'o'},
        {"update", no_argument, nullptr, 'f'},
        {"service_pass", required_argument, nullptr, 'c'},
        {nullptr, 0, nullptr, 0},
    };
    bool valid = true;
    int opt;
    while ((opt = getopt_long(argc, argv, "p:o:a:b:c:f", kLongOptions, nullptr)) != -1) {
        switch (opt) {
            case 'a': options.ksfa = optarg; break;
            case 'b': options.ksfb = optarg; break;
            case 'o': options.output = optarg; break;
            case 'c': options.servicePass = optarg; break;
            case 'f': options.update = true; break;
            case 'p':
                options.passGiven = true;
                options.fromStdin = std::strcmp(optarg, kStdinMarker) == 0;
                pass.Assign(options.fromStdin ? "" : optarg);
                Zok::WipeSecret(optarg, options.fromStdin ? 0 : std::strlen(optarg));
                break;
            default: valid = false; break;
        }
    }
    return valid;
}

// The logs go where the configuration directory is, as in the libraries,
// or else beside the file the run writes; without either, only standard
// error carries the messages.
void SetUpLog(const Options& options)
{
    if (std::getenv(kConfigPathEnv) != nullptr) {
        Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_LIBRARY);
        return;
    }
    const char* written = options.update ? options.servicePass : options.output;
    if (written == nullptr) {
        return;
    }
    std::string copy(written);
    Zok::ZokLog::GetInstance().InitInDirectory(dirname(&copy[0]));
}

// Words for the key library's codes about the store files themselves.
const char* StoreProblem(unsigned code)
{
    switch (code) {
        case PELK_ERR_READ:
            return "the key-store files cannot be read";
        case PELK_ERR_CORRUPT:
            return "the key-store files exist but hold no key store (empty or damaged); nothing was changed";
        case PELK_ERR_MISMATCH:
            return "the two key-store files hold different key stores; neither was changed";
        case PELK_ERR_LOCK:
            return "the lock of the key store cannot be taken";
        default:
            return nullptr;
    }
}

// The key-store file the library found damaged and could not rewrite from
// the other one; empty while both copies are sound.
std::string g_unrepairedStoreFile;

void NoteUnrepairedStoreFile(unsigned code, const void* data)
{
    if (code == PELK_QEL_NTF_ONE_KSF_CORRUPT) {
        const char* path = static_cast<const QelKeyFileNotify*>(data)->path;
        g_unrepairedStoreFile = path == nullptr ? "(unknown)" : path;
    }
}

unsigned InitKsfDeal(const Options& options, std::string& first, std::string& second)
{
    char buffer[kPathBufferSize] = {0};
    if (Zok::CannonicalPath(options.ksfa, buffer, sizeof(buffer)) == nullptr) {
        TOOL_ERROR("ksfa realpath failed");
        return kExitFailure;
    }
    first = buffer;
    if (Zok::CannonicalPath(options.ksfb, buffer, sizeof(buffer)) == nullptr) {
        TOOL_ERROR("ksfb realpath failed");
        return kExitFailure;
    }
    second = buffer;
    unsigned ret = Zok::InitRegFunc();
    if (ret != 0) {
        TOOL_ERROR("InitRegFunc failed " + std::to_string(ret));
        return ret;
    }
    Zok::SetQelNotifyListener(NoteUnrepairedStoreFile);
    ret = Zok::InitializeEx(first, second);
    if (ret != 0) {
        TOOL_ERROR("InitializeEx failed " + std::to_string(ret));
        const char* problem = StoreProblem(ret);
        if (problem != nullptr) {
            TOOL_ERROR(std::string(problem) + ": " + first + ", " + second);
        }
        return ret;
    }
    // Going on would leave the store with one copy and no warning.
    if (!g_unrepairedStoreFile.empty()) {
        TOOL_ERROR("key-store file " + g_unrepairedStoreFile +
                   " is damaged and cannot be rewritten from the other one; nothing was written");
        return kExitFailure;
    }
    return 0;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// A file the run rewrites, with the name its messages give it.
struct Target {
    const char* label;
    const char* given;      // as on the command line
    std::string path;       // canonical
};

// A file the run must not rewrite, and what it is.
struct Guarded {
    std::string path;
    const char* what;
};

// False, after an error line, when the target is no place for a cipher
// file: a folder, something other than a regular file (a FIFO would be
// replaced, or block the reading of it), or one of the guarded files, also
// through a link.
bool UsableTarget(const Target& target, const std::vector<Guarded>& guarded)
{
    size_t length = std::strlen(target.given);
    if (length > 0 && target.given[length - 1] == '/') {
        TOOL_ERROR(std::string(target.label) + " names a folder: " + target.given);
        return false;
    }
    struct stat info {};
    if (stat(target.path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        TOOL_ERROR(std::string(target.label) + " is not a regular file: " + target.path);
        return false;
    }
    for (const Guarded& other : guarded) {
        if (SameFile(target.path, other.path)) {
            TOOL_ERROR(std::string(target.label) + " names " + other.what + ": " + target.given);
            return false;
        }
    }
    return true;
}

unsigned EncryptPasswd(const PassPhrase& pass, const std::string& outputPath)
{
    Zok::CipherFileStep failed = Zok::CipherFileStep::DONE;
    unsigned ret = Zok::WriteCipherFile(pass.Data(), static_cast<uint32_t>(pass.Length()), outputPath, failed);
    switch (failed) {
        case Zok::CipherFileStep::DONE:
            ZOK_LOG_INFO << "passwd encrypt succeed!";
            break;
        case Zok::CipherFileStep::CIPHER_LENGTH:
            TOOL_ERROR("RuvEncryptEx_Normal RuvGetCipherDataLenEx failed.");
            break;
        case Zok::CipherFileStep::ALLOCATION:
            TOOL_ERROR("cipher failed.");
            break;
        case Zok::CipherFileStep::ENCRYPTION:
            TOOL_ERROR("RuvEncryptEx_Normal failed.");
            break;
        case Zok::CipherFileStep::WRITE:
            TOOL_ERROR("file open failed");
            break;
    }
    return ret;
}

unsigned Update(const Options& options, const std::vector<Guarded>& store, const Target* whiteList)
{
    char servicePass[kPathBufferSize] = {0};
    if (Zok::CannonicalPath(options.servicePass, servicePass, sizeof(servicePass)) == nullptr) {
        TOOL_ERROR("service.pw realpath failed");
        return kExitFailure;
    }
    Target pass{"service.pw", options.servicePass, servicePass};
    if (!UsableTarget(pass, store)) {
        return kExitFailure;
    }
    if (whiteList != nullptr) {
        std::vector<Guarded> guarded = store;
        guarded.push_back({pass.path, "the service.pw file"});
        if (!UsableTarget(*whiteList, guarded)) {
            return kExitFailure;
        }
    }
    if (!Zok::UpdateKeyStore(whiteList != nullptr ? 1 : 0, pass.path, whiteList != nullptr ? whiteList->path : "")) {
        TOOL_ERROR("EncryptPasswd failed");
        return kExitFailure;
    }
    Zok::FinalizeEx();
    return 0;
}

unsigned QelDeal(const Options& options, const PassPhrase& pass)
{
    std::string first;
    std::string second;
    unsigned ret = InitKsfDeal(options, first, second);
    if (ret != 0) {
        return ret;
    }
    const std::vector<Guarded> store = {{first, "a key-store file"}, {second, "a key-store file"}};
    char output[kPathBufferSize] = {0};
    if (options.output != nullptr && Zok::CannonicalPath(options.output, output, sizeof(output)) == nullptr) {
        TOOL_ERROR("outputPasswdFile realpath failed");
        return kExitFailure;
    }
    Target target{"outputPasswdFile", options.output, output};
    if (options.update) {
        return Update(options, store, options.output != nullptr ? &target : nullptr);
    }
    if (!UsableTarget(target, store)) {
        return kExitFailure;
    }
    ret = EncryptPasswd(pass, output);
    if (ret != 0) {
        TOOL_ERROR("EncryptPasswd failed");
        return ret;
    }
    Zok::FinalizeEx();
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    Options options;
    PassPhrase pass;
    bool parsed = ParseOptions(argc, argv, options, pass);
    SetUpLog(options);
    if (!parsed) {
        TOOL_ERROR("Input invalid param");
        return kExitFailure;
    }
    if (options.update) {
        if (options.ksfa == nullptr || options.ksfb == nullptr || options.servicePass == nullptr) {
            TOOL_ERROR("One or more parameters for update keystore are empty, please check the param");
            return kExitFailure;
        }
        return ExitStatus(QelDeal(options, pass));
    }
    if (options.ksfa == nullptr || options.ksfb == nullptr || !options.passGiven ||
        options.output == nullptr) {
        TOOL_ERROR("One or more parameters for generate keystore are empty, please check the param");
        return kExitFailure;
    }
    if (options.fromStdin) {
        pass.ReadLine(stdin);
    }
    if (!pass.Check()) {
        return kExitFailure;
    }
    return ExitStatus(QelDeal(options, pass));
}
