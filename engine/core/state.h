// engine/core: what every patch format and both front ends use. The engine state, the
// little-endian primitives and mapped reads (io.h), reporting through the front end's sinks
// (report.h), the messages (messages.h), atomic outputs (output.h) and page rounding
// (pages.h). It uses the C++ standard library and the system's calls, nothing else, and
// nothing of plain/ or compact/.
//
// The engine's one working state, shared by every entry point and both front ends.
//
// The engine is procedural and not reentrant: a front end opens the streams, stores
// the names, then calls one entry point (test_patch, varnpatch, varndiff) which reads
// and writes these variables. Streams are binary stdio streams with 64-bit offsets.
// A stream that an entry point closes is set to nullptr, so a front end closes only
// those that are still set, each exactly once.
#pragma once

#include <cstdint>
#include <cstdio>

namespace varn {

constexpr std::uint32_t initial_indexsize = 41943040; // 40 MiB, raised by half on every create
constexpr int tbuf_size = 4096;

extern FILE *fromfp;  // the original, open for reading
extern FILE *tofp;    // create: the modified file (read); apply: the output (written)
extern FILE *patchfp; // create: the patch being written; apply: the patch being read

// Owned copies (malloc'd) of the last path components, or nullptr while unset.
extern char *fromname;
extern char *toname;
extern char *patchname;

extern std::uint32_t patchlen; // length of the patch's command stream (the file without trailer)
extern std::uint32_t ofilelen; // original length recorded in the trailer; 0 when none is recorded
extern std::uint32_t match_no; // match commands executed or written by the current run

// Trailer buffer: the writer formats the trailer here, test_patch reads and splits it here.
extern char tbuf[tbuf_size];

// Stores an owned copy of value (or unsets the name for nullptr), discarding the old copy.
void set_name(char *&name, const char *value);
// Discards fromname, toname and patchname, in this order; unset ones are left alone.
void free_names();

// Ends an apply run that has written all it rebuilds: closes fromfp, tofp and patchfp (each
// set to nullptr) and reports, once, a write error of the output or else a read error of an
// input. Returns 0, or -1 after the report.
std::int32_t close_apply_streams();

// Puts the state shared with applying back to its start-up values: streams and names unset
// (names are freed, streams are not closed), numbers 0, tbuf all zero bytes.
void reset_apply_state();

} // namespace varn
