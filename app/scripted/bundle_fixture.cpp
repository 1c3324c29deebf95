/*
 * Answers false for any path and leaves the disk untouched.
 */
#include "scripted/bundle_fixture.h"

namespace sablecrest::scripted {

bool buildBundleFixture(const QString&)
{
    return false;
}

}  // namespace sablecrest::scripted
