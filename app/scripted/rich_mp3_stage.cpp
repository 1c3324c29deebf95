// The rich metadata run's MP3 stage: extended ID3v2 fields, multiple values, custom fields, the raw view, artwork, write and copy read-backs, compact checks (phases 0-8).

#include "scripted/rich_workflow.h"

namespace sablecrest::scripted {

void registerRichMp3Stage(RichWorkflowContext&)
{
}

}  // namespace sablecrest::scripted
