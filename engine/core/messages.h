// The engine's messages, as the user sees them. Each ends with a line break; those with a
// "%s" are formatted with a file name.
#pragma once

namespace varn {

inline constexpr const char msg_out_of_memory[] = "Out of memory.\n";
inline constexpr const char msg_seek_failure_1[] = "SEEK FAILURE [1]\n";
inline constexpr const char msg_read_failure_1[] = "READ FAILURE [1]\n";
inline constexpr const char msg_seek_failure_2[] = "SEEK FAILURE [2]\n";
inline constexpr const char msg_read_failure_2[] = "READ FAILURE [2]\n";
inline constexpr const char msg_nothing_in_common[] = "These files have nothing much in common.\n";
inline constexpr const char msg_old_differs[] =
    "'Old' file is different from the one used to create this patch\n";

// The trailer checks, numbered as the user sees them; the sixth alone starts with a line break.
inline constexpr const char msg_invalid_1[] = "\"%s\" is not a valid VarnPatch file (1).\n";
inline constexpr const char msg_invalid_2[] = "\"%s\" is not a valid VarnPatch file (2).\n";
inline constexpr const char msg_invalid_3[] = "\"%s\" is not a valid VarnPatch file (3).\n";
inline constexpr const char msg_invalid_4[] = "\"%s\" is not a valid VarnPatch file (4).\n";
inline constexpr const char msg_invalid_5[] = "\"%s\" is not a valid VarnPatch file (5).\n";
inline constexpr const char msg_invalid_6[] = "\n\"%s\" is not a valid VarnPatch file (6).\n";

inline constexpr const char msg_generated_from[] =
    "\nThis Patch was generated from\n -> orig-file \"%s\"\n";
inline constexpr const char msg_new_file[] = " ->  new-file \"%s\"\n\n";

inline constexpr const char msg_cleaning_caches[] = "Cleaning caches...\n";
inline constexpr const char msg_building_indexes[] = "Building indexes...\n";
inline constexpr const char msg_loading_files[] = "Loading files to memory...\n";
inline constexpr const char msg_analysing[] = "Analysing...\n";

// Faults the engine reports beyond its original set: damaged command streams, I/O errors and
// files too large for the format's 32-bit offsets.
inline constexpr const char msg_damaged[] =
    "\"%s\" is damaged: a command runs past the end of the patch or of the original.\n";
inline constexpr const char msg_could_not_write[] = "Could not write \"%s\".\n";
inline constexpr const char msg_could_not_read[] = "Could not read \"%s\".\n";
inline constexpr const char msg_too_large[] =
    "\"%s\" is too large: files of 4 GiB or more are not supported.\n";

// The compact patch's own: a file cut short, one that does not match its checksums, one of a
// later version of the format, and one whose checksums match but whose layout is wrong (a
// patch made by a faulty writer, or made to deceive).
inline constexpr const char msg_compact_cut[] =
    "\"%s\" is incomplete: the compact patch ends too soon.\n";
inline constexpr const char msg_compact_damaged[] =
    "\"%s\" is damaged: it does not match its checksum.\n";
inline constexpr const char msg_compact_newer[] =
    "\"%s\" needs a newer VarnPatch: it is a compact patch of a later version.\n";
inline constexpr const char msg_compact_invalid[] =
    "\"%s\" is damaged: its contents break the compact patch format.\n";
// A compact patch that matches its own checksum but rebuilds another file than the one whose
// checksum it records: made by a faulty writer, or the original changed while it was read.
inline constexpr const char msg_compact_wrong_result[] =
    "The file rebuilt from \"%s\" does not match the checksum the patch records.\n";

} // namespace varn
