/*
 * fernlock.h: the C interface of the Sablecrest tag engine.
 *
 * Every entry runs synchronously on the caller's thread, keeps no state
 * between calls and never lets a failure escape as anything but its reply.
 * Buffers handed to a callback belong to the engine and are valid only while
 * the callback runs: copy what you need inside it.
 */
#ifndef FERNLOCK_H
#define FERNLOCK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FERNLOCK_API __attribute__((visibility("default")))
#else
#define FERNLOCK_API
#endif

/*
 * Reply of the entries that answer with a JSON envelope: the compact JSON text
 * (UTF-8, not terminated) and its length, then the output bytes and their
 * length, then the caller's context. When bytes_length is 0 the bytes pointer
 * must not be read.
 */
typedef void (*EngineReplyCallback)(const char* json, uint64_t json_length,
                                    const uint8_t* bytes, uint64_t bytes_length,
                                    void* context);

/* Output sink of fernlock_structured_transcode: called at most once. */
typedef void (*StructuredSinkCallback)(const char* data, uint64_t length, void* context);

/* StructuredFormat codes. */
enum {
    FERNLOCK_FORMAT_JSON = 0, /* compact JSON */
    FERNLOCK_FORMAT_GCF = 1,  /* GCF that reads back as the same value */
    FERNLOCK_FORMAT_AUTO = 2  /* GCF when it round-trips and is strictly shorter */
};
typedef uint32_t StructuredFormat;

/* Largest input and output of fernlock_structured_transcode, in bytes. */
#define FERNLOCK_STRUCTURED_LIMIT 67108864u

/*
 * Decodes a JSON text or a complete generic GCF text and hands the value,
 * re-encoded in the requested format, to the sink. Returns true exactly when
 * the sink was called.
 */
FERNLOCK_API bool fernlock_structured_transcode(const char* input, uint64_t input_length,
                                                StructuredFormat format,
                                                StructuredSinkCallback sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* FERNLOCK_H */
