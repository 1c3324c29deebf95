#pragma once

// The open job: admits a file, reads its metadata through the engine, checks
// that the content matches the extension, fingerprints the audio, and proves
// the file unchanged while all of that ran.

#include <QFileDevice>
#include <QString>

#include <functional>
#include <optional>

#include "core/audio_digest.h"
#include "core/file_records.h"
#include "core/held_source.h"
#include "core/metadata_base.h"
#include "platform/file_publish.h"
#include "platform/user_file.h"

namespace sablecrest {

// Whether an open reads the technical properties (ffprobe) when nothing else
// needs the tool. An MP3 carries no audio digest; when its frames prove its
// audio stream, its open starts ffprobe for the properties alone, and Skip
// leaves them empty there, for a job that shows no properties (the batch
// review). Where ffprobe runs anyway (the digest, or an MP3 whose stream only
// ffprobe can vouch for), they are filled either way.
enum class TechnicalProbe { Run, Skip };

// Runs on a pool thread; only reads the file. On success the result holds
// the snapshot of the opened file. With `expected`, the identity the caller
// took of the file before, only that very file is opened: another file at
// `path` is refused as a change. `opened`, when given, receives what the
// open of `path` found (untouched when the job ended before it).
FileResult openAudioFile(const QString& path, const CancelToken& token,
                         TechnicalProbe technical = TechnicalProbe::Run,
                         const platform::ExpectedFile* expected = nullptr, platform::UserFile* opened = nullptr);

// What a review brings to its open. `held` is the file the review holds
// (see HeldSource): when it is open already (the review hashed it through
// it, under its lease), the open reads that descriptor; otherwise the open
// opens it and leaves it open and held for the review's later steps (its
// proof copy reads the same descriptor). `sha256`, when given, is the hash
// the review took (or will take) of the file under the lease taken before
// its first read: while that lease stays unbroken to the open's end, the
// open makes no pass of its own over the bytes and the snapshot's `sha256`
// is `sha256`, which may be empty for a caller whose own later copy of the
// file hashes it under the same lease (the batch review's proof copy).
// Without it, or without an unbroken lease, the open hashes the file as any
// open does.
// With `audio` Verdict the open makes every refusal of the audio digest from
// the same readings, but hashes no audio and leaves the snapshot's
// `audioDigest` empty: for a review that compares no digest (a rename's).
enum class ReviewedAudio { Digest, Verdict };
struct ReviewedFile {
    HeldSource* held = nullptr;
    std::optional<QByteArray> sha256;
    ReviewedAudio audio = ReviewedAudio::Digest;
};
FileResult openReviewedFile(const QString& path, const CancelToken& token, const ReviewedFile& reviewed);

// The moments of an open of a named file that a test may act at: its tags
// have been read, its first hash pass (or what stands for it) is done, its
// audio has been read (the digest and the properties).
enum class OpenMoment { TagsRead, Hashed, AudioRead };
using OpenObserver = std::function<void(OpenMoment)>;
// The test seam: `observer` runs on the opening thread at each of those
// moments of every open of a named file. Set only by tests, so that they
// can change the file at that moment. Returns the observer it replaces; an
// empty one removes it.
OpenObserver setOpenObserver(OpenObserver observer);

// The open's refusals of one named file that come before its hash: the
// admission, the engine's reading, the content matching the extension and
// the audio's stream rules; the whole file is not hashed and no snapshot is
// made. Tells whether a file of a selection can be opened before the
// selection is listed; ok when nothing refused it.
FileResult screenAudioFile(const QString& path, const CancelToken& token);

// How the open of a staging file comes by the file's SHA-256: by hashing it
// like any open, or from the caller, whose own later pass over the staging
// file (its copy into the replacement) hashes the same bytes: nothing else
// can write an unnamed staging file in between. With FromCaller the
// snapshot's `sha256` is empty until the caller fills it in.
enum class StagedHash { Read, FromCaller };

// The same checks for an open staging file that has not been given a name:
// a writer killed before publication then leaves nothing behind. The suffix
// of `suffixName` picks the route; the snapshot's path names the staging
// file's descriptor and is valid only while that file stays open.
// With `original`, the staging file's audio is compared with that original's
// instead of hashed (see AudioOriginal).
FileResult openStagedAudioFile(QFileDevice& staging, const QString& suffixName, const CancelToken& token,
                               StagedHash hashing = StagedHash::Read, const AudioOriginal* original = nullptr);

}  // namespace sablecrest
