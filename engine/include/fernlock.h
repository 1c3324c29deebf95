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
 * The caller's byte stream (in practice a staged copy of a file) that the
 * engine reads and rewrites through one callback: user data, operation code,
 * offset, buffer, then a count or a seek origin. A negative result means the
 * operation failed or was cancelled; the engine never retries it.
 *
 *   op          offset      buffer       last argument         result
 *   READ        0           destination  largest count wanted  bytes read, 0 at the end
 *   WRITE       0           source       count offered         bytes written
 *   SEEK        offset      null         origin: 0 start,      new position from
 *                                        1 end, 2 current      the start
 *   LENGTH      0           null         0                     total length
 *   SET_LENGTH  new length  null         0                     success (value unused)
 *   FLUSH       0           null         0                     success (value unused)
 *
 * Reads and writes act at the position the callback keeps and advances; they
 * may transfer fewer bytes than asked (the engine loops). The callback may
 * refuse, by failing, any transfer above its own limit and any position or
 * length beyond 4 GiB. Writes and length changes are asked for only when the
 * entry was given edits.
 */
typedef int64_t (*CallerStreamCallback)(void* user_data, uint32_t op, int64_t offset,
                                        uint8_t* buffer, int64_t count_or_origin);

/* CallerStreamOp codes. */
enum {
    FERNLOCK_STREAM_READ = 0,
    FERNLOCK_STREAM_WRITE = 1,
    FERNLOCK_STREAM_SEEK = 2,
    FERNLOCK_STREAM_LENGTH = 3,
    FERNLOCK_STREAM_SET_LENGTH = 4,
    FERNLOCK_STREAM_FLUSH = 5
};
typedef uint32_t CallerStreamOp;

/*
 * Decodes a JSON text or a complete generic GCF text and hands the value,
 * re-encoded in the requested format, to the sink. Returns true exactly when
 * the sink was called.
 */
FERNLOCK_API bool fernlock_structured_transcode(const char* input, uint64_t input_length,
                                                StructuredFormat format,
                                                StructuredSinkCallback sink, void* context);

/*
 * Extent in bytes of the ID3v2.3/2.4 tag without header flags that the first
 * (at most 10) bytes of a file announce: 10 plus its size field; 0 when they
 * do not begin with "ID3"; -1 for a null pointer, more than 10 bytes or any
 * header it refuses (then ask fernlock_legacy_header_probe).
 */
FERNLOCK_API int64_t fernlock_id3_header_probe(const uint8_t* bytes, uint64_t length);

/*
 * Extent in bytes of an ID3v2.2/2.3/2.4 tag with any flag its version defines
 * (a v2.4 footer counts 10 more); 0 when the bytes do not begin with "ID3";
 * -1 for a null pointer, more than 10 bytes or any refused header.
 */
FERNLOCK_API int64_t fernlock_legacy_header_probe(const uint8_t* bytes, uint64_t length);

/*
 * Reviews (plan null) or converts (plan given: JSON or GCF, at most 32 MiB)
 * the legacy ID3v2.2/2.3/2.4 tag at the start of `tag` (at most 16 MiB + 20
 * bytes). The review shows the normalised tag read-only; a ready plan
 * answers the converted tag as the output bytes. A null callback returns at
 * once.
 */
FERNLOCK_API void fernlock_legacy_review(const uint8_t* tag, uint64_t tag_length, const char* plan,
                                         uint64_t plan_length, EngineReplyCallback callback, void* context);

/*
 * Checks a lyrics draft against the records it was inspected from (request:
 * version, source, limited, records; JSON or GCF, at most 32 MiB). Replies
 * {"ok":true} or the first problem; never any output bytes.
 */
FERNLOCK_API void fernlock_lyrics_validate(const char* request, uint64_t request_length,
                                           EngineReplyCallback callback, void* context);

/*
 * LRC import and export (request: action "parse" with text, or action
 * "format" with cues and metadata; JSON or GCF, at most 2 MiB). Replies the
 * parsed cues and tags, or {"ok":true,"text":...}; never any output bytes.
 */
FERNLOCK_API void fernlock_lrc_request(const char* request, uint64_t request_length,
                                       EngineReplyCallback callback, void* context);

/*
 * Checks an edited chapter list against the records it was inspected from
 * (request: version, source, writable, records; JSON or GCF, at most 48 MiB).
 * Replies {"ok":true} or the first problem; never any output bytes.
 */
