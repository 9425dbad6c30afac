// Writing a cipher file: plain bytes encrypted under the active master key
// into exactly one block, which replaces the file's content whole.
#pragma once

#include <cstdint>
#include <string>

namespace Zok {

// The step at which WriteCipherFile stopped.
enum class CipherFileStep {
    DONE,
    CIPHER_LENGTH,  // RuvGetCipherDataLenEx refused the length
    ALLOCATION,     // no memory for the block
    ENCRYPTION,     // RuvEncryptEx failed
    WRITE,          // the file could not be replaced
};

// 0, or the key library's code (CIPHER_LENGTH, ENCRYPTION) or 1 (ALLOCATION,
// WRITE); failed names the step. The block is wiped before it is freed. The
// store stays locked from the encryption until the file is replaced.
unsigned WriteCipherFile(const void* plain, uint32_t plainLength, const std::string& path, CipherFileStep& failed);

}  // namespace Zok
