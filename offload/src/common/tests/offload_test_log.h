// The service log of a test process, in a temporary folder at debug level, so
// tests can assert the lines the code writes.
#pragma once

#include <cstdlib>
#include <string>

#include "log_message.h"
#include "temp_dir.h"
#include "zok_log.h"

namespace OffloadTest {

class TestLog {
public:
    static TestLog& Get()
    {
        static TestLog log;
        return log;
    }

    // Everything logged so far; pass its size back to Since().
    std::string Text() const
    {
        Logging::FlushAll();
        return ZokTest::ReadFile(dir.File("service.log"));
    }

    size_t Mark() const { return Text().size(); }

    std::string Since(size_t mark) const
    {
        std::string text = Text();
        return mark < text.size() ? text.substr(mark) : std::string();
    }

    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
            ++count;
        }
        return count;
    }

private:
    TestLog()
    {
        ZokTest::ScopedEnv level("ZOK_LOG_LEVEL", "DEBUG");
        ZokTest::ScopedEnv config("ZOK_CONFIG_PATH", dir.Path().c_str());
        Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_LIBRARY);
    }

    ZokTest::TempDir dir;
};

}  // namespace OffloadTest