FERNLOCK_API void fernlock_chapter_validate(const char* request, uint64_t request_length,
                                            EngineReplyCallback callback, void* context);

/*
 * Reviews a chapter repair (request: source, remove, rebuildContents; JSON or
 * GCF, at most 48 MiB): replies the complete target records, the removed
 * records with their causes and the rebuild choice, then "ok"; never any
 * output bytes.
 */
FERNLOCK_API void fernlock_chapter_repair_review(const char* request, uint64_t request_length,
                                                 EngineReplyCallback callback, void* context);

/*
 * Reads (edits null) or rewrites (edits given) the tags of a whole audio file
 * reached only through the caller stream, which is writable exactly when the
 * edits pointer is non-null. The edits are JSON or GCF, at most 32 MiB.
 * Replies the file's media report or {"ok":false,"error":...}, always with a
 * null byte buffer of length 0: a rewritten file is the stream itself. A null
 * stream callback or reply callback returns at once.
 */
FERNLOCK_API void fernlock_media_adapter(CallerStreamCallback stream, void* stream_user_data,
                                         const char* edits, uint64_t edits_length,
                                         EngineReplyCallback callback, void* context);

/*
 * Inspects (edits null) or rewrites (edits given, JSON or GCF, at most
 * 32 MiB) the leading ID3v2 tag held in `tag` (at most 16 MiB + 10 bytes; a
 * buffer not beginning with "ID3" is an empty version 4 tag). Replies the
 * rich inspection of the tag as given; with edits the output bytes are the
 * whole rewritten tag, header included. A null callback returns at once.
 */
FERNLOCK_API void fernlock_rich_metadata(const uint8_t* tag, uint64_t tag_length, const char* edits,
                                         uint64_t edits_length, EngineReplyCallback callback, void* context);

/*
 * Reviews the trailing ID3v1 tag (`tail`, at most 128 bytes) against the
 * leading tag (at most 16 MiB + 10 bytes) as the draft's edits would leave
 * it. The plan (JSON or GCF, at most 32 MiB) is the draft's rich edits plus
 * `__id3v1`, an ID3v1 plan without fields: a sync takes them from the draft.
 * Replies the ID3v1 plan result; the bytes are the tail that would end the
 * file (128 bytes, or none). A null callback returns at once.
 */
FERNLOCK_API void fernlock_secondary_tag_review(const uint8_t* leading_tag, uint64_t leading_tag_length,
                                                const uint8_t* tail, uint64_t tail_length, const char* plan,
                                                uint64_t plan_length, EngineReplyCallback callback,
                                                void* context);

/*
 * Answers a filename request (JSON or GCF, at most 512 KiB): a %-template
 * filled from metadata fields, or with action "smart" the smart rename rules
 * applied to a current file name. Replies {"ok":true,"filename":...} or
 * {"ok":false,"error":...}, always with a null byte buffer of length 0. A null
 * callback returns at once.
 */
FERNLOCK_API void fernlock_filename_request(const char* request, uint64_t request_length,
                                            EngineReplyCallback callback, void* context);

/*
 * Reviews the last bytes of a file (at most 128; null only with length 0) as
 * a trailing ID3v1 tag when `plan` is null; otherwise applies the plan (JSON
 * or GCF, at most 512 KiB: preserve, remove or sync) and replies the plan
 * result with the bytes that shall end the file in place of the old tag (128
 * bytes or none). A null callback returns at once.
 */
FERNLOCK_API void fernlock_id3v1_request(const uint8_t* tail, uint64_t tail_length, const char* plan,
                                         uint64_t plan_length, EngineReplyCallback callback, void* context);

/*
 * Converts the leading ID3v2 tag (at most 16 MiB + 10 bytes) as the draft's
 * edits would leave it to another ID3v2 version and text encoding. The plan
 * (JSON or GCF, at most 32 MiB) is the draft's rich edits plus `__id3`, the
 * conversion options. Replies the conversion review; the bytes are the
 * converted tag once no issue is left (none before). A null callback returns
 * at once.
 */
FERNLOCK_API void fernlock_compatibility_plan(const uint8_t* tag, uint64_t tag_length, const char* plan,
                                              uint64_t plan_length, EngineReplyCallback callback, void* context);

#ifdef __cplusplus
}
#endif

#endif /* FERNLOCK_H */
