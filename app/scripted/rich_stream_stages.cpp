// The rich metadata run's stream stages: the elementary streams, TAK and the end of the run (phases 70-86).

#include "scripted/rich_workflow.h"

namespace sablecrest::scripted {

void registerRichStreamStages(RichWorkflowContext&)
{
}

}  // namespace sablecrest::scripted
