// Test helper: sets up this process's logs once, at debug level, in a folder
// of their own, and reads what the service log received since a mark.
#pragma once

#include <cstdlib>
#include <string>

#include "temp_dir.h"
#include "zok_log.h"

namespace ZokTest {

class LogCapture {
public:
    // Marks the current end of the service log.
    LogCapture() : start_(Text(0).size()) {}

    // Lines written to the service log since the mark.
    std::string Text() const { return Text(start_); }
    bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    size_t Count(const std::string& needle) const
    {
        std::string text = Text();
        size_t count = 0;
        for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
            ++count;
        }
        return count;
    }

    // The whole first line holding needle (header included); "" when none.
    std::string Line(const std::string& needle) const
    {
        std::string text = Text();
        size_t pos = text.find(needle);
        if (pos == std::string::npos) {
            return "";
        }
        size_t begin = text.rfind('\n', pos);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return text.substr(begin, text.find('\n', pos) - begin);
    }

private:
    static const std::string& ServiceLog()
    {
        static TempDir dir;
        static const std::string path = [] {
            setenv("ZOK_LOG_LEVEL", "DEBUG", 1);
            ScopedChdir into(dir.Path());
            Zok::ZokLog::GetInstance().Init(Zok::LOG_TYPE_PROCESS);
            return dir.File("service.log");
        }();
        return path;
    }

    static std::string Text(size_t from)
    {
        const std::string& path = ServiceLog();
        Logging::FlushAll();
        std::string text = ReadFile(path);
        return from < text.size() ? text.substr(from) : "";
    }

    size_t start_;
};

}  // namespace ZokTest
