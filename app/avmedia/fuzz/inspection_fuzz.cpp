// libFuzzer target for the in-process audio readings over bytes in memory.
//
// Input: one control byte, then the file. byte 0 % 3 picks the reading:
//   0: the probe alone; 1: the probe and the stream-copy packet digest;
//   2: the probe and the decoded 32-bit PCM digest.
// Checks, besides crashes, hangs and sanitizer reports:
// - the outcome is one of the four, reached at the probe or after it;
// - a probe that passed gives a JSON object with a `streams` array of
//   objects and a `format` object;
// - a hash that was taken is 64 lowercase hexadecimal digits, and a failure
//   carries a text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "avmedia/inspection.h"

namespace {

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what)
{
    if (!condition)
        fault(what);
}

bool isDigest(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace sablecrest::av;
    if (size < 1)
        return 0;
    const Hash hash = data[0] % 3 == 0 ? Hash::None : data[0] % 3 == 1 ? Hash::Packets : Hash::DecodedS32;
    Source source;
    // Never a null pointer with a size: an empty file is a valid input.
    static const std::uint8_t kNothing = 0;
    source.data = size > 1 ? data + 1 : &kNothing;
    source.size = size - 1;
    Limits limits;
    limits.probeTimeLimitMs = 5000;
    limits.hashTimeLimitMs = 5000;
    const Inspection result = inspectHere(source, limits, hash);

    check(result.outcome == Outcome::Ok || result.outcome == Outcome::Failed
              || result.outcome == Outcome::Cancelled || result.outcome == Outcome::Exceeded,
          "an outcome outside the four");
    check(result.outcome != Outcome::Cancelled, "cancelled without a cancel token");
    if (result.outcome == Outcome::Failed)
        check(!result.error.empty(), "a failure without a text");
    if (result.stage == Stage::Probe) {
        check(result.outcome != Outcome::Ok, "an Ok outcome before the probe passed");
        check(result.probeJson.empty(), "a probe answer from a probe that did not pass");
        return 0;
    }
    const nlohmann::json probe = nlohmann::json::parse(result.probeJson, nullptr, false);
    check(probe.is_object() && probe.contains("streams") && probe["streams"].is_array()
              && probe.contains("format") && probe["format"].is_object(),
          "a probe answer that is not {\"streams\":[...],\"format\":{...}}");
    for (const auto& stream : probe["streams"])
        check(stream.is_object(), "a stream that is not an object");
    if (hash == Hash::None || result.outcome != Outcome::Ok)
        check(result.sha256Hex.empty(), "a digest without a hash taken");
    else
        check(isDigest(result.sha256Hex), "a digest that is not 64 lowercase hex digits");
    return 0;
}
