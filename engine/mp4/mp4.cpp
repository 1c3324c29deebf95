/*
 * Runs a whole inspect or edit request on an MP4 stream. Both begin with read_list, which scans
 * the file and decodes its atoms; an edit then goes through apply, compare, write and a second
 * read_list, and the report is built from a list that was read from the stream.
 */
#include "mp4/mp4.h"

#include <utility>

#include "core/kept_buffer.h"
#include "mp4/edits.h"
#include "mp4/report.h"
#include "mp4/scan.h"
#include "mp4/writer.h"

namespace fernlock::mp4 {

namespace {

struct ReadList {
    Mp4ScanState scan;
    Mp4AtomList atoms;
};

Result<ReadList> read_list(CallerStream& stream) {
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    auto scan = scan_mp4_file(stream, *length);
    if (!scan) return fail(scan.take_error());
    auto atoms = read_mp4_atoms(stream, *scan);
    if (!atoms) return fail(atoms.take_error());
    // The bytes the list was decoded from are not needed by an edit.
    keep_buffer(std::move(scan->loaded));
    // Leaves an empty buffer in the returned scan, since a moved-from one has unspecified
    // contents.
    scan->loaded = Bytes();
    return ReadList{std::move(scan).value(), std::move(atoms).value()};
}

media::MediaAnswer report_of(Mp4AtomList&& atoms, bool read_only) {
    auto report = report_mp4_ilst(std::move(atoms));
    if (!report) return report;
    if (read_only) return mp4_read_only_report(std::move(report).value());
    return report;
}

}  // namespace

media::MediaAnswer inspect_or_edit_mp4(CallerStream& stream, const json::Json* edits) {
    auto source = read_list(stream);
    if (!source) return fail(source.take_error());
    const bool read_only = source->scan.read_only;
    if (edits == nullptr) return report_of(std::move(source->atoms), read_only);

    auto working = apply_mp4_edits(*edits, source->atoms);
    if (!working) return fail(working.take_error());
    // Tested before `read_only`, so edits that change nothing still get a report from a read-only
    // file.
    if (*working == source->atoms) return report_of(std::move(source->atoms), read_only);
    if (read_only) return fail(kReadOnlyChangeMessage);

    if (auto written = write_mp4_ilst(stream, source->scan, *working); !written) return fail(written.take_error());

    auto readback = read_list(stream);
    if (!readback) return fail(readback.take_error());
    // The stream has already been written by now, so on a mismatch the caller holds changed bytes
    // along with the error.
    if (readback->atoms != *working) return fail(kReadbackMismatchMessage);
    return report_of(std::move(readback->atoms), readback->scan.read_only);
}

}  // namespace fernlock::mp4
