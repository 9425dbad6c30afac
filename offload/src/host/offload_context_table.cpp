#include "offload_context_table.h"

#include <mutex>

namespace Zok::Offload::Host {

OffloadContextTable& OffloadContextTable::GetInstance()
{
    static OffloadContextTable table;
    return table;
}

OffloadContextTable::~OffloadContextTable()
{
    std::unique_lock<std::shared_mutex> guard(lock);
    for (OffloadContext*& context : contexts) {
        delete context;
        context = nullptr;
    }
}

uint64_t OffloadContextTable::Insert(OffloadContext* context)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    for (uint64_t index = 0; index < contexts.size(); ++index) {
        if (contexts[index] == nullptr) {
            contexts[index] = context;
            return index;
        }
    }
    contexts.push_back(context);
    return contexts.size() - 1;
}

void OffloadContextTable::Remove(uint64_t index)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    if (index < contexts.size()) {
        contexts[index] = nullptr;
    }
}

}  // namespace Zok::Offload::Host
