/*
 * Builds the start value for one operation type from the state of one work queue, and hands each
 * operation only the parts of that state it works on.
 */
#include "executor_op_state.h"

namespace Zok::Offload::Device {

std::unique_ptr<StartValBase> CreateStartVal(uint32_t opType, ExecutorOpState& opState)
{
    // Image operations get the image slots. Memory operations get the queue's allocation set. A
    // function run gets both, and destroy gets only the destroyed flag.
    switch (opType) {
        case OFFLOAD_OP_LOAD_IMAGE:
            return std::make_unique<LoadImageStartVal>(opState.images);
        case OFFLOAD_OP_FUNC_RUN:
            return std::make_unique<RunFuncStartVal>(opState.images, &opState.allocations);
        case OFFLOAD_OP_GET_FUNC:
            return std::make_unique<GetFuncStartVal>(opState.images);
        case OFFLOAD_OP_ALLOC:
            return std::make_unique<AllocStartVal>(&opState.allocations);
        case OFFLOAD_OP_FREE:
            return std::make_unique<FreeStartVal>(&opState.allocations);
        case OFFLOAD_OP_MEM_EXCHANGE:
            return std::make_unique<MemExchangeStartVal>(&opState.allocations);
        case OFFLOAD_OP_DESTROY:
            return std::make_unique<DestroyStartVal>(&opState.destroyed);
        // An unknown operation type gets no start value: the result is null.
        default:
            return nullptr;
    }
}

}  // namespace Zok::Offload::Device
