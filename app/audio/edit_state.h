#pragma once

// The plan of an audio edit: the edit list plus the effects applied to the
// whole output. One plan is an element of the editor's undo history.

#include "audio/edit_list.h"

namespace sablecrest {

struct AudioEffects {
    double gainDb = 0.0;  // gain of the whole output
    qint64 fadeIn = 0;    // fade-in at the output start, ms
    qint64 fadeOut = 0;   // fade-out at the output end, ms
};

struct EditState {
    EditList clips;
    double gainDb = 0.0;
    qint64 fadeIn = 0;
    qint64 fadeOut = 0;

    AudioEffects effects() const { return {gainDb, fadeIn, fadeOut}; }

    // Same clips at every index, the same gain as doubles (a NaN never
    // compares equal) and the same fades.
    friend bool operator==(const EditState& a, const EditState& b)
    {
        return a.clips == b.clips && a.gainDb == b.gainDb && a.fadeIn == b.fadeIn && a.fadeOut == b.fadeOut;
    }
};

}  // namespace sablecrest
