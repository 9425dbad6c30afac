// Captures the service log of a test process so a test can assert the lines
// that one step wrote. The log goes to a folder of its own, set up once per
// process (the first log set-up of a process wins).
#pragma once

#include <cstdlib>
#include <string>

#include "temp_dir.h"
#include "zok_log.h"

namespace ZokTest {

class LinkTestLog {
public:
    static LinkTestLog& Get()
    {
        static LinkTestLog log;
        return log;
    }
    // Marks the end of what was logged so far; Since() returns what follows.
    void Mark()
    {
        Logging::FlushAll();
        mark_ = ReadFile(dir_.File("service.log")).size();
    }
    std::string Since()
    {
        Logging::FlushAll();
        std::string all = ReadFile(dir_.File("service.log"));
        return all.size() > mark_ ? all.substr(mark_) : std::string();
    }
    const std::string& Dir() const { return dir_.Path(); }

private:
    LinkTestLog()
    {
        // Debug lines too, so every line of the code under test can be asserted.
        setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
        ScopedEnv config("ZOK_CONFIG_PATH", dir_.Path().c_str());
        Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_LIBRARY);
    }
    TempDir dir_;
    size_t mark_ = 0;
};

}  // namespace ZokTest
