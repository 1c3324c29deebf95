#pragma once

// The byte-built fixtures of the rich run's DSD stages: the mono DSF it
// writes itself, and the read-only variants it seeds from files the app has
// just written. A seed changes one byte at a place the layout fixes; when the
// chunk that holds it is not where the layout puts it, the seed gives nothing
// (the run then ends with its message) rather than look for it elsewhere.

#include <QByteArray>
#include <QString>

namespace sablecrest::scripted {

// A mono DSD64 file of 286,812 bytes: the DSD chunk (no metadata), a 52-byte
// fmt chunk (2,822,400 Hz, one bit, 2,293,760 samples in 4,096-byte blocks)
// and 70 blocks of 0x69 sample bytes. No tag.
QByteArray buildIsolatedDsfFixture();

// A written DSF with byte 76 (the first byte of the fmt chunk's reserved
// field) set to 1; empty unless the 52-byte fmt chunk starts at offset 28.
QByteArray seedDsfReservedFixture(const QByteArray& written);

// A written DSDIFF file with byte 29 (the second byte of the FVER version)
// set to 6, a version the app does not know; empty unless the FORM header
// "FRM8" ... "DSD " is followed by the FVER chunk at offset 16.
QByteArray seedDffFutureFixture(const QByteArray& written);

// The shared DFF fixture: "../formats/Sablecrest Test - DFF Native.dff"
// from the folder that holds the smoke fixture.
QString dffFormatFixturePath(const QString& smokeFixturePath);

}  // namespace sablecrest::scripted
