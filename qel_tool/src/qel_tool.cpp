// qel_tool: creates a key store and writes the encrypted pass phrase of the
// TLS private key, or rotates the master key of an existing store.
//
//   qel_tool -a KSFA -b KSFB -p PASS|stdin -o OUTPUT        generate
//   qel_tool -f -a KSFA -b KSFB -c SERVICE_PW [-o WHITELIST] update
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cannonical_open.h"
#include "cipher_file.h"
#include "qel_thread_manager.h"
#include "secret_wipe.h"
#include "zok_log.h"

namespace {

constexpr int kExitSuccess = 0;
// Usage errors, paths and files that cannot be used, a failed update.
constexpr int kExitFailure = 1;
// The largest exit status the system passes on.
constexpr unsigned kExitStatusMax = 255;
// Longest pass phrase accepted from standard input.
constexpr size_t kMaxStdinPassLength = 32;
constexpr unsigned kPathBufferSize = 4096;
// The -p value that means "read the pass phrase from standard input".
constexpr const char* kStdinMarker = "stdin";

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
    // One line of standard input; false (after an error line) when it is
    // longer than accepted, rather than cutting it.
    bool ReadLine(FILE* in)
    {
        // Unbuffered: no copy of the pass phrase stays in the stream's
        // buffer, and nothing after the line is consumed.
        std::setvbuf(in, nullptr, _IONBF, 0);
        text.reserve(kMaxStdinPassLength + 1);
        for (int c = std::fgetc(in); c != EOF && c != '\n' && c != '\r' && c != '\0'; c = std::fgetc(in)) {
            if (text.size() == kMaxStdinPassLength) {
                TOOL_ERROR("The pass phrase is longer than " + std::to_string(kMaxStdinPassLength) +
                           " characters; it was not used");
                return false;
            }
            text.push_back(static_cast<char>(c));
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

unsigned InitKsfDeal(const Options& options)
{
    char buffer[kPathBufferSize] = {0};
    if (Zok::CannonicalPath(options.ksfa, buffer, sizeof(buffer)) == nullptr) {
        TOOL_ERROR("ksfa realpath failed");
        return kExitFailure;
    }
    std::string first(buffer);
    if (Zok::CannonicalPath(options.ksfb, buffer, sizeof(buffer)) == nullptr) {
        TOOL_ERROR("ksfb realpath failed");
        return kExitFailure;
    }
    std::string second(buffer);
    unsigned ret = Zok::InitRegFunc();
    if (ret != 0) {
        TOOL_ERROR("InitRegFunc failed " + std::to_string(ret));
        return ret;
    }
    ret = Zok::InitializeEx(first, second);
    if (ret != 0) {
        TOOL_ERROR("InitializeEx failed " + std::to_string(ret));
        return ret;
    }
    return 0;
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

unsigned QelDeal(const Options& options, const PassPhrase& pass)
{
    unsigned ret = InitKsfDeal(options);
    if (ret != 0) {
        return ret;
    }
    char output[kPathBufferSize] = {0};
    int whiteListFlag = 0;
    if (options.output != nullptr) {
        if (Zok::CannonicalPath(options.output, output, sizeof(output)) == nullptr) {
            TOOL_ERROR("outputPasswdFile realpath failed");
            return kExitFailure;
        }
        whiteListFlag = 1;
    }
    if (options.update) {
        char servicePass[kPathBufferSize] = {0};
        if (Zok::CannonicalPath(options.servicePass, servicePass, sizeof(servicePass)) == nullptr) {
            TOOL_ERROR("service.pw realpath failed");
            return kExitFailure;
        }
        if (!Zok::UpdateKeyStore(whiteListFlag, servicePass, output)) {
            TOOL_ERROR("EncryptPasswd failed");
            return kExitFailure;
        }
        Zok::FinalizeEx();
        return 0;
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
    if (!ParseOptions(argc, argv, options, pass)) {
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
    if (options.fromStdin && !pass.ReadLine(stdin)) {
        return kExitFailure;
    }
    return ExitStatus(QelDeal(options, pass));
}
