// Creating a patch from two inputs and applying it back.
//
// An input is split as for the apply target: two bytes of length, little-endian, then the
// original, then the modified file. The patch the engine creates must be byte for byte the
// one the plain model of the search writes for the same index budget (the model also says
// when there is nothing in common), the independent reader must find it well formed and
// rebuilding the modified file, and the engine's own apply must rebuild it too.
#include "core/run.h"
#include "fuzz_support.h"
#include "plain/diff.h"
#include "plain/patch.h"
#include "reference_diff.h"
#include "reference_patch.h"

#include <algorithm>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string original, modified;
    if (!fuzz::split(data, size, &original, &modified)) {
        return 0;
    }

    // Each run raises the budget by half first; the model is told the value this run uses.
    const std::uint32_t budget = varn::initial_indexsize + varn::initial_indexsize / 2;
    const std::string expected =
        test::reference_patch(original, modified, "original", "modified", budget);

    std::string created;
    {
        fuzz::engine_run run;
        varn::set_name(run.state().fromname, "original");
        varn::set_name(run.state().toname, "modified");
        varn::set_name(run.state().patchname, "fuzz.vrn");
        run.state().fromfp = run.input(original);
        run.state().tofp = run.input(modified);
        run.state().patchfp = run.output();
        const std::int32_t result = varn::varndiff(run.state());
        FUZZ_CHECK(run.session().indexsize == budget);
        FUZZ_CHECK(run.state().patchfp == nullptr);
        if (expected.empty()) {
            FUZZ_CHECK(result == -1 && run.errors() == 1); // nothing much in common
            return 0;
        }
        FUZZ_CHECK(result == 0 && run.errors() == 0);
        created = run.written();
        FUZZ_CHECK(created == expected);
    }

    const reference::apply_outcome read = reference::apply(original, created, "fuzz.vrn");
    FUZZ_CHECK(read.error.empty());
    FUZZ_CHECK(read.output_name == "modified");
    FUZZ_CHECK(read.rebuilt == modified);

    fuzz::engine_run run;
    varn::set_name(run.state().patchname, "fuzz.vrn");
    varn::set_name(run.state().fromname, "original");
    run.state().patchfp = run.input(created);
    FUZZ_CHECK(varn::test_patch(run.state()) == 1);
    FUZZ_CHECK(run.state().ofilelen == original.size());
    run.state().fromfp = run.input(original);
    run.state().tofp = run.output();
    FUZZ_CHECK(varn::varnpatch(run.state()) == 0);
    FUZZ_CHECK(run.errors() == 0);
    FUZZ_CHECK(run.written() == modified);
    return 0;
}
