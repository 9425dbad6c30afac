// Checks that rest on the file system refusing access: root passes every
// permission check, so they run in a child as the user "nobody" instead.
#pragma once

#include <string>
#include <functional>

namespace ZokTest {

// Runs check in a forked child as "nobody" when this process is root, else
// as this user: check's result as the child's exit status, its log lines
// flushed before it ends; -1 when there is no user to drop root for or the
// fork failed, 100 when dropping failed.
int RunWithoutRoot(const std::function<int()>& check);

// Gives path to the user RunWithoutRoot runs as (nothing to do unless root):
// false when that failed.
bool GiveToChildUser(const std::string& path);

}  // namespace ZokTest
