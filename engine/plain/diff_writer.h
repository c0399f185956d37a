// Creating a patch, the last stage: writing it to patchfp.
//
// Takes the matches in the order of the modified file, each behind the last, and the inputs
// that hold the modified file's bytes. Writes the bytes between two matches as an addition
// and every match as a match command, each in its smallest length form, the tail behind the
// last match as an addition in the 4-byte form, then the trailer. Write failures show in the
// stream's error flag until the trailer, which reports them. Runs on the run's thread.
#pragma once

#include "core/run.h"
#include "core/write_buffer.h"
#include "plain/patch.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace varn::detail {

// The commands of the patch, on their way to patchfp through the run's output buffer. Write
// failures show in the stream's error flag.
class command_writer {
  public:
    void open(run &r, FILE *fp) {
        run_ = &r;
        out_.emplace(fp);
    }
    // Where the bytes behind the last match written start.
    std::uint32_t written() const { return lastoffset_; }

    // The bytes from the last match up to `at` as an addition, then a match of `length` bytes
    // of the original from `offset`. Counts the match in the run's match_no.
    template <class inputs>
    bool match(inputs &in, std::uint64_t at, std::uint32_t offset, std::uint32_t length) {
        if (at > lastoffset_ &&
            !addition(in, lastoffset_, static_cast<std::uint32_t>(at - lastoffset_), false)) {
            return false;
        }
        unsigned cmd = cmd_match;
        cmd |= offset <= 0xFF ? cmd_offset8 : offset <= 0xFFFF ? cmd_offset16 : 0;
        cmd |= length <= 0xFF ? cmd_length8 : length <= 0xFFFF ? cmd_length16 : 0;
        out_->byte(cmd);
        out_->number(offset, (cmd & cmd_offset8) ? 1 : (cmd & cmd_offset16) ? 2 : 4);
        out_->number(length, (cmd & cmd_length8) ? 1 : (cmd & cmd_length16) ? 2 : 4);
        ++run_->match_no;
        lastoffset_ = static_cast<std::uint32_t>(at + length);
        return true;
    }
    // The bytes behind the last match, up to the end of the modified file (tolen bytes).
    template <class inputs> bool tail(inputs &in, std::uint32_t tolen) {
        return lastoffset_ >= tolen || addition(in, lastoffset_, tolen - lastoffset_, true);
    }
    // The last of the commands handed to the stream; the stream may be closed after it.
    void finish() { out_->finish(); }

  private:
    // An addition in its smallest length form; the tail behind the last match always takes
    // the 4-byte form.
    template <class inputs>
    bool addition(inputs &in, std::uint32_t from, std::uint32_t length, bool tail) {
        if (!tail && length <= 0xFF) {
            out_->byte(cmd_offset8);
            out_->number(length, 1);
        } else if (!tail && length <= 0xFFFF) {
            out_->byte(cmd_offset16);
            out_->number(length, 2);
        } else {
            out_->byte(0);
            out_->number(length, 4);
        }
        return in.copy_modified(from, length, *out_);
    }

    run *run_ = nullptr;
    std::optional<output_buffer> out_; // from open on
    std::uint32_t lastoffset_ = 0;     // where the bytes behind the last match written start
};

// Ends the patch behind its flushed commands: the trailer that records fromname and toname
// (both cut to their last path component, a '|' in them written as '_') and the original's
// length flen, then closes patchfp and sets it to nullptr. False after reporting a failed
// write of the patch.
bool write_trailer(run &r, std::uint32_t flen);

} // namespace varn::detail
