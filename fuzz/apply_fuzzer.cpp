// Checking and applying arbitrary patches against arbitrary originals.
//
// An input is split into an original and a patch: its first two bytes, little-endian, give
// the original's length (cut to what the input holds), the original follows, and the rest is
// the patch. Both go to the engine as memory streams, and every verdict of the engine is held
// against the reference reader: the check that fails, the recorded names and lengths, the
// summary, the rebuilt bytes, and exactly one report for each failure.
#include "core/run.h"
#include "fuzz_support.h"
#include "plain/patch.h"
#include "reference_patch.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string original, patch;
    if (!fuzz::split(data, size, &original, &patch)) {
        return 0;
    }

    fuzz::engine_run run;
    varn::set_name(run.state().patchname, "fuzz.vrn");
    varn::set_name(run.state().fromname, "original");
    const reference::trailer expected = reference::read_trailer(patch);

    run.state().patchfp = run.input(patch);
    const std::int32_t checked = varn::test_patch(run.state());
    FUZZ_CHECK(checked == (expected.check == 0 ? 1 : 0));
    FUZZ_CHECK(run.state().patchfp != nullptr);
    if (!checked) {
        FUZZ_CHECK(run.errors() == 1);
        return 0;
    }
    FUZZ_CHECK(run.errors() == 0);
    FUZZ_CHECK(run.state().patchlen == expected.patchlen);
    FUZZ_CHECK(run.state().ofilelen == expected.ofilelen);
    FUZZ_CHECK(run.state().toname && run.state().toname == expected.modified_name);
    FUZZ_CHECK(varn::recorded_original_name(run.state()) == expected.original_name);

    const reference::commands walked = reference::run_commands(patch, expected.patchlen, original);
    varn::patch_summary summary;
    const bool summarized = varn::summarize_patch(run.state(), &summary) == 0;
    FUZZ_CHECK(summarized == walked.well_formed);
    FUZZ_CHECK(run.errors() == (summarized ? 0 : 1));
    if (summarized) {
        FUZZ_CHECK(summary.match_commands == walked.match_commands);
        FUZZ_CHECK(summary.match_bytes == walked.match_bytes);
        FUZZ_CHECK(summary.addition_commands == walked.addition_commands);
        FUZZ_CHECK(summary.addition_bytes == walked.addition_bytes);
        FUZZ_CHECK(summary.rebuilt_length == walked.match_bytes + walked.addition_bytes);
    }

    // Apply from the start of the stream, as after a fresh check: once with the original as a
    // stream without a file, once as a file, which the engine maps into memory.
    const bool length_ok = expected.ofilelen == 0 || expected.ofilelen == original.size();
    const bool should_apply = length_ok && walked.well_formed && walked.within_original;
    for (bool as_file : {false, true}) {
        if (as_file) {
            run.restart();
            varn::set_name(run.state().patchname, "fuzz.vrn");
            varn::set_name(run.state().fromname, "original");
            run.state().patchfp = run.input(patch);
            FUZZ_CHECK(varn::test_patch(run.state()) == 1);
        }
        FUZZ_CHECK(std::fseek(run.state().patchfp, 0, SEEK_SET) == 0);
        const std::size_t errors_before = run.errors();
        run.state().fromfp = as_file ? run.file(original) : run.input(original);
        FUZZ_CHECK(run.state().fromfp != nullptr);
        run.state().tofp = run.output();
        const std::int32_t applied = varn::varnpatch(run.state());
        FUZZ_CHECK(applied == (should_apply ? 0 : -1));
        FUZZ_CHECK(run.errors() - errors_before == (should_apply ? 0 : 1));
        if (should_apply) {
            FUZZ_CHECK(!run.state().fromfp && !run.state().tofp && !run.state().patchfp);
            FUZZ_CHECK(run.state().match_no == walked.match_commands);
            FUZZ_CHECK(run.written() == walked.rebuilt);
        }
    }
    return 0;
}
