// A pass-phrase source for the link's key loading that hands out one fixed
// phrase, so tests and benchmarks need no key store for their own side.
#pragma once

#include <cstdlib>
#include <cstring>

#include "link_comm_tls.h"

namespace DataTest {

inline const char*& FixedPassPhrase()
{
    static const char* phrase = "";
    return phrase;
}

inline char* FixedPassWd(int& len, bool)
{
    len = static_cast<int>(strlen(FixedPassPhrase()));
    char* buf = static_cast<char*>(calloc(static_cast<size_t>(len) + 1, 1));
    memcpy(buf, FixedPassPhrase(), static_cast<size_t>(len));
    return buf;
}

inline void FixedPassRelease(char* passWd, int len)
{
    memset(passWd, 0, static_cast<size_t>(len));
    free(passWd);
}

// Makes the link load its private key with phrase from now on.
inline void UseFixedPassPhrase(const char* phrase)
{
    static const Zok::Offload::Socket::LinkPassWdSource source{FixedPassWd, FixedPassRelease};
    FixedPassPhrase() = phrase;
    Zok::Offload::Socket::SetLinkPassWdSource(&source);
}

}  // namespace DataTest
