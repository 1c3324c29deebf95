// The rich metadata run's container stages: MP4, WMA (ASF) and CAF (phases 36-52).

#include "scripted/rich_workflow.h"

namespace sablecrest::scripted {

void registerRichContainerStages(RichWorkflowContext&)
{
}

}  // namespace sablecrest::scripted
