// The rich metadata run's ID3 stages: ID3v2 version and encoding conversion, the trailing ID3v1 tag and legacy ID3v2.2 tags (phases 9-35).

#include "scripted/rich_workflow.h"

namespace sablecrest::scripted {

void registerRichId3Stages(RichWorkflowContext&)
{
}

}  // namespace sablecrest::scripted
