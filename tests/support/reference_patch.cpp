/*
 * Applies a plain patch by decoding its two parts: commands at the front and a text trailer at the
 * end. read_trailer has to run first, because it finds where the commands stop; run_commands then
 * executes that many bytes against the original, counting as it goes. apply joins the two, settles
 * the output name and the original's length in between, and turns the first failure into a
 * message.
 */
#include "reference_patch.h"

#include <cstdio>

namespace reference {

namespace {

// Leading white space, an optional sign, digits up to the first other character; the value
// wraps modulo 2^32, so "-1294967296" is 3000000000.
std::uint32_t decimal(const std::string &text) {
    // Text without digits gives 0, and whatever follows the digits is ignored.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\v' || text[i] == '\f' || text[i] == '\r')) {
        ++i;
    }
    bool minus = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        minus = text[i] == '-';
        ++i;
    }
    std::uint32_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
        ++i;
    }
    return minus ? ~value + 1u : value;
}

// Keeps what comes before the first NUL, or the whole field if it has none.
std::string c_string(const std::string &field) {
    return field.substr(0, field.find('\0'));
}

// Unsigned little-endian number of `width` bytes at `at`.
std::uint32_t little_endian(const std::string &bytes, std::uint32_t at, int width) {
    // Does no range check itself: the caller makes sure that width bytes are there.
    std::uint32_t value = 0;
    for (int k = width - 1; k >= 0; --k) {
        value =
            value * 256u + static_cast<unsigned char>(bytes[at + static_cast<std::uint32_t>(k)]);
    }
    return value;
}

// The one-byte bit wins if both are set, and neither means four bytes. Command 0x05 thus has a
// two-byte offset (0x04 set) and a four-byte length (0x08 and 0x10 clear).
int width_of(unsigned char command, unsigned one_byte_bit, unsigned two_byte_bit) {
    if (command & one_byte_bit) {
        return 1;
    }
    return (command & two_byte_bit) ? 2 : 4;
}

// Makes control characters visible in a message: a newline becomes \x0A.
std::string shown(const std::string &name) {
    std::string text;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", u);
            text += code;
        } else {
            text += c;
        }
    }
    return text;
}

} // namespace

// check records which test failed, from 1 to 6, and apply prints that number; names read before
// the failure stay filled in.
trailer read_trailer(const std::string &patch) {
    trailer t;
    if (patch.size() <= 4) {
        t.check = 1;
        return t;
    }
    const auto size = static_cast<std::uint32_t>(patch.size());
    // The last five bytes give the length of the trailer text before them, and the 5 adds the
    // field itself. With 123 there and a patch of 1000 bytes, n is 128 and the commands take up
    // the first 872.
    const std::uint32_t n = decimal(patch.substr(patch.size() - 5)) + 5u;
    if (n > size || n >= 4096) {
        t.check = 2;
        return t;
    }
    t.patchlen = size - n;
    const std::string text = patch.substr(t.patchlen);

    std::size_t bar[4];
    std::size_t from = 0;
    int found = 0;
    // Only the first found entries of bar are set, so each use below comes after a test of found.
    for (; found < 4; ++found) {
        std::size_t at = text.find('|', from);
        if (at == std::string::npos) {
            break;
        }
        bar[found] = at;
        from = at + 1;
    }
    if (found < 1) {
        t.check = 3;
        return t;
    }
    if (text.substr(0, bar[0]) != "VarnPatch") {
        t.check = 4;
        return t;
    }
    if (found < 2) {
        t.check = 5;
        return t;
    }
    t.original_name = c_string(text.substr(bar[0] + 1, bar[1] - bar[0] - 1));
    if (found < 3) {
        t.check = 6;
        return t;
    }
    t.modified_name = c_string(text.substr(bar[1] + 1, bar[2] - bar[1] - 1));
    // The original's length counts only if a fourth bar closes it; apply makes no length
    // comparison when ofilelen is 0.
    if (found == 4) {
        t.ofilelen = decimal(text.substr(bar[2] + 1, bar[3] - bar[2] - 1));
    }
    return t;
}

commands run_commands(const std::string &patch, std::uint32_t patchlen,
                      const std::string &original) {
    commands c;
    std::uint32_t at = 0;
    auto take = [&](int width, std::uint32_t *value) {
        // at never passes patchlen, so the difference cannot wrap.
        if (patchlen - at < static_cast<std::uint32_t>(width)) {
            return false;
        }
        *value = little_endian(patch, at, width);
        at += static_cast<std::uint32_t>(width);
        return true;
    };
    while (at < patchlen) {
        const auto command = static_cast<unsigned char>(patch[at]);
        ++at;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        if (command & 1u) {
            // The offset is stored before the length, and || keeps the two reads in that order.
            if (!take(width_of(command, 0x02, 0x04), &offset) ||
                !take(width_of(command, 0x08, 0x10), &length)) {
                c.well_formed = false;
                return c;
            }
            ++c.match_commands;
            c.match_bytes += length;
            // Added in 64 bits, since an offset near 2^32 would wrap in 32. A match outside the
            // original does not end the run: later commands are still counted and checked, but
            // matches are no longer copied, so rebuilt is of use only if both flags hold.
            if (std::uint64_t{offset} + length > original.size()) {
                c.within_original = false;
            } else if (c.within_original) {
                c.rebuilt.append(original, offset, length);
            }
        } else {
            // The second test relies on take having moved at past the length field, so it measures
            // the room for the added bytes alone.
            if (!take(width_of(command, 0x02, 0x04), &length) || length > patchlen - at) {
                c.well_formed = false;
                return c;
            }
            ++c.addition_commands;
            c.addition_bytes += length;
            c.rebuilt.append(patch, at, length);
            at += length;
        }
    }
    return c;
}

std::string output_name_for(const std::string &recorded) {
    // Drops the directories: "a/b.txt" gives "b.txt", and "a/" gives an empty name, which apply
    // refuses just like "." and "..".
    std::string name =
        recorded.substr(recorded.rfind('/') == std::string::npos ? 0 : recorded.rfind('/') + 1);
    for (char &c : name) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) {
            c = '_';
        }
    }
    if (name == "." || name == "..") {
        return "";
    }
    return name;
}

apply_outcome apply(const std::string &original, const std::string &patch,
                    const std::string &patch_name) {
    apply_outcome out;
    const trailer t = read_trailer(patch);
    if (t.check != 0) {
        out.error = std::string(t.check == 6 ? "\n" : "") + "\"" + patch_name +
                    "\" is not a valid VarnPatch file (" + std::to_string(t.check) + ").\n";
        return out;
    }
    out.output_name = output_name_for(t.modified_name);
    if (out.output_name.empty()) {
        out.error = "varnpatch: the patch records no usable file name (\"" +
                    shown(t.modified_name) + "\"); name the output with -o\n";
        return out;
    }
    if (t.ofilelen != 0 && t.ofilelen != original.size()) {
        out.error = "'Old' file is different from the one used to create this patch\n";
        return out;
    }
    commands c = run_commands(patch, t.patchlen, original);
    if (!c.well_formed || !c.within_original) {
        out.error = "\"" + patch_name +
                    "\" is damaged: a command runs past the end of the patch or of the original.\n";
        return out;
    }
    // Filled only when both flags held, so a failed apply hands back no partial output.
    out.rebuilt = std::move(c.rebuilt);
    return out;
}

} // namespace reference
