// Contexts, their streams and a pipeline over a scripted link, with the
// pipeline's passes run by the test on the link's hand-driven clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "../../common/tests/offload_test_log.h"
#include "offload_context_table.h"
#include "offload_op_message.h"
#include "offload_pipeline.h"
#include "scripted_link.h"

namespace HostTest {

using namespace Zok::Offload;
using namespace Zok::Offload::Host;

// Queues a run of `func` with the given arguments.
inline ZokOffloadStatus QueueRun(OffloadStream& stream, uint64_t func, std::vector<uint64_t> args = {})
{
    RunData* data = nullptr;
    EXPECT_EQ(Create(RunRequest{func, args.data(), args.size()}, data), ZOK_SUCCESS);
    ZokOffloadStatus status = stream.OffloadRunAsync(data, GetRunDataSize(*data));
    Free(data);
    return status;
}

class PipelineFixture : public ::testing::Test {
protected:
    void SetUp() override { mark = OffloadTest::TestLog::Get().Mark(); }
    std::string Log() const { return OffloadTest::TestLog::Get().Since(mark); }

    // A context with its work queue open (channel 1, 2, ... of link device 0), watched by the pipeline.
    OffloadContext& NewContext()
    {
        auto* context = new OffloadContext(nullptr, 0, 1, 0, "zok");
        EXPECT_EQ(context->CreateStreams(pipeline.Listener()), ZOK_SUCCESS);
        table.Insert(context);
        pipeline.Watch(*context);
        return *context;
    }

    OffloadStream& NewStream(OffloadContext& context)
    {
        OffloadStream* stream = nullptr;
        EXPECT_EQ(context.Streams().NewStream(stream), ZOK_SUCCESS);
        return *stream;
    }

    // Indexes of the messages taken so far, of one operation type (any
    // channel when channel is 0).
    std::vector<size_t> Sent(uint32_t opType, int channel = 0)
    {
        std::vector<size_t> found;
        std::vector<LinkRequest> taken = link.Taken();
        for (size_t i = 0; i < taken.size(); ++i) {
            uint32_t type = 0;
            if (taken[i].kind == LinkRequest::SEND && taken[i].bytes.size() >= sizeof(type)) {
                std::memcpy(&type, taken[i].bytes.data(), sizeof(type));
            }
            if (type == opType && (channel == 0 || taken[i].channelId == channel)) {
                found.push_back(i);
            }
        }
        return found;
    }

    // The function address of taken run message `index`.
    uint64_t FuncOf(size_t index)
    {
        std::vector<uint8_t> bytes = link.Taken().at(index).bytes;
        RunData record{};
        std::memcpy(&record, bytes.data() + kOpHeaderSize, sizeof(record));
        return record.funcPtr;
    }

    void Passes(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            pipeline.RunPass();
        }
    }

    ScriptedLink link;
    OffloadContextTable table;
    OffloadPipeline pipeline{table, link.clock};
    size_t mark = 0;
};

}  // namespace HostTest
