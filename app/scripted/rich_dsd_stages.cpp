// The rich metadata run's DSD stages: DSF and DFF (phases 53-69).

#include "scripted/rich_workflow.h"

namespace sablecrest::scripted {

void registerRichDsdStages(RichWorkflowContext&)
{
}

}  // namespace sablecrest::scripted
