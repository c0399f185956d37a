// Checking and applying arbitrary compact patches against arbitrary originals.
//
// An input is split as for the apply target: an original, then a patch. A patch that starts
// with the compact magic is first made to get past the checks a fuzzer cannot: the header's
// original length and checksum are set to the original's (where the header reaches that
// far) and the footer is made right for the bytes before it, so that the mutations reach
// the header's fields, the transform's parameters, the block tables, the zstd frames and the
// operations. Every verdict
// of the engine is held against the reference reader: whether it applies, exactly one
// report for a failure, and the rebuilt bytes.
#include "compact/compact.h"
#include "core/run.h"
#include "fuzz_support.h"
#include "reference_compact.h"

#include <cstdint>
#include <string>

namespace {

void put_le64(std::string &s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string original, patch;
    if (!fuzz::split(data, size, &original, &patch)) {
        return 0;
    }
    if (patch.size() >= 64 + 24 && patch.compare(0, 8, "\x89VRNC\r\n\x1a", 8) == 0) {
        put_le64(patch, 16, original.size());
        patch.replace(32, 16, reference::compact_checksum(original));
    }
    patch = reference::with_footer_fixed(patch);
    const reference::compact_outcome expected =
        reference::apply_compact(original, patch, fuzz::transformed_copy);

    // Mapped, as the programs' runs read; then without a guard, as the library's do, reading
    // the original and the patch from their files a part at a time: the same verdicts.
    for (bool mapped : {true, false}) {
        fuzz::engine_run run;
        if (!mapped) {
            run.state().guard = nullptr;
        }
        varn::set_name(run.state().patchname, "fuzz.vrn");
        varn::set_name(run.state().fromname, "original");
        run.state().patchfp = run.file(patch);
        FUZZ_CHECK(run.state().patchfp != nullptr);
        const bool compact = varn::is_compact_patch(run.state().patchfp);
        FUZZ_CHECK(compact == (expected.verdict != reference::compact_outcome::not_compact));
        if (!compact) {
            return 0;
        }
        bool applied = false;
        if (varn::compact::test_patch(run.state(), &run.checked()) == 1) {
            FUZZ_CHECK(run.errors() == 0);
            FUZZ_CHECK(run.state().toname && run.state().toname == expected.modified_name);
            FUZZ_CHECK(varn::compact::summarize_patch(run.state(), &run.checked()) == 0 ||
                       run.errors() == 1);
            if (run.errors() == 0) {
                run.state().fromfp = run.file(original);
                run.state().tofp = run.output();
                applied = varn::compact::varnpatch(run.state(), run.checked()) == 0;
            }
        }
        FUZZ_CHECK(applied == (expected.verdict == reference::compact_outcome::rebuilt));
        FUZZ_CHECK(run.errors() == (applied ? 0 : 1));
        if (applied) {
            FUZZ_CHECK(!run.state().fromfp && !run.state().tofp && !run.state().patchfp);
            FUZZ_CHECK(run.written() == expected.output);
        }
    }
    return 0;
}
