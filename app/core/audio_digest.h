#pragma once

// The audio preservation digest: a text that changes when, and only when,
// something a metadata edit must keep has changed (encoded audio, the audio
// stream's properties and, where the container allows reading them directly,
// the raw audio payload and the non-metadata structure around it). Opening a
// file stores it; every staged write recomputes it and publishes only when
// both texts are byte for byte equal.

#include <QByteArray>
#include <QString>

#include "core/file_records.h"
#include "core/technical.h"

namespace sablecrest {

// `formatName` is the snapshot's format (the media report's `format` or the
// elementary-stream name). Returns the digest, or an empty array with the
// reason written into `message`.
QByteArray audioPreservationDigest(const QString& path, const CancelToken& token, QString& message,
                                   const QString& formatName);

// The original of a copy whose audio should be the original's (a metadata
// edit's staged copy): readable at `readPath` with the very bytes whose
// audio preservation digest is `digest`, which the caller vouches for while
// the reading runs. The copy's audio is compared with the original's rather
// than hashed; where they are equal the copy's digest is made with the
// original's hashes, otherwise it cannot equal the original's.
struct AudioOriginal {
    QString readPath;
    QByteArray digest;
};

// What the open job asks about one file's audio.
enum class AudioCheck {
    // The technical properties alone: the caller has proven the audio itself.
    Properties,
    // The digest's stream rules (one supported audio stream, no other
    // stream) and the technical properties, from one probe. For "MP3" the
    // stream must be MPEG audio. No digest.
    Streams,
    // The audio preservation digest and the technical properties.
    Digest,
    // Every refusal of Digest, from the same readings of the same bytes, and
    // the technical properties, but no digest kept and no hash taken (but
    // the DFF identity's, whose walk is its hash): for an open whose
    // snapshot's digest nothing compares (a rename review's).
    Verdict,
    // The refusals of Digest that come before any hash: the stream rules of
    // Streams (and the codec TAK requires), for the formats whose digest
    // probes the streams; nothing for the others. No digest.
    Screen,
};

// The digest and the technical properties of one file, as the open job needs
// them, read in-process: one opening of the file gives the probe that both
// read (the properties under their own bounds, from its audio streams) and,
// for the stream copy and TAK, the hash in the same pass. The digest, message
// and properties are those of audioPreservationDigest and probeAudioProperties.
struct AudioFacts {
    QByteArray digest;  // empty when asked for and failed (and for Verdict)
    // Digest and Verdict: the digest's readings passed; otherwise `message`
    // says why not (it may be empty where a reading gave no reason).
    bool passed = false;
    QString message;    // not empty when the file was refused
    AudioProperties technical;  // filled only when the check, if any, passed
};
// `original` only with Digest; it serves the APE trailer and stream-copy
// routes, and the others hash as without it.
AudioFacts inspectAudio(const QString& path, const CancelToken& token, const QString& formatName, AudioCheck check,
                        const AudioOriginal* original = nullptr);

}  // namespace sablecrest
